#!/usr/bin/env bash
# Packages the last commit twice, from two clones at two paths, one after
# the other, the second in another time zone, and wants the same .deb, .rpm
# and tarball byte for byte, and the same SHA256SUMS. Where they differ,
# diffoscope (Debian's diffoscope-minimal) shows how, when it is installed.
# Each clone is packaged by its own scripts/package, as a release is; the
# working tree's uncommitted changes are in neither.
#
#   reproducible_packages_test.sh SOURCE_DIR
set -uo pipefail

source=$1
for tool in git cmake ninja dpkg-deb dpkg-shlibdeps rpmbuild file tar gzip sha256sum cmp; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed: skipping"
    exit 77
  fi
done
top=$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)
if [ -z "$top" ] || [ "$(realpath "$top")" != "$(realpath "$source")" ]; then
  echo "$source is not a git checkout of its own: skipping"
  exit 77
fi
commit=$(git -C "$source" rev-parse HEAD)
[ -z "$(git -C "$source" status --porcelain --untracked-files=no)" ] ||
  echo "note: uncommitted changes are not packaged; this is commit $commit"

failed=0
fail() { echo "FAIL: $*"; failed=1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/reproducible_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Each build finds the packages' date by itself, from the commit.
unset SOURCE_DATE_EPOCH
artifacts=('sslpull_*.deb' 'sslpull-*.rpm' 'sslpull-*.tar.gz' SHA256SUMS)

package() {  # clone-dir time-zone
  local clone=$1
  # The commit is fetched by name too: a detached one is on no branch.
  git clone --quiet --no-checkout "$source" "$clone" &&
    git -C "$clone" fetch --quiet "$source" HEAD &&
    git -C "$clone" checkout --quiet --detach "$commit" || return 1
  # A release build of the program alone; at most 8 jobs on a shared machine.
  (cd "$clone" && TZ=$2 CMAKE_BUILD_PARALLEL_LEVEL=$(($(nproc) < 8 ? $(nproc) : 8)) \
     scripts/package DEB RPM TGZ) >"$clone.log" 2>&1 || { cat "$clone.log"; return 1; }
}
first=$scratch/a/sslpull
second=$scratch/another/longer/path/sslpull
mkdir -p "$(dirname "$first")" "$(dirname "$second")"
package "$first" UTC0 || { echo "FAIL: packaging the first clone failed"; exit 1; }
package "$second" Pacific/Kiritimati || { echo "FAIL: packaging the second clone failed"; exit 1; }
# Where each clone's packages are: its preset package's tree.
first_out=$first/build-package
second_out=$second/build-package

for pattern in "${artifacts[@]}"; do
  one=("$first_out"/$pattern)
  other=("$second_out"/$pattern)
  if [ ! -f "${one[0]}" ] || [ ! -f "${other[0]}" ]; then
    fail "$pattern: not made by both builds"
    continue
  fi
  name=$(basename "${one[0]}")
  if cmp -s "${one[0]}" "$second_out/$name"; then
    echo "same: $name"
    continue
  fi
  fail "$name differs between the two builds"
  if command -v diffoscope >/dev/null 2>&1; then
    diffoscope --no-progress "${one[0]}" "$second_out/$name" </dev/null | head -n 400
  else
    echo "(install diffoscope-minimal to see how)"
  fi
done

# The checksums hold for what they list, and the date in the packages is
# the commit's.
(cd "$first_out" && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not check"
expect_date=$(TZ=UTC0 git -C "$source" log -1 --format=%cd --date=format-local:'%Y-%m-%d %H:%M' "$commit")
dates=$(TZ=UTC0 tar -tvzf "$first_out"/sslpull-*.tar.gz | awk '{print $4, $5}' | sort -u)
[ "$dates" = "$expect_date" ] || fail "the tarball's entries are dated $dates, not $expect_date (the commit)"
exit "$failed"
