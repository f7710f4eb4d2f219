#!/usr/bin/env bash
# Makes the .deb, the .rpm or the tarball of this build tree with CPack,
# checks its metadata, dependencies and contents, unpacks it into a scratch
# root and runs the program from there. With lintian or rpmlint in place of
# the kind, it makes the .deb or the .rpm and runs that distribution's checker
# on it instead: no error may be left but the overridden ones.
#
#   package_test.sh deb|rpm|tgz|lintian|rpmlint CPACK BUILD_DIR VERSION SOURCE_DIR LINK
#
# LINK tells how this build linked the program. static-pie: as a whole,
# libyaml and the C and C++ runtimes included, position-independent, and its
# package depends on nothing at all. dynamic (a sanitizer build, or one configured with -DSSLPULL_STATIC=OFF):
# the package depends on the C library, the C++ runtime and libyaml, as
# dpkg-shlibdeps and rpmbuild read them from the program.
set -uo pipefail

kind=$1 cpack=$2 build=$3 version=$4 source=$5 linked=$6
checker=
case $kind in
  lintian) checker=lintian kind=deb ;;
  rpmlint) checker=rpmlint kind=rpm ;;
esac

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
  deb) need dpkg dpkg-deb dpkg-shlibdeps file readelf gzip ;;
  rpm) need rpmbuild rpm rpm2archive tar file readelf gzip ;;
  tgz) need tar gzip file readelf ;;
  *) echo "unknown package kind $kind"; exit 2 ;;
