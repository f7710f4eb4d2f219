#!/usr/bin/env bash
# Prints and checks the program's ELF facts. The program that ships is a
# static PIE: a position-independent executable (ELF type DYN) that relocates
# itself, so that its code and data are placed anew on every run, with no
# program interpreter, no shared library needed, no dynamic symbols (so no C
# library symbol version) and none of the NSS machinery that would load the
# host's modules. A dynamic build needs no C library symbol version above the
# one it claims. Either way, relocations are made read-only once the program
# has started: a GNU_RELRO segment, and every symbol bound at start (BIND_NOW)
# so that nothing is left to patch later.
#
#   elf_facts_test.sh PROGRAM static-pie|dynamic CLAIMED_GLIBC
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
type=$(LC_ALL=C readelf --file-header "$program" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
# -z now shows as BIND_NOW in FLAGS, or as NOW in FLAGS_1.
bind_now=$(LC_ALL=C readelf --dynamic "$program" | grep -cE '\((FLAGS|FLAGS_1)\).* (BIND_NOW|NOW)( |$)')

echo "file: $kind"
echo "interpreter: ${interp:-none}"
echo "needed:" ${needed:-none}
echo "highest C library version: ${highest:-none} (claimed: $claimed)"
echo "ELF type: ${type:-unknown}"
echo "RELRO segments: $relro"
echo "BIND_NOW: $([ "$bind_now" -ge 1 ] && echo yes || echo no)"

[ "$relro" -ge 1 ] || fail "no GNU_RELRO segment: relocations stay writable"
[ "$bind_now" -ge 1 ] || fail "no BIND_NOW: symbols are bound lazily, the GOT stays writable"
if [ "$link" = static-pie ]; then
  grep -q 'static-pie linked' <<<"$kind" || fail "not a static PIE: $kind"
  [ "$type" = DYN ] || fail "ELF type $type, not DYN: its code sits at a fixed address"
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
