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
  "Aviso: o certificado não cobre o domínio "
  "Aviso: o certificado vence em "
  "Aviso: o certificado venceu em "
  "O comando de -exec terminou com o status "
  "O comando de -exec foi encerrado pelo sinal "
  "invalid boolean value \""
  "invalid value \""
  "O painel não respondeu em "
  "Resposta do painel: "
  "O comando de -exec não terminou em "
  "A trava do diretório "
)
# What follows the varying part of such a line, when it is always the same,
# is looked for too.
tails=(
  ": os novos arquivos já foram gravados, mas o servidor não foi recarregado; a próxima execução com -exec executará o comando de novo"
)

checked=0
expect_lines() {  # what: text of lines printed by the program
  local what=$1 text=$2 line needle p t
  [ -n "$text" ] || { fail "$what: the program printed nothing"; return; }
  while IFS= read -r line; do
    # The log line's date and time come first.
    line=$(printf '%s\n' "$line" | sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ##')
    needle=$(printf '%s\n' "$line" | squeeze)
    for p in "${prefixes[@]}"; do
      if [[ $needle == "$p"* ]]; then
        for t in "${tails[@]}"; do
          if [[ $needle == *"$t" ]]; then
            grep -qF -- "$t" <<<"$rendered" || fail "$what: its end not in the page: $line"
          fi
        done
        needle=$p
        break
      fi
    done
    checked=$((checked + 1))
    grep -qF -- "$needle" <<<"$rendered" || fail "$what: not in the page: $line"
  done <<<"$text"
}

run() {  # program args...: its standard output and error, both
  "$@" </dev/null 2>&1
}

expect_lines "help" "$(run "$sslpull" -h)"
expect_lines "version" "$(run "$sslpull" -version)"
expect_lines "switch with a bad value" "$(run "$sslpull" -pem=talvez)"
expect_lines "-warn-days not a number" "$(run "$sslpull" -warn-days dez)"
expect_lines "-warn-days too large" "$(run "$sslpull" -warn-days 99999999999)"
expect_lines "-timeout not a number" "$(run "$sslpull" -timeout 5m)"
if [ -w /dev/full ]; then
  expect_lines "a standard output that cannot be written" "$("$sslpull" -version 2>&1 >/dev/full)"
fi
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
printf 'result:\n  data:\n    crt: |\n      C\n    key: |\n      K\n' > reply.yaml
expect_lines "a certificate of one letter" \
  "$(FAKE_UAPI_REPLY=$PWD/reply.yaml run "$under_test" -domain exemplo.com.br -path out)"
expect_lines "no key" "$(run "$under_test" -domain exemplo.com.br -path out)"
expect_lines "panel fails, its text" \
  "$(FAKE_UAPI_END=exit:3 run "$under_test" -domain exemplo.com.br -path out |
     sed -n 's/^Erro retornado //p')"
expect_lines "panel fails and says why" \
  "$(FAKE_UAPI_END=exit:3 FAKE_UAPI_STDERR='conta suspensa' run "$under_test" -domain exemplo.com.br -path out)"
printf 'result:\n  data: ~\n  errors:\n    - The domain is not yours.\n' > refused.yaml
expect_lines "panel refuses and says why" \
  "$(FAKE_UAPI_REPLY=$PWD/refused.yaml run "$under_test" -domain exemplo.com.br -path out)"
expect_lines "panel too slow" \
  "$(FAKE_UAPI_DELAY_MS=5000 run "$under_test" -domain exemplo.com.br -path out -timeout 1)"
head -c 1100000 /dev/zero | tr '\0' '#' > huge.yaml
expect_lines "reply too large" \
  "$(FAKE_UAPI_REPLY=$PWD/huge.yaml run "$under_test" -domain exemplo.com.br -path out)"

