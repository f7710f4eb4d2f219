#!/usr/bin/env bash
# Makes the .deb (or the .rpm) of this build tree with CPack, checks its
# metadata, dependencies and contents, unpacks it into a scratch root and runs
# the program from there.
#
#   package_test.sh deb|rpm CPACK BUILD_DIR VERSION MAN_PAGE YAML_LINK CXX_LINK
#
# The last two tell how this build linked libyaml and the C++ runtime, each
# static or shared: static means the package may not depend on it.
set -uo pipefail

kind=$1 cpack=$2 build=$3 version=$4 page=$5 yaml_link=$6 cxx_link=$7

need() {
  local tool
  for tool; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed: skipping"
      exit 77
    fi
  done
}
case $kind in
  # Without dpkg-shlibdeps CPack silently writes no dependencies at all.
  deb) need dpkg dpkg-deb dpkg-shlibdeps file ;;
  rpm) need rpmbuild rpm rpm2archive tar ;;
  *) echo "unknown package kind $kind"; exit 2 ;;
esac

failed=0
fail() { echo "FAIL: $*"; failed=1; }
expect_eq() {  # what expected actual
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/package_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

generator=$(tr '[:lower:]' '[:upper:]' <<<"$kind")
if ! (cd "$build" && "$cpack" --config CPackConfig.cmake -G "$generator" -B "$scratch/out") \
     >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL: cpack -G $generator failed"
  exit 1
fi
packages=("$scratch"/out/*."$kind")
if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
  cat "$scratch/cpack.log"
  echo "FAIL: expected one .$kind in the output, found: ${packages[*]}"
  exit 1
fi
package=${packages[0]}
echo "package: $(basename "$package")"
root=$scratch/root
mkdir -p "$root"

# The project's own text, in one piece: not CPack's stand-in, nor a CMake list
# whose items are joined with semicolons.
check_description() {
  grep -qF 'DOMAIN.crt and DOMAIN.key' <<<"$1" || fail "the description is not the project's: $1"
  ! grep -qF ';' <<<"$1" || fail "the description holds a list separator: $1"
}

# dependencies: one line per dependency
check_dependencies() {
  local deps=$1 c_runtime=$2 cxx_runtime=$3
  echo "dependencies:" $deps
  grep -q "$c_runtime" <<<"$deps" || fail "no dependency on the C runtime ($c_runtime)"
  if [ "$cxx_link" = static ]; then
    ! grep -q "$cxx_runtime" <<<"$deps" || fail "the C++ runtime is linked in, yet the package depends on it"
  else
    grep -q "$cxx_runtime" <<<"$deps" || fail "no dependency on the C++ runtime ($cxx_runtime)"
  fi
  if [ "$yaml_link" = static ]; then
    ! grep -qi yaml <<<"$deps" || fail "libyaml is linked in, yet the package depends on it"
  else
    grep -qi yaml <<<"$deps" || fail "libyaml is linked shared, yet the package does not depend on it"
  fi
}

case $kind in
  deb)
    field() { dpkg-deb --field "$package" "$1"; }
    expect_eq Package sslpull "$(field Package)"
    expect_eq Version "$version-1" "$(field Version)"
    expect_eq Architecture "$(dpkg --print-architecture)" "$(field Architecture)"
    [ -n "$(field Maintainer)" ] || fail "no Maintainer"
    check_description "$(field Description)"
    check_dependencies "$(field Depends | tr ',' '\n')" 'libc6 (>=' 'libstdc++6 (>='
    files=$(dpkg-deb --contents "$package" | awk '$1 !~ /^d/ {print $1, $6}')
    expect_eq "files and modes" $'-rwxr-xr-x ./usr/bin/sslpull\n-rw-r--r-- ./usr/share/man/man1/sslpull.1' "$files"
    dpkg -x "$package" "$root" || fail "dpkg -x failed"
    ;;
  rpm)
    query() { rpm -qp --queryformat "$1" "$package" 2>/dev/null; }
    expect_eq Name sslpull "$(query '%{NAME}')"
    expect_eq Version "$version-1" "$(query '%{VERSION}-%{RELEASE}')"
    expect_eq Arch "$(uname -m)" "$(query '%{ARCH}')"
    expect_eq License MIT "$(query '%{LICENSE}')"
    [ -n "$(query '%{SUMMARY}')" ] || fail "no Summary"
    check_description "$(query '%{DESCRIPTION}')"
    check_dependencies "$(rpm -qp --requires "$package" 2>/dev/null)" '^libc\.so\.6' '^libstdc++\.so\.6'
    # rpmbuild may compress the manual page on its way in.
    files=$(query '[%{FILEMODES:perms} %{FILENAMES}\n]' | grep -v '^d' | sed 's#man1/sslpull\.1\.gz$#man1/sslpull.1#')
    expect_eq "files and modes" $'-rwxr-xr-x /usr/bin/sslpull\n-rw-r--r-- /usr/share/man/man1/sslpull.1' "$files"
    rpm2archive - <"$package" | tar -xzf - -C "$root" || fail "unpacking the rpm failed"
    [ -f "$root/usr/share/man/man1/sslpull.1" ] || gunzip "$root/usr/share/man/man1/sslpull.1.gz"
    ;;
esac

cmp -s "$page" "$root/usr/share/man/man1/sslpull.1" || fail "the packaged manual page differs from $page"

bin=$root/usr/bin/sslpull
[ -x "$bin" ] || { echo "FAIL: $bin is missing"; exit 1; }
"$bin" -h </dev/null >"$scratch/out.txt" 2>"$scratch/err.txt"
expect_eq "-h status" 2 "$?"
expect_eq "-h standard output" "" "$(cat "$scratch/out.txt")"
expect_eq "-h first line" "Usage of $bin:" "$(head -n 1 "$scratch/err.txt")"
grep -qxF $'    \tInforme o nome do domínio' "$scratch/err.txt" || fail "-h: no usage text for -domain"

# The packaged program must run /usr/bin/uapi and nothing else; where that is
# missing, its start failure shows which path it tried.
if [ ! -e /usr/bin/uapi ]; then
  "$bin" -domain exemplo.com.br -path "$scratch/certs" </dev/null >"$scratch/out.txt" 2>&1
  expect_eq "run status" 1 "$?"
  expect_eq "run output" $'Gerando CRT\nErro retornado fork/exec /usr/bin/uapi: no such file or directory' \
    "$(cat "$scratch/out.txt")"
fi

exit "$failed"
