#!/usr/bin/env bash
# The manual page renders without a single warning, passes mandoc's lint with
# no message, keeps its lines to 80 bytes, and every text the program prints
# stands in it as the program prints it.
#
#   man_page_test.sh PAGE SSLPULL SSLPULL_UNDER_TEST VERSION FAKE_UAPI
#
# SSLPULL runs /usr/bin/uapi; SSLPULL_UNDER_TEST runs ./uapi, which below is
# FAKE_UAPI, the stand-in panel (tests/fake_uapi.cc). The texts are taken from the
# program's own output rather than written down here: the page must follow the
# program, whatever it says.
set -uo pipefail

# The runs below happen in a scratch directory.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
page=$(absolute "$1") sslpull=$(absolute "$2") under_test=$(absolute "$3") version=$4
fake_uapi=$(absolute "$5")

if ! command -v groff >/dev/null 2>&1; then
  echo "groff is not installed (Debian package groff-base): skipping"
  exit 77
fi

failed=0
fail() { echo "FAIL: $*"; failed=1; }

warnings=$(groff -man -Tutf8 -ww "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "groff -man -Tutf8 -ww warns:"$'\n'"$warnings"
# mandoc's lint is stricter than groff about the source (style, portability),
# and some systems render pages with mandoc rather than groff.
if command -v mandoc >/dev/null 2>&1; then
  lint=$(mandoc -T lint -W all "$page" 2>&1)
  [ -z "$lint" ] || fail "mandoc -T lint finds:"$'\n'"$lint"
else
  echo "note: mandoc is not installed (Debian package mandoc): its lint was not run"
fi
# mandoc lints only the filled text for length; literal blocks and requests
# count too.
long=$(LC_ALL=C awk 'length($0) > 80 { printf "line %d: %d bytes\n", NR, length($0) }' "$page")
[ -z "$long" ] || fail "lines longer than 80 bytes:"$'\n'"$long"
# The page's footer names the version, which project() sets.
grep -q "^\.TH SSLPULL 1 \"[^\"]*\" \"sslpull $version\"" "$page" ||
  fail "the page's .TH line does not name sslpull $version: $(grep '^\.TH' "$page")"

# Plain text, lines long enough that no text of the program is broken, runs of
# blanks and tabs squeezed (the page is filled and justified, a tab in the
# usage text is a tab stop there).
squeeze() { tr -s ' \t' '  ' | sed 's/^ //; s/ $//'; }
rendered=$(groff -man -Tutf8 -rLL=400n -P-cbou "$page" | squeeze)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/man_page_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

# A line with a part that varies (a directory, a name, an error's text) is
# looked for up to that part, which the page shows as a placeholder.
prefixes=(
  "Usage of "
  "Arquivos .crt e .key criados em "
  "1. Seu usuário fica em "
  "Houve um problema ao criar o diretório personal em "
  "Erro retornado "
  "bad flag syntax: "
  "flag provided but not defined: -"
  "flag needs an argument: -"
  "user: unknown userid "
  "user: lookup userid "
  "exit status "
)

checked=0
expect_lines() {  # what: text of lines printed by the program
  local what=$1 text=$2 line needle p
  [ -n "$text" ] || { fail "$what: the program printed nothing"; return; }
  while IFS= read -r line; do
    # The log line's date and time come first.
    line=$(printf '%s\n' "$line" | sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##')
    needle=$(printf '%s\n' "$line" | squeeze)
    for p in "${prefixes[@]}"; do
      if [[ $needle == "$p"* ]]; then needle=$p; break; fi
    done
    checked=$((checked + 1))
    grep -qF -- "$needle" <<<"$rendered" || fail "$what: not in the page: $line"
  done <<<"$text"
}

run() {  # program args...: its standard output and error, both
  "$@" </dev/null 2>&1
}

expect_lines "help" "$(run "$sslpull" -h)"
expect_lines "missing domain" "$(run "$sslpull")"
expect_lines "unknown option" "$(run "$sslpull" -nome)"
expect_lines "option without value" "$(run "$sslpull" -domain)"
expect_lines "bad syntax" "$(run "$sslpull" ---domain)"
: > regular-file
expect_lines "-path on a file" "$(run "$sslpull" -domain exemplo.com.br -path regular-file)"
if [ ! -e /usr/bin/uapi ]; then
  expect_lines "no panel tool" "$(run "$sslpull" -domain exemplo.com.br -path out-missing)"
  expect_lines "no panel tool, its text" \
    "$(run "$sslpull" -domain exemplo.com.br -path out-missing | sed -n 's/^Erro retornado //p')"
fi

# The stand-in answers with the file FAKE_UAPI_REPLY names, with nothing
# without it, and ends as FAKE_UAPI_END says.
ln -s "$fake_uapi" uapi
# A complete run needs a certificate the program's check accepts: one for the
# domain, self-signed, made here with openssl.
if command -v openssl >/dev/null 2>&1; then
  OPENSSL_CONF=/dev/null openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout leaf.key -out leaf.crt -days 30 -subj /CN=exemplo.com.br \
    -addext subjectAltName=DNS:exemplo.com.br 2>/dev/null
  {
    printf 'result:\n  data:\n    crt: |\n'
    sed 's/^/      /' leaf.crt
    printf '    key: |\n'
    sed 's/^/      /' leaf.key
  } > reply.yaml
  expect_lines "complete run" \
    "$(FAKE_UAPI_REPLY=$PWD/reply.yaml run "$under_test" -domain exemplo.com.br -path out)"
else
  echo "note: openssl is not installed: the complete run's lines were not checked"
fi
expect_lines "no key" "$(run "$under_test" -domain exemplo.com.br -path out)"
expect_lines "panel fails, its text" \
  "$(FAKE_UAPI_END=exit:3 run "$under_test" -domain exemplo.com.br -path out |
     sed -n 's/^Erro retornado //p')"

# The user database, faked: a home directory that cannot hold ssl/personal, no
# entry at all, and a database that may not be read. bubblewrap binds the file
# over /etc/passwd for the one run, as the same user without privileges.
if command -v bwrap >/dev/null 2>&1; then
  with_users() {  # passwd-file program args...
    local passwd=$1; shift
    bwrap --dev-bind / / --bind "$passwd" /etc/passwd --unshare-user --cap-drop ALL --uid "$(id -u)" \
      --gid "$(id -g)" -- "$@" </dev/null 2>&1
  }
  printf 'conta:x:%s:%s::%s:/bin/sh\n' "$(id -u)" "$(id -g)" "$PWD/regular-file" > passwd-file-home
  printf 'outra:x:%s:%s::/:/bin/sh\n' "$(($(id -u) + 1))" "$(id -g)" > passwd-other
  cp passwd-other passwd-unreadable
  chmod 0 passwd-unreadable
  expect_lines "default directory fails" \
    "$(with_users passwd-file-home "$under_test" -domain exemplo.com.br)"
  expect_lines "unknown user" "$(with_users passwd-other "$under_test" -domain exemplo.com.br)"
  expect_lines "failed lookup" "$(with_users passwd-unreadable "$under_test" -domain exemplo.com.br)"
else
  echo "note: bubblewrap is missing; the user database lines were not checked"
fi

echo "$checked lines checked against the page"
exit "$failed"