# Answers made of certificates that openssl makes now: each run into a
# directory of its own, so that its files are new and -exec runs.
if command -v openssl >/dev/null 2>&1; then
  mkdir certs
  (
    cd certs || exit 1
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    ca_ext=(-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.crt -subj /CN=CA -days 30 "${ca_ext[@]}" &&
      openssl req -x509 "${ec[@]}" -keyout ca2.key -out ca2.crt -subj /CN=CA2 -days 30 "${ca_ext[@]}" &&
      openssl req -new "${ec[@]}" -keyout site.key -out site.csr -subj /CN=exemplo.com.br &&
      openssl req -new "${ec[@]}" -keyout other.key -out other.csr -subj /CN=outro.com.br &&
      printf 'subjectAltName=DNS:exemplo.com.br\n' >site.ext &&
      printf 'subjectAltName=DNS:outro.com.br\n' >other.ext &&
      openssl x509 -req -in site.csr -CA ca.crt -CAkey ca.key -set_serial 1 -days 30 \
        -extfile site.ext -out site.crt &&
      openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -set_serial 2 -days 30 \
        -extfile other.ext -out other.crt &&
      # One that ended in 2020: openssl ca takes the dates as given.
      printf '%s\n' '[ca]' 'default_ca = here' '[here]' 'database = index.txt' \
        'new_certs_dir = .' 'serial = serial' 'default_md = sha256' 'policy = any' \
        'unique_subject = no' '[any]' 'commonName = supplied' >ca.cnf &&
      : >index.txt && echo 03 >serial &&
      openssl ca -batch -config ca.cnf -keyfile ca.key -cert ca.crt -in site.csr -notext \
        -startdate 20200101000000Z -enddate 20200201000000Z -extfile site.ext -out old.crt &&
      openssl req -x509 -newkey ed25519 -nodes -keyout ed.key -out ed.crt -subj /CN=exemplo.com.br \
        -addext subjectAltName=DNS:exemplo.com.br -days 30
  ) >certs.log 2>&1 || { cat certs.log; fail "openssl could not make the test certificates"; }

  # A reply of crt, key and cab, each a file of certs/ or, with =, the text.
  field() {  # name file-or-=text
    if [[ $2 == =* ]]; then
      printf '    %s: |\n      %s\n' "$1" "${2#=}"
    else
      printf '    %s: |\n' "$1"
      sed 's/^/      /' "certs/$2"
    fi
  }
  runs=0
  answer() {  # what crt key cab sslpull-args...: the run's lines
    local what=$1 crt=$2 key=$3 cab=$4
    shift 4
    runs=$((runs + 1))
    {
      printf 'result:\n  data:\n'
      if [ "$crt" = "''" ]; then printf "    crt: ''\n"; else field crt "$crt"; fi
      field key "$key"
      [ "$cab" = - ] || field cab "$cab"
    } >"reply-$runs.yaml"
    expect_lines "$what" "$(FAKE_UAPI_REPLY=$PWD/reply-$runs.yaml run "$under_test" \
      -domain exemplo.com.br -path "set-$runs" "$@")"
  }
  answer "complete run" site.crt site.key ca.crt
  answer "near its end" site.crt site.key ca.crt -warn-days 36500
  answer "expired" old.crt site.key ca.crt -warn-days 1
  answer "another name" other.crt other.key ca.crt
  answer "not the issuer" site.crt site.key ca2.crt
  answer "unknown algorithm" ed.crt ed.key -
  answer "no certificate" "''" site.key ca.crt
  answer "unreadable key" site.crt =K ca.crt
  answer "another key" site.crt other.key ca.crt
  answer "unreadable chain" site.crt site.key =X
  answer "-exec fails" site.crt site.key ca.crt -exec 'exit 4'
  answer "-exec killed" site.crt site.key ca.crt -exec 'kill -KILL $$'
  answer "-exec too slow" site.crt site.key ca.crt -timeout 1 -exec 'sleep 5'
else
  echo "note: openssl is missing; the check's and the options' lines were not checked"
fi

# The lines of the domain list, of a domain that is no file name, of several
# domains, of a dry run, of an output name refused, of a directory other
# accounts may write and of a wait for the lock. Their varying part comes
# early.
prefixes+=(
  "O domínio \""
  "O link simbólico "
  "O arquivo "
  "Aviso: outras contas podem gravar no diretório "
  "Aguardando a trava do diretório "
)
expect_lines "an empty domain in the list" "$(run "$sslpull" -domain exemplo.com.br,,outro.com.br)"
expect_lines "a domain twice" "$(run "$sslpull" -domain exemplo.com.br,exemplo.com.br)"
expect_lines "a domain that is no file name" "$(run "$under_test" -domain ../exemplo.com.br -path out)"
if command -v openssl >/dev/null 2>&1; then
  { printf 'result:\n  data:\n'; field crt site.crt; field key site.key; field cab ca.crt; } >reply-set.yaml
  with_set() { FAKE_UAPI_REPLY=$PWD/reply-set.yaml run "$under_test" "$@"; }
  # Each line of one domain comes after the domain and a colon: the page
  # shows the lines without it, and the form once.
  lines=$(with_set -domain exemplo.com.br,www.exemplo.com.br -path several)
  grep -q '^www\.exemplo\.com\.br: Aviso: ' <<<"$lines" ||
    fail "several domains: no line after its domain:"$'\n'"$lines"
  expect_lines "several domains" "$(sed -E 's/^(www\.)?exemplo\.com\.br: //' <<<"$lines")"
  # A dry run names each file by its path, which the page calls arquivo.
  as_placeholder() { sed -E 's#^[^ ]+/exemplo\.com\.br\.[a-z.-]+: #arquivo: #'; }
  expect_lines "dry run, new files" "$(with_set -domain exemplo.com.br -path dry -dry-run -exec true | as_placeholder)"
  with_set -domain exemplo.com.br -path dry >/dev/null
  expect_lines "dry run, the same files" "$(with_set -domain exemplo.com.br -path dry -dry-run | as_placeholder)"
  mkdir fifo && mkfifo fifo/exemplo.com.br.key
  expect_lines "a FIFO at the key's name" "$(FAKE_UAPI_REPLY=$PWD/reply-set.yaml timeout 20 "$under_test" -domain exemplo.com.br -path fifo </dev/null 2>&1)"
  mkdir -m 0777 open && chmod 0777 open
  expect_lines "a directory others may write" "$(with_set -domain exemplo.com.br -path open)"
  if command -v flock >/dev/null 2>&1; then
    flock dry sleep 2 &
    sleep 0.3
    expect_lines "a wait for the lock" "$(with_set -domain exemplo.com.br -path dry | grep '^Aguardando')"
    wait
    flock dry sleep 3 &
    sleep 0.3
    expect_lines "a wait for the lock past the limit" \
      "$(with_set -domain exemplo.com.br -path dry -timeout 1 | grep -v '^Gerando')"
    wait
  fi
fi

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
