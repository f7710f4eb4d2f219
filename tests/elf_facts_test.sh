#!/usr/bin/env bash
# Prints and checks the program's ELF facts. A static program, the one that
# ships, has no program interpreter, needs no shared library, has no dynamic
# symbols (so no C library symbol version) and carries none of the NSS
# machinery that would load the host's modules. A dynamic build needs no C
# library symbol version above the one it claims.
#
#   elf_facts_test.sh PROGRAM static|dynamic CLAIMED_GLIBC
set -uo pipefail

program=$1 link=$2 claimed=$3
for tool in readelf objdump file; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed: skipping"
    exit 77
  fi
done

failed=0
fail() { echo "FAIL: $*"; failed=1; }

kind=$(file -b "$program")
interp=$(LC_ALL=C readelf --program-headers --wide "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
needed=$(LC_ALL=C readelf --dynamic "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
# The highest GLIBC_x.y that a dynamic symbol asks for; none for a static
# program.
versions=$(LC_ALL=C objdump -T "$program" 2>/dev/null | grep -o 'GLIBC_[0-9][0-9.]*' | sort -u -V)
highest=$(tail -n 1 <<<"$versions")
relro=$(LC_ALL=C readelf --program-headers --wide "$program" | grep -c GNU_RELRO)

echo "file: $kind"
echo "interpreter: ${interp:-none}"
echo "needed:" ${needed:-none}
echo "highest C library version: ${highest:-none} (claimed: $claimed)"
echo "RELRO segments: $relro"

[ "$relro" -ge 1 ] || fail "no GNU_RELRO segment: relocations stay writable"
if [ "$link" = static ]; then
  grep -q 'statically linked' <<<"$kind" || fail "not statically linked: $kind"
  [ -z "$interp" ] || fail "it asks for a program interpreter: $interp"
  [ -z "$needed" ] || fail "it needs shared libraries: $needed"
  [ -z "$versions" ] || fail "it has versioned dynamic symbols: $versions"
  # The C library's name-service switch reads nsswitch.conf and loads
  # libnss_*.so modules, with a shared C library of their own.
  for marker in nsswitch.conf libnss_; do
    ! grep -qaF "$marker" "$program" || fail "it carries the NSS machinery ('$marker')"
  done
elif [ -n "$highest" ]; then
  newest=$(printf '%s\n%s\n' "GLIBC_$claimed" "$highest" | sort -V | tail -n 1)
  [ "$newest" = "GLIBC_$claimed" ] || fail "it needs $highest, newer than the claimed $claimed"
fi
exit "$failed"
