#!/usr/bin/env bash
# The program needs no shared library beyond the C and C++ runtime (and, in a
# sanitizer build, the sanitizers' own): libyaml is linked in, so that it runs
# on a server that has no libyaml installed.
#
#   runtime_libs_test.sh PROGRAM
set -uo pipefail

program=$1
if ! command -v readelf >/dev/null 2>&1; then
  echo "readelf is not installed (Debian package binutils): skipping"
  exit 77
fi

needed=$(LC_ALL=C readelf --dynamic "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
echo "$program needs:" $needed
[ -n "$needed" ] || { echo "FAIL: readelf shows no NEEDED entry at all"; exit 1; }

failed=0
for lib in $needed; do
  case $lib in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | ld-linux*.so.*) ;;
    libstdc++.so.* | libgcc_s.so.*) ;;
    libasan.so.* | libubsan.so.*) ;;
    *) echo "FAIL: $program needs $lib"; failed=1 ;;
  esac
done
exit "$failed"