esac
[ -z "$checker" ] || need "$checker"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
expect_eq() {  # what expected actual
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
same_file() {  # what expected actual
  if [ ! -f "$3" ]; then
    fail "$1: $3 is missing"
  elif ! cmp -s "$2" "$3"; then
    fail "$1: $3 differs from $2"
  fi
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
suffix=$kind
[ "$kind" = tgz ] && suffix=tar.gz
packages=("$scratch"/out/*."$suffix")
if [ ${#packages[@]} -ne 1 ] || [ ! -f "${packages[0]}" ]; then
  cat "$scratch/cpack.log"
  echo "FAIL: expected one .$suffix in the output, found: ${packages[*]}"
  exit 1
fi
package=${packages[0]}
echo "package: $(basename "$package")"
root=$scratch/root
mkdir -p "$root"

# The project's own text, in one piece: not CPack's stand-in, nor a CMake list
# whose items are joined with semicolons; no line wider than the checkers
# allow (80 columns, the leading blank of a .deb's lines included).
check_description() {
  grep -qF 'DOMAIN.crt and DOMAIN.key' <<<"$1" || fail "the description is not the project's: $1"
  ! grep -qF ';' <<<"$1" || fail "the description holds a list separator: $1"
  local wide
  wide=$(awk 'length($0) > 80' <<<"$1")
  [ -z "$wide" ] || fail "description lines wider than 80 columns:"$'\n'"$wide"
}

# gzip -9n: best compression (XFL 2), no file name (no flags) and no time
# stamp in the header, so that a rebuild gives the same bytes.
check_gzip() {  # file
  local header
  header=$(od -An -tx1 -N10 "$1" | tr -d ' \n')
  [[ $header == 1f8b08* ]] || { fail "$1 is not gzip data"; return; }
  expect_eq "$(basename "$1"): gzip flags (a stored file name?)" 00 "${header:6:2}"
  expect_eq "$(basename "$1"): gzip time stamp" 00000000 "${header:8:8}"
  expect_eq "$(basename "$1"): gzip compression level (XFL)" 02 "${header:16:2}"
}
# Whoever packs it, every entry of an archive is root's, and of one date
# (SOURCE_DATE_EPOCH), so that two builds of one source give the same bytes.
# The listing is tar -tv's: mode, owner/group, size, date, time, name.
check_entries() {  # listing
  expect_eq "owners of the entries" root/root "$(awk '{print $2}' <<<"$1" | sort -u)"
  local dates
  dates=$(awk '{print $4, $5}' <<<"$1" | sort -u)
  [ "$(wc -l <<<"$dates")" -eq 1 ] || fail "entries of more than one date:"$'\n'"$dates"
}

same_gunzipped() {  # what expected gz-file
  if [ ! -f "$3" ]; then fail "$1: $3 is missing"; return; fi
  check_gzip "$3"
  gzip -dc "$3" | cmp -s "$2" - || fail "$1: $3 does not unpack to $2"
}

# The checkers' exceptions are few and deliberate: every override or filter
# line stands right below a comment that gives its reason.
check_reasons() {  # file pattern-of-an-override-line
  local previous="" line n=0
  while IFS= read -r line; do
    if [[ $line =~ $2 ]]; then
      n=$((n + 1))
      [[ $previous =~ ^#\ *[^[:space:]] ]] || fail "$1: no reason on the line above: $line"
    fi
    previous=$line
  done <"$1"
  [ "$n" -gt 0 ] || fail "$1 holds no override at all"
}

# The licence's permission text, as a Debian copyright file holds it: each
# line indented by one blank, an empty line written as a lone dot.
license_body() {
  sed -n '/^Permission/,$p' "$source/LICENSE" | sed 's/^$/./; s/^/ /'
}

# The distributions' checkers: no error may be left, save the overridden
# ones. Their exceptions are written for the statically linked program; an
# exception that goes unused elsewhere (a sanitizer build) is no fault there.
run_checker() {
  case $checker in
    lintian)
      check_reasons "$source/packaging/debian/lintian-overrides" '^[^#[:space:]]'
      # Overridden tags are shown too (as O:), with their reasons.
      lintian --display-info --show-overrides --tag-display-limit 0 "$package" \
        </dev/null >"$scratch/lintian.txt" 2>"$scratch/lintian.err"
      status=$?
      sed 's/^/lintian: /' "$scratch/lintian.txt"
      grep -v 'running with root privileges is not recommended' "$scratch/lintian.err"
      # 0: nothing to report, 2: something (overridden errors count too);
      # anything else means lintian itself failed.
      [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || fail "lintian failed with status $status"
      ! grep -q '^E: ' "$scratch/lintian.txt" || fail "lintian reports errors"
      ! grep -q '^N: Some overrides were ignored' "$scratch/lintian.txt" ||
        fail "lintian ignored overrides of tags that cannot be overridden"
      if [ "$linked" = static-pie ]; then
        ! grep -qE '^.: sslpull: (unused|mismatched)-override' "$scratch/lintian.txt" ||
          fail "an override in packaging/debian/lintian-overrides matches nothing"
      fi
      ;;
    rpmlint)
      rpmlintrc=$source/packaging/sslpull.rpmlintrc
      check_reasons "$rpmlintrc" '^addFilter'
      options=(-r "$rpmlintrc")
      # rpmlint counts a filter that matched nothing as an error.
      [ "$linked" = static-pie ] || options+=(--ignore-unused-rpmlintrc)
      rpmlint "${options[@]}" "$package" </dev/null >"$scratch/rpmlint.txt" 2>"$scratch/rpmlint.err"
      status=$?
      sed 's/^/rpmlint: /' "$scratch/rpmlint.txt"
      grep -v 'running with root privileges is not recommended' "$scratch/rpmlint.err"
      ! grep -q ': E: ' "$scratch/rpmlint.txt" || fail "rpmlint reports errors"
      [ "$status" -eq 0 ] || fail "rpmlint ended with status $status"
      ;;
  esac
}

if [ -n "$checker" ]; then
  run_checker
  exit "$failed"
fi

case $kind in
  deb)
    field() { dpkg-deb --field "$package" "$1"; }
    expect_eq Package sslpull "$(field Package)"
    # The project makes its own .deb: a native package, with no Debian revision.
    expect_eq Version "$version" "$(field Version)"
    expect_eq Architecture "$(dpkg --print-architecture)" "$(field Architecture)"
    [ -n "$(field Maintainer)" ] || fail "no Maintainer"
    check_description "$(field Description)"
    check_entries "$(dpkg-deb --contents "$package")"
    files=$(dpkg-deb --contents "$package" | awk '$1 !~ /^d/ {print $1, $6}' | LC_ALL=C sort -k2)
    expect_eq "files and modes" "-rwxr-xr-x ./usr/bin/sslpull
-rw-r--r-- ./usr/share/doc/sslpull/THIRD-PARTY-NOTICES
-rw-r--r-- ./usr/share/doc/sslpull/changelog.gz
-rw-r--r-- ./usr/share/doc/sslpull/copyright
-rw-r--r-- ./usr/share/doc/sslpull/deployment.md
-rw-r--r-- ./usr/share/doc/sslpull/implantacao.md
-rw-r--r-- ./usr/share/doc/sslpull/reference.md
-rw-r--r-- ./usr/share/doc/sslpull/report.schema.json
-rw-r--r-- ./usr/share/lintian/overrides/sslpull
-rw-r--r-- ./usr/share/man/man1/sslpull.1.gz" "$files"
    dpkg -x "$package" "$root" || fail "dpkg -x failed"
    doc=$root/usr/share/doc/sslpull
    same_file copyright "$source/packaging/debian/copyright" "$doc/copyright"
    same_file notices "$source/packaging/THIRD-PARTY-NOTICES" "$doc/THIRD-PARTY-NOTICES"
    head -n 1 "$doc/copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
      fail "the copyright file is not in the machine-readable format"
    grep -qxF 'Copyright: 2026 the sslpull authors' "$doc/copyright" || fail "the copyright file lacks the project's line"
    grep -qF -- "$(license_body)" "$doc/copyright" || fail "the copyright file's licence text differs from LICENSE"
    same_gunzipped changelog "$source/packaging/debian/changelog" "$doc/changelog.gz"
    # The newest entry is this version.
    expect_eq "changelog's newest version" "sslpull ($version)" \
      "$(head -n 1 "$source/packaging/debian/changelog" | cut -d' ' -f1,2)"
    same_file "lintian overrides" "$source/packaging/debian/lintian-overrides" \
      "$root/usr/share/lintian/overrides/sslpull"
    same_gunzipped "manual page" "$source/man/sslpull.1" "$root/usr/share/man/man1/sslpull.1.gz"
    for guide in deployment implantacao reference; do
      same_file "$guide guide" "$source/docs/$guide.md" "$doc/$guide.md"
    done
    ;;
  rpm)
    query() { rpm -qp --queryformat "$1" "$package" 2>/dev/null; }
    expect_eq Name sslpull "$(query '%{NAME}')"
    expect_eq Version "$version-1" "$(query '%{VERSION}-%{RELEASE}')"
    expect_eq Arch "$(uname -m)" "$(query '%{ARCH}')"
    expect_eq License MIT "$(query '%{LICENSE}')"
    expect_eq Packager "sslpull authors" "$(query '%{PACKAGER}')"
    [ -n "$(query '%{SUMMARY}')" ] || fail "no Summary"
    check_description "$(query '%{DESCRIPTION}')"
    # The obsolete Group tag is left out (rpm shows its own stand-in), and
    # nothing names the machine that built the package.
    group=$(query '%{GROUP}')
    [ "$group" = Unspecified ] || [ "$group" = "(none)" ] || fail "a Group tag: $group"
    expect_eq "build host" reproducible "$(query '%{BUILDHOST}')"
    # The project's own changelog, not CPack's stand-in: its newest entry is
    # this version's, of the same day as the Debian changelog's newest.
    changelog=$(rpm -qp --changelog "$package" 2>/dev/null)
    ! grep -qi cpack <<<"$changelog" || fail "CPack's stand-in changelog: $changelog"
    expect_eq "changelog's newest entry" "sslpull authors <maintainers@sslpull.invalid> - $version-1" \
      "$(query '%{CHANGELOGNAME}')"
    debian_date=$(sed -n 's/^ -- .*>  //p' "$source/packaging/debian/changelog" | head -n 1)
    expect_eq "changelog's newest date" "$(date -u -d "$debian_date" +%F)" \
      "$(date -u -d "@$(query '%{CHANGELOGTIME}')" +%F)"
    # The package owns its own directory, none of the system's.
    expect_eq "entries and modes" "-rwxr-xr-x /usr/bin/sslpull
drwxr-xr-x /usr/share/doc/sslpull
-rw-r--r-- /usr/share/doc/sslpull/LICENSE
-rw-r--r-- /usr/share/doc/sslpull/THIRD-PARTY-NOTICES
-rw-r--r-- /usr/share/doc/sslpull/deployment.md
-rw-r--r-- /usr/share/doc/sslpull/implantacao.md
-rw-r--r-- /usr/share/doc/sslpull/reference.md
-rw-r--r-- /usr/share/doc/sslpull/report.schema.json
-rw-r--r-- /usr/share/man/man1/sslpull.1.gz" "$(query '[%{FILEMODES:perms} %{FILENAMES}\n]' | LC_ALL=C sort -k2)"
    for text in LICENSE THIRD-PARTY-NOTICES; do
      query '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' | grep -qE "^[a-z]*l[a-z]* /usr/share/doc/sslpull/$text\$" ||
        fail "$text is not marked %license"
    done
    rpm2archive - <"$package" | tar -xzf - -C "$root" || fail "unpacking the rpm failed"
    same_file licence "$source/LICENSE" "$root/usr/share/doc/sslpull/LICENSE"
    same_file notices "$source/packaging/THIRD-PARTY-NOTICES" "$root/usr/share/doc/sslpull/THIRD-PARTY-NOTICES"
    same_gunzipped "manual page" "$source/man/sslpull.1" "$root/usr/share/man/man1/sslpull.1.gz"
    for guide in deployment implantacao reference; do
      query '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' | grep -qE "^[a-z]*d[a-z]* /usr/share/doc/sslpull/$guide.md\$" ||
        fail "$guide.md is not marked %doc"
      same_file "$guide guide" "$source/docs/$guide.md" "$root/usr/share/doc/sslpull/$guide.md"
    done
    same_file "report schema" "$source/docs/report.schema.json" \
      "$root/usr/share/doc/sslpull/report.schema.json"
    ;;
  tgz)
    top=sslpull-$version-linux-$(uname -m)
    expect_eq "file name" "$top.tar.gz" "$(basename "$package")"
    check_entries "$(tar -tvzf "$package")"
    files=$(tar -tvzf "$package" | awk '$1 !~ /^d/ {print $1, $6}' | LC_ALL=C sort -k2)
    expect_eq "files and modes" "-rw-r--r-- $top/LICENSE
-rw-r--r-- $top/README.md
-rw-r--r-- $top/THIRD-PARTY-NOTICES
-rwxr-xr-x $top/bin/sslpull
-rw-r--r-- $top/docs/deployment.md
-rw-r--r-- $top/docs/implantacao.md
-rw-r--r-- $top/docs/reference.md
-rw-r--r-- $top/docs/report.schema.json
-rw-r--r-- $top/share/man/man1/sslpull.1" "$files"
    tar -xzf "$package" -C "$root" || fail "unpacking the tarball failed"
    same_file licence "$source/LICENSE" "$root/$top/LICENSE"
    same_file notices "$source/packaging/THIRD-PARTY-NOTICES" "$root/$top/THIRD-PARTY-NOTICES"
    same_file README "$source/README.md" "$root/$top/README.md"
    for guide in deployment implantacao reference; do
      same_file "$guide guide" "$source/docs/$guide.md" "$root/$top/docs/$guide.md"
    done
    same_file "manual page" "$source/man/sslpull.1" "$root/$top/share/man/man1/sslpull.1"
    bin=$root/$top/bin/sslpull
    ;;
esac

[ "$kind" = tgz ] || bin=$root/usr/bin/sslpull
[ -x "$bin" ] || { echo "FAIL: $bin is missing"; exit 1; }
file_says=$(LC_ALL=C file -b "$bin")
echo "program: $file_says"
[[ $file_says == *", stripped"* ]] || fail "the packaged program is not stripped: $file_says"

# A static PIE has a dynamic section, for the relocations it applies to
# itself, but no interpreter; its package must name no library and no symbol
# version.
if LC_ALL=C readelf --program-headers "$bin" | grep -qE '^ +INTERP '; then
  how=dynamic
elif [[ $file_says == *"static-pie linked"* ]]; then
  how=static-pie
else
  how="neither ($file_says)"
fi
expect_eq "how the packaged program is linked" "$linked" "$how"

# dependencies: one line per dependency
check_shared_dependencies() {
  local deps=$1 c_runtime=$2 cxx_runtime=$3
  grep -q "$c_runtime" <<<"$deps" || fail "no dependency on the C runtime ($c_runtime)"
  grep -q "$cxx_runtime" <<<"$deps" || fail "no dependency on the C++ runtime ($cxx_runtime)"
  grep -qi yaml <<<"$deps" || fail "libyaml is linked shared, yet the package does not depend on it"
}
case $kind in
  deb)
    control=$(dpkg-deb --info "$package" control)
    echo "dependencies:" $(field Depends)
    if [ "$linked" = static-pie ]; then
      relations=$(grep -E '^(Pre-Depends|Depends|Recommends):' <<<"$control")
      expect_eq "dependency fields of a statically linked program" "" "$relations"
    else
      check_shared_dependencies "$(field Depends | tr ',' '\n')" 'libc6 (>=' 'libstdc++6 (>='
    fi
    ;;
  rpm)
    requires=$(rpm -qp --requires "$package" 2>/dev/null)
    echo "requirements:" $requires
    # rpmlib(...) names features of rpm itself, which every package has.
    if [ "$linked" = static-pie ]; then
      expect_eq "requirements beyond rpm's own features, for a statically linked program" "" \
        "$(grep -v '^rpmlib(' <<<"$requires")"
    else
      check_shared_dependencies "$requires" '^libc\.so\.6' '^libstdc++\.so\.6'
    fi
    ;;
esac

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
