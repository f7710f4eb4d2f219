#!/usr/bin/env bash
# The commands the documents give work as written.
#
#   guide_test.sh SOURCE_DIR SSLPULL_UNDER_TEST
#
# Every ```sh block of README.md, CONTRIBUTING.md and docs/deployment.md
# parses (sh -n), every scripts/ or bench/ program they name is in the tree,
# and the Node example parses where node is installed. The blocks marked with
# a line <!-- guide-test: NAME --> just before their fence are run:
#
#   crontab          the one renewal line, the same in README.md and
#                    docs/deployment.md: its command, as cron's /bin/sh runs it
#   renewal-script   docs/deployment.md's renewal by hand
#
# each with /home/conta standing for a scratch home, against the sample panel
# (scripts/sample-uapi), with a stand-in for the service they reload: silent
# with status 0 when all is well and nothing when nothing changed, and loud
# with sslpull's status when the panel fails or the reload does.
#
# SSLPULL_UNDER_TEST runs ./uapi from its working directory; here that is a
# wrapper of the sample panel that can be told to fail or to answer without a
# chain. The sample panel makes its certificates with openssl: without it the
# runs are skipped (77), after the checks that need nothing.
set -uo pipefail

absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
source_dir=$(absolute "$1") under_test=$(absolute "$2")
readme=$source_dir/README.md
contributing=$source_dir/CONTRIBUTING.md
guide=$source_dir/docs/deployment.md

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The scratch path is put into shell commands unquoted, as /home/conta is.
tmp=${TMPDIR:-/tmp}
[[ $tmp =~ ^[A-Za-z0-9/._-]+$ ]] || tmp=/tmp
scratch=$(mktemp -d "$tmp/guide_test.XXXXXX")
app_pid=
cleanup() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# Writes each fenced block of a Markdown file into DIR as N.INFO, N counting
# from 1, with FILE:LINE of its fence in N.where; a fence may be indented (in
# a list), and its indentation is taken off the block's lines. A block marked
# by <!-- guide-test: NAME --> on the line before its fence is also NAME.mark.
split_blocks() {  # file dir
  mkdir -p "$2"
  awk -v dir="$2" -v file="$1" '
    function trimmed(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    !inside && /^ *```/ {
      inside = 1; n++
      indent = match($0, /[^ ]/) - 1
      info = trimmed(substr($0, indent + 4)); if (info == "") info = "text"
      split(info, words, /[ \t]/)
      out = dir "/" n "." words[1]
      printf "" > out
      print file ":" NR > (dir "/" n ".where")
      if (mark != "") { print out > (dir "/" mark ".mark"); mark = "" }
      next
    }
    inside && /^ *``` *$/ { inside = 0; close(out); next }
    inside { line = $0; if (substr(line, 1, indent) ~ /^ *$/) line = substr(line, indent + 1); print line > out; next }
    { mark = "" }
    /^<!-- guide-test: [a-z-]+ -->$/ { mark = $3 }
  ' "$1"
}

for doc in "$readme" "$contributing" "$guide"; do
  [ -f "$doc" ] || { fail "missing: $doc"; continue; }
  dir=$scratch/blocks/$(basename "$doc" .md)
  split_blocks "$doc" "$dir"
  shopt -s nullglob
  sh_blocks=("$dir"/*.sh)
  [ ${#sh_blocks[@]} -gt 0 ] || fail "$doc: no sh block found"
  for block in "${sh_blocks[@]}"; do
    where=$(cat "${block%.sh}.where")
    errors=$(sh -n "$block" 2>&1) || fail "$where: the sh block does not parse: $errors"
    # Programs of the tree named as commands: the first word of a line.
    for program in $(grep -oE '^[[:space:]]*(scripts|bench)/[A-Za-z0-9_.-]+' "$block"); do
      [ -x "$source_dir/$program" ] || fail "$where: $program is not a program of the tree"
    done
  done
  if command -v node >/dev/null 2>&1; then
    for block in "$dir"/*.js; do
      cp "$block" "$block.cjs"
      errors=$(node --check "$block.cjs" 2>&1) ||
        fail "$(cat "${block%.js}.where"): the js block does not parse: $errors"
    done
  fi
  shopt -u nullglob
done
command -v node >/dev/null 2>&1 || echo "note: node is not installed: the js blocks were not parsed"

# A marked block, one per document that has it.
marked() {  # doc-name mark
  local mark=$scratch/blocks/$1/$2.mark
  if [ ! -f "$mark" ]; then
    fail "$1.md: no block marked <!-- guide-test: $2 -->"
    return 1
  fi
  cat "$(cat "$mark")"
}

crontab_line=$(marked deployment crontab)
[ "$(marked README crontab)" = "$crontab_line" ] ||
  fail "the crontab lines of README.md and docs/deployment.md differ"
renewal_script=$(marked deployment renewal-script)

# The crontab line: five time fields, then the command, which cron hands to
# /bin/sh whole. A % would be a line break there.
[ "$(printf '%s\n' "$crontab_line" | wc -l)" -eq 1 ] || fail "the crontab block is not one line"
read -r minute hour day month weekday cron_command <<<"$crontab_line"
for field in "$minute" "$hour" "$day" "$month" "$weekday"; do
  [[ $field =~ ^[0-9*,/-]+$ ]] || fail "the crontab line does not start with five time fields: $crontab_line"
done
case $cron_command in *%*) fail "the crontab line holds a %, which cron makes a line break" ;; esac
errors=$(sh -n -c "$cron_command" 2>&1) || fail "the crontab line's command does not parse: $errors"
# cron's PATH is /usr/bin:/bin: the program goes by its absolute path, which
# is where the runs below put it.
if grep -qE '(^|[[:space:]$(])sslpull[[:space:]]' <<<"$cron_command"; then
  fail "the crontab line runs sslpull without its absolute path"
fi
for doc in "$cron_command" "$renewal_script"; do
  grep -qF "/home/conta/.local/bin/sslpull -" <<<"$doc" ||
    fail "a recipe does not run /home/conta/.local/bin/sslpull: $doc"
done

if [ "$failed" -ne 0 ]; then exit 1; fi
if ! command -v openssl >/dev/null 2>&1; then
  echo "openssl is not installed: the sample panel cannot make a certificate; the runs are skipped"
  exit 77
fi

# The scratch account: the program where the documents install it, a
# directory for the service's pid file, and the panel beside the runs.
home=$scratch/home/conta
mkdir -p "$home/.local/bin" "$home/app" "$home/bin" "$scratch/run"
ln -s "$under_test" "$home/.local/bin/sslpull"
cat >"$scratch/run/uapi" <<'EOF'
#!/bin/sh
# The sample panel, down while $GUIDE_PANEL_DOWN exists and answering without
# a chain while $GUIDE_NO_CHAIN does.
if [ -e "$GUIDE_PANEL_DOWN" ]; then
  echo "sample panel: down" >&2
  exit 3
fi
if [ -e "$GUIDE_NO_CHAIN" ]; then
  "$GUIDE_SAMPLE_UAPI" "$@" |
    awk '/^    cab: \|$/ { print "    cab: ~"; skip = 1; next } /^    crt: / { skip = 0 } !skip'
  exit
fi
exec "$GUIDE_SAMPLE_UAPI" "$@"
EOF
chmod +x "$scratch/run/uapi"
export GUIDE_SAMPLE_UAPI=$source_dir/scripts/sample-uapi
export GUIDE_PANEL_DOWN=$scratch/panel-down GUIDE_NO_CHAIN=$scratch/no-chain
# The sample panel keeps the pair it made here, so that every run answers
# the same until it is removed.
export SAMPLE_UAPI_STATE=$scratch/panel
umask 022

files=$home/ssl/personal
pid_file=$home/app/app.pid
reloads=$scratch/reloads

# The service the recipes reload: it writes its pid file and counts each
# SIGHUP, as the Node example does.
start_app() {
  : >"$reloads"
  sh -c 'trap "echo reload >>\"\$2\"" HUP; trap "exit 0" TERM; echo $$ >"$1"
         while :; do sleep 1 & wait $!; done' app "$pid_file" "$reloads" &
  app_pid=$!
  for _ in $(seq 100); do [ -s "$pid_file" ] && return; sleep 0.1; done
  fail "the stand-in service wrote no pid file"
}
stop_app() {
  kill "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
  app_pid=
  rm -f "$pid_file"
}
# Waits until the service has counted N reloads; fails with what is there.
expect_reloads() {  # what n
  local count=0
  for _ in $(seq 100); do
    count=$(wc -l <"$reloads")
    [ "$count" -ge "$2" ] && break
    sleep 0.1
  done
  [ "$count" -eq "$2" ] || fail "$1: the service was reloaded $count times, not $2"
}

# Runs a recipe's shell text as cron would, in the panel's directory: sets
# out and status.
run_recipe() {  # text
  out=$(cd "$scratch/run" && sh -c "$1" 2>&1)
  status=$?
}
expect_silent() {  # what
  [ "$status" -eq 0 ] || fail "$1: status $status, not 0"
  [ -z "$out" ] || fail "$1: printed:"$'\n'"$out"
}
# The recipe reports sslpull's status on a line of its own; the renewal
# script also ends with it, while cron has no use for the crontab line's.
expect_loud() {  # what status line...: the status, its report line and each line
  local what=$1 want=$2 line
  shift 2
  case $what in
    "renewal script"*)
      [ "$status" -eq "$want" ] || fail "$what: status $status, not $want; printed:"$'\n'"$out" ;;
  esac
  for line in "sslpull: status $want" "$@"; do
    grep -qF -- "$line" <<<"$out" || fail "$what: no line with \"$line\"; printed:"$'\n'"$out"
  done
}
# The full chain as a server wants it: the certificate, then the chain when
# there is one, each ended by a line feed.
expect_fullchain() {  # what with-chain
  local want
  if [ "$2" = yes ]; then want=$(awk 1 "$files/example.com.crt" "$files/example.com.ca-bundle")
  else want=$(awk 1 "$files/example.com.crt"); fi
  [ -s "$files/example.com.crt" ] || { fail "$1: no example.com.crt"; return; }
  [ "$(cat "$files/example.com.fullchain.crt" 2>/dev/null)" = "$want" ] ||
    fail "$1: example.com.fullchain.crt is not the certificate followed by $([ "$2" = yes ] && echo "the chain" || echo "nothing")"
}
snapshot() { (cd "$files" && for f in *; do echo "== $f"; cat "$f"; done) 2>&1; }
with_home() { printf '%s\n' "${1//"/home/conta"/"$home"}"; }

# The crontab line.
command=$(with_home "$cron_command")
start_app
run_recipe "$command"
expect_silent "crontab line, first run"
expect_reloads "crontab line, first run" 1
expect_fullchain "crontab line, first run" yes
for f in crt:644 ca-bundle:644 key:600 fullchain.crt:644; do
  mode=$(stat -c %a "$files/example.com.${f%:*}" 2>/dev/null)
  [ "$mode" = "${f#*:}" ] || fail "crontab line: example.com.${f%:*} has mode ${mode:-(none)}, not ${f#*:}"
done

# The same answer: nothing changes, so nothing is reloaded; with the pid file
# gone, a reload would fail and speak.
stop_app
run_recipe "$command"
expect_silent "crontab line, nothing changed"

# A renewed certificate, and a reload that fails: the new files stay.
rm -rf "$SAMPLE_UAPI_STATE"
old_crt=$(cat "$files/example.com.crt")
run_recipe "$command"
expect_loud "crontab line, reload fails" 1 "O comando de -exec terminou com o status "
[ "$(cat "$files/example.com.crt")" != "$old_crt" ] ||
  fail "crontab line, reload fails: the renewed certificate was not written"
expect_fullchain "crontab line, reload fails" yes

# The panel fails: the files stay as they were, byte for byte.
before=$(snapshot)
touch "$GUIDE_PANEL_DOWN"
run_recipe "$command"
expect_loud "crontab line, panel fails" 1 "Erro retornado exit status 3"
rm -f "$GUIDE_PANEL_DOWN"
[ "$(snapshot)" = "$before" ] || fail "crontab line, panel fails: the files changed"

# A certificate within the -warn-days margin: status 3 and its line. The
# sample panel's certificates last 90 days.
case $command in
  *" -warn-days 21 "*)
    run_recipe "${command/" -warn-days 21 "/" -warn-days 365 "}"
    expect_loud "crontab line, certificate near its end" 3 "Aviso: o certificado vence em "
    ;;
  *) fail "the crontab line has no -warn-days 21 to try a wider margin with" ;;
esac

# The renewal by hand, in a directory of its own.
rm -rf "$home/ssl" "$SAMPLE_UAPI_STATE"
script=$home/bin/renew-example.com
with_home "$renewal_script" >"$script"
chmod 0755 "$script"
start_app
run_recipe "$script"
expect_silent "renewal script, first run"
expect_reloads "renewal script, first run" 1
expect_fullchain "renewal script, first run" yes
stop_app
run_recipe "$script"
expect_silent "renewal script, nothing changed"
touch "$GUIDE_PANEL_DOWN"
run_recipe "$script"
expect_loud "renewal script, panel fails" 1 "Erro retornado exit status 3"
rm -f "$GUIDE_PANEL_DOWN"
# An answer without a chain, into a directory without an old bundle: the
# full chain is the certificate alone.
rm -rf "$home/ssl" "$SAMPLE_UAPI_STATE"
touch "$GUIDE_NO_CHAIN"
start_app
run_recipe "$script"
expect_silent "renewal script, no chain"
expect_reloads "renewal script, no chain" 1
[ ! -e "$files/example.com.ca-bundle" ] || fail "renewal script, no chain: a bundle was written"
expect_fullchain "renewal script, no chain" no
stop_app
rm -f "$GUIDE_NO_CHAIN"

[ "$failed" -eq 0 ] && echo "the documents' commands work as written"
exit "$failed"
