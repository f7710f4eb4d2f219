#!/usr/bin/env bash
# The commands the documents give work as written.
#
#   guide_test.sh SOURCE_DIR SSLPULL_UNDER_TEST
#
# Every ```sh block of README.md, CONTRIBUTING.md, docs/deployment.md and
# docs/implantacao.md parses (sh -n), every scripts/ or bench/ program they
# name is in the tree, and the Node example parses where node is installed.
# The blocks marked with a line <!-- guide-test: NAME --> just before their
# fence are run, those of each guide in turn:
#
#   crontab          the one renewal line, the same in README.md and both
#                    guides: its command, as cron runs it (/bin/sh -c, in
#                    the home directory, PATH=/usr/bin:/bin and HOME alone)
#   by-hand          the guide's way to try that line once: the same command
#   reload-node      the Node reload script, given to -exec by the line
#   served-check     the check every reload script ends with: the server
#                    now serves each domain's new certificate
#   renewal-script   the renewal by hand
#   haproxy-crt-list the list of .pem files an HAProxy setting names
#
# with /home/conta standing for a scratch home, against the sample panel
# (scripts/sample-uapi), with a stand-in for the service they reload. cron
# mails what a job prints, so the line must print nothing on a good night,
# and something on a failure, a warning or an alarm; two domains renewed
# reload once, and a reload that failed is owed and done the next night; a
# reload that ends with status 0 while the old certificate is still served
# fails too, and stays owed. Where haproxy is installed, each guide's HAProxy
# settings pass haproxy -c.
#
# SSLPULL_UNDER_TEST runs ./uapi from its working directory; here that is a
# wrapper of the sample panel that can be told to fail, to answer without a
# chain or with another name's certificate. The sample panel makes its
# certificates with openssl: without it the runs are skipped (77), after the
# checks that need nothing.
set -uo pipefail

absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
source_dir=$(absolute "$1") under_test=$(absolute "$2")
readme=$source_dir/README.md
contributing=$source_dir/CONTRIBUTING.md
guide=$source_dir/docs/deployment.md
guide_pt=$source_dir/docs/implantacao.md

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The scratch path is put into shell commands unquoted, as /home/conta is.
tmp=${TMPDIR:-/tmp}
[[ $tmp =~ ^[A-Za-z0-9/._-]+$ ]] || tmp=/tmp
scratch=$(mktemp -d "$tmp/guide_test.XXXXXX")
app_pid= other=
cleanup() {
  [ -z "$app_pid" ] || kill "$app_pid" 2>/dev/null
  [ -z "$other" ] || kill "$other" 2>/dev/null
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

for doc in "$readme" "$contributing" "$guide" "$guide_pt"; do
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
for doc in README implantacao; do
  [ "$(marked "$doc" crontab)" = "$crontab_line" ] ||
    fail "the crontab lines of $doc.md and docs/deployment.md differ"
done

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
grep -qF '$HOME/.local/bin/sslpull -' <<<"$cron_command" ||
  fail "the crontab line does not run \$HOME/.local/bin/sslpull: $cron_command"
# One command, short enough to read, with the account's paths in it.
expanded=${crontab_line//'$HOME'/\/home\/conta}
[ "${#expanded}" -lt 150 ] || fail "the crontab line is ${#expanded} characters with /home/conta, not under 150"
# The manual page gives the same line for its own domains.
if command -v groff >/dev/null 2>&1; then
  page_line=$(groff -man -Tutf8 -rLL=400n -P-cbou "$source_dir/man/sslpull.1" 2>/dev/null |
    sed -n 's/^ *\(41 3 \* \* \* .*\)$/\1/p' | sed 's/exemplo\.com\.br/example.com/g')
  [ "$page_line" = "$crontab_line" ] ||
    fail "the manual page's crontab line is not the guides' (for its domains): ${page_line:-(none)}"
fi
# The line to try once by hand is the line's command, and the Node reload
# script is the same in both guides but for its comments and messages.
for doc in deployment implantacao; do
  by_hand=$(marked "$doc" by-hand) || continue
  [ "$(head -n 1 <<<"$by_hand")" = "$cron_command" ] ||
    fail "$doc.md: the command to try by hand is not the crontab line's command"
  [ "$(marked "$doc" reload-node | grep -vE '^ *#|echo ')" = \
    "$(marked deployment reload-node | grep -vE '^ *#|echo ')" ] ||
    fail "$doc.md: the Node reload script is not the same as docs/deployment.md's"
  grep -qF "/home/conta/.local/bin/sslpull -" <<<"$(marked "$doc" renewal-script)" ||
    fail "$doc.md: the renewal script does not run /home/conta/.local/bin/sslpull"
done

if [ "$failed" -ne 0 ]; then exit 1; fi
if ! command -v openssl >/dev/null 2>&1; then
  echo "openssl is not installed: the sample panel cannot make a certificate; the runs are skipped"
  exit 77
fi

# The scratch account: the program where the documents install it, its
# reload script, the service's directory, and the panel in the home
# directory, where cron runs a job.
home=$scratch/home/conta
mkdir -p "$home/.local/bin" "$home/app" "$home/bin"
ln -s "$under_test" "$home/.local/bin/sslpull"
panel_state=$scratch/panel
panel_down=$scratch/panel-down no_chain=$scratch/no-chain wrong_name=$scratch/wrong-name
# The sample panel, down while $panel_down exists, answering without a chain
# while $no_chain does, and for www.example.com with another name's
# certificate while $wrong_name does. cron's environment holds nothing of
# the test's: the paths are written into the script.
cat >"$home/uapi" <<UAPI
#!/bin/sh
export SAMPLE_UAPI_STATE='$panel_state'
if [ -e '$panel_down' ]; then
  echo "sample panel: down" >&2
  exit 3
fi
if [ -e '$wrong_name' ] && [ "\$3" = domain=www.example.com ]; then
  set -- "\$1" "\$2" domain=other.example
fi
if [ -e '$no_chain' ]; then
  '$source_dir/scripts/sample-uapi' "\$@" |
    awk '/^    cab: \\|\$/ { print "    cab: ~"; skip = 1; next } /^    crt: / { skip = 0 } !skip'
  exit
fi
exec '$source_dir/scripts/sample-uapi' "\$@"
UAPI
chmod +x "$home/uapi"
umask 022

files=$home/ssl/personal
pid_file=$home/app/app.pid
app_path=$home/app/server.js
reloads=$scratch/reloads
# Whether a reload is owed: a marker of some command's in the directory.
owed() { compgen -G "$files/.sslpull-recarga-pendente*" >/dev/null; }
# While $stuck exists, the service counts a SIGHUP but keeps serving what it
# had, as a server does that keeps running through a configuration error.
stuck=$scratch/stuck

# A free port of the loopback interface for the service's TLS server, which
# the reload scripts check in place of the guides' 8443.
port=
for _ in $(seq 50); do
  candidate=$(shuf -i 20000-60999 -n 1)
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "FAIL: no free port on 127.0.0.1"; exit 1; }

# sslpull takes the home directory from the user database, not from HOME:
# bubblewrap binds a copy of it whose entry for this user is the scratch
# home, for the runs alone. Without it, the line gets the directory by -path.
printf 'conta:x:%s:%s::%s:/bin/sh\n' "$(id -u)" "$(id -g)" "$home" >"$scratch/passwd"
bwrap_account=(bwrap --dev-bind / / --bind "$scratch/passwd" /etc/passwd --unshare-user
  --cap-drop ALL --uid "$(id -u)" --gid "$(id -g)" --)
path_option=
if command -v bwrap >/dev/null 2>&1 && "${bwrap_account[@]}" true 2>/dev/null; then
  as_account() { "${bwrap_account[@]}" "$@"; }
else
  echo "note: bubblewrap cannot run here: the crontab line is run with -path $files"
  as_account() { "$@"; }
  path_option="-path $files "
fi

# Runs a recipe's shell text as cron runs a job: /bin/sh -c, in the home
# directory, with cron's environment alone. Sets out and status.
run_as_cron() {  # text
  out=$(cd "$home" && as_account env -i PATH=/usr/bin:/bin HOME="$home" SHELL=/bin/sh \
    LOGNAME=conta /bin/sh -c "$1" 2>&1 </dev/null)
  status=$?
}
with_home() { printf '%s\n' "${1//"/home/conta"/"$home"}"; }

# The service the recipes reload: it writes its pid file, counts each
# SIGHUP, and serves the domains' certificates on 127.0.0.1:$port (each name
# its own, by SNI), reading the files again on SIGHUP, as the Node example
# does; it has the service's script among its arguments, as node has. Its
# TLS server lives two minutes at most, and ends with it.
start_app() {
  : >"$reloads"
  sh -c '
    pid_file=$1 reloads=$2 files=$3 port=$4 stuck=$5 tls=
    serve() {
      [ -z "$tls" ] || { kill "$tls" 2>/dev/null; wait "$tls" 2>/dev/null; }
      tls=
      [ -s "$files/example.com.key" ] || return
      set -- -cert "$files/example.com.fullchain.crt" -key "$files/example.com.key"
      [ -s "$files/www.example.com.key" ] && set -- "$@" -servername www.example.com \
        -cert2 "$files/www.example.com.fullchain.crt" -key2 "$files/www.example.com.key"
      timeout 120 openssl s_server -quiet -accept "127.0.0.1:$port" "$@" </dev/null >/dev/null 2>&1 &
      tls=$!
    }
    trap "echo reload >>\"\$reloads\"; [ -e \"\$stuck\" ] || serve" HUP
    trap "[ -z \"\$tls\" ] || kill \"\$tls\" 2>/dev/null; exit 0" TERM
    serve
    echo $$ >"$pid_file"
    while :; do sleep 1 & wait $!; done' "$app_path" "$pid_file" "$reloads" "$files" "$port" "$stuck" &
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
# Waits until the service has counted N reloads, and a little more for one
# too many; fails with what is there.
expect_reloads() {  # what n
  local count=0
  for _ in $(seq 50); do
    count=$(wc -l <"$reloads")
    [ "$count" -ge "$2" ] && break
    sleep 0.1
  done
  sleep 0.3
  count=$(wc -l <"$reloads")
  [ "$count" -eq "$2" ] || fail "$1: the service was reloaded $count times, not $2"
}
# cron mails what a job prints: a good night prints nothing.
expect_silent() {  # what
  [ -z "$out" ] || fail "$1: printed (a mail):"$'\n'"$out"
}
expect_mail() {  # what line...: each line is in what the job printed
  local what=$1 line
  shift
  [ -n "$out" ] || fail "$what: printed nothing (no mail)"
  for line in "$@"; do
    grep -qF -- "$line" <<<"$out" || fail "$what: no line with \"$line\"; printed:"$'\n'"$out"
  done
}
# The full chain as a server wants it: the certificate, then the chain when
# there is one, each ended by a line feed.
expect_fullchain() {  # what domain with-chain
  local want base=$files/$2
  [ -s "$base.crt" ] || { fail "$1: no $2.crt"; return; }
  if [ "$3" = yes ]; then want=$(awk 1 "$base.crt" "$base.ca-bundle")
  else want=$(awk 1 "$base.crt"); fi
  [ "$(cat "$base.fullchain.crt" 2>/dev/null)" = "$want" ] ||
    fail "$1: $2.fullchain.crt is not the certificate followed by $([ "$3" = yes ] && echo "the chain" || echo "nothing")"
}
snapshot() { (cd "$files" && for f in * .sslpull-*; do [ -e "$f" ] && echo "== $f" && cat "$f"; done) 2>&1; }

command=${cron_command/'$HOME/.local/bin/sslpull '/"\$HOME/.local/bin/sslpull $path_option"}
for doc in deployment implantacao; do
  rm -rf "$home/ssl" "$panel_state"
  marked "$doc" reload-node | sed "s/conferir-servido\" 8443\$/conferir-servido\" $port/" >"$home/bin/recarregar"
  marked "$doc" served-check >"$home/bin/conferir-servido"
  chmod 0755 "$home/bin/recarregar" "$home/bin/conferir-servido"
  grep -qF "conferir-servido\" $port" "$home/bin/recarregar" ||
    fail "$doc.md: the Node reload script does not end with the check of port 8443"

  # The Node reload script signals the service and nothing else: not a
  # process that a stale pid file names, nothing when the pid file holds no
  # pid or is missing. Each time it says why in one line of its own, the
  # shell's word on a process that is gone silenced (cron would mail it).
  sleep 300 &
  other=$!
  sh -c 'exit 0' &
  gone=$!
  wait "$gone"
  for pid_text in "$other" "" "abc" "$other 1" "$gone" -; do
    if [ "$pid_text" = - ]; then rm -f "$pid_file"; else printf '%s\n' "$pid_text" >"$pid_file"; fi
    run_as_cron '$HOME/bin/recarregar'
    [ "$status" -ne 0 ] || fail "$doc.md: the reload script, pid file \"$pid_text\": status 0"
    [[ $out == "recarregar: "* && $out != *$'\n'* ]] ||
      fail "$doc.md: the reload script, pid file \"$pid_text\", printed:"$'\n'"$out"
    kill -0 "$other" 2>/dev/null || { fail "$doc.md: the reload script signalled pid $other"; break; }
  done
  kill "$other" 2>/dev/null
  wait "$other" 2>/dev/null
  other=
  rm -f "$pid_file"

  # A good night, the first: both domains written, one reload, silent.
  start_app
  run_as_cron "$command"
  expect_silent "$doc.md: crontab line, first night"
  [ "$status" -eq 0 ] || fail "$doc.md: crontab line, first night: status $status"
  expect_reloads "$doc.md: crontab line, first night (two domains)" 1
  for d in example.com www.example.com; do
    expect_fullchain "$doc.md: crontab line, first night" "$d" yes
    for f in crt:644 ca-bundle:644 key:600 fullchain.crt:644; do
      mode=$(stat -c %a "$files/$d.${f%:*}" 2>/dev/null)
      [ "$mode" = "${f#*:}" ] || fail "$doc.md: crontab line: $d.${f%:*} has mode ${mode:-(none)}, not ${f#*:}"
    done
  done
  ! owed || fail "$doc.md: crontab line, first night: a reload is owed"

  # Tried once by hand, as the guide says: nothing but the 0 of echo $?.
  run_as_cron "$(marked "$doc" by-hand)"
  [ "$out" = 0 ] || fail "$doc.md: the line tried by hand printed:"$'\n'"$out"

  # Nothing changed: nothing is reloaded (with the service down, a reload
  # would fail and speak).
  stop_app
  run_as_cron "$command"
  expect_silent "$doc.md: crontab line, nothing changed"

  # Both certificates renewed while the service is down: the new files stay,
  # the failure mails, and the reload is owed ...
  rm -rf "$panel_state"
  old_crt=$(cat "$files/example.com.crt")
  run_as_cron "$command"
  expect_mail "$doc.md: crontab line, reload fails" "O comando de -exec " "recarregar: "
  [ "$(cat "$files/example.com.crt")" != "$old_crt" ] ||
    fail "$doc.md: crontab line, reload fails: the renewed certificate was not written"
  expect_fullchain "$doc.md: crontab line, reload fails" www.example.com yes
  owed || fail "$doc.md: crontab line, reload fails: no reload is owed"
  # ... and the next night, with nothing changed, the service is reloaded once.
  start_app
  run_as_cron "$command"
  expect_silent "$doc.md: crontab line, the owed reload"
  expect_reloads "$doc.md: crontab line, the owed reload" 1
  ! owed || fail "$doc.md: crontab line, the owed reload: still owed"
  run_as_cron "$command"
  expect_silent "$doc.md: crontab line, after the owed reload"
  expect_reloads "$doc.md: crontab line, after the owed reload" 1

  # Both renewed, and the reload ends with status 0 but the service goes on
  # serving the old certificates: the check fails, the mail names each
  # domain, and the reload stays owed ...
  touch "$stuck"
  rm -rf "$panel_state"
  : >"$reloads"
  run_as_cron "$command"
  [ "$status" -eq 1 ] || fail "$doc.md: crontab line, old certificate served: status $status, not 1"
  expect_mail "$doc.md: crontab line, old certificate served" "O comando de -exec terminou com o status 1" \
    "conferir-servido: example.com: " "conferir-servido: www.example.com: "
  expect_reloads "$doc.md: crontab line, old certificate served" 1
  owed || fail "$doc.md: crontab line, old certificate served: no reload is owed"
  # ... until a reload takes: the next night, with nothing changed.
  rm -f "$stuck"
  run_as_cron "$command"
  expect_silent "$doc.md: crontab line, the owed reload that takes"
  expect_reloads "$doc.md: crontab line, the owed reload that takes" 2
  ! owed || fail "$doc.md: crontab line, the owed reload that takes: still owed"

  # The panel fails: a mail naming each domain, the files as they were.
  before=$(snapshot)
  touch "$panel_down"
  run_as_cron "$command"
  expect_mail "$doc.md: crontab line, panel fails" "example.com: Erro retornado exit status 3" \
    "www.example.com: Erro retornado exit status 3"
  rm -f "$panel_down"
  [ "$(snapshot)" = "$before" ] || fail "$doc.md: crontab line, panel fails: the files changed"

  # A warning: www.example.com gets a certificate of another name.
  touch "$wrong_name"
  run_as_cron "$command"
  expect_mail "$doc.md: crontab line, a warning" "www.example.com: Aviso: o certificado não cobre o domínio "
  rm -f "$wrong_name"

  # A certificate within the -warn-days margin: the alarm mails. The sample
  # panel's certificates last 90 days.
  case $command in
    *" -warn-days 21 "*)
      run_as_cron "${command/" -warn-days 21 "/" -warn-days 365 "}"
      expect_mail "$doc.md: crontab line, certificate near its end" \
        "example.com: Aviso: o certificado vence em " "www.example.com: Aviso: o certificado vence em "
      ;;
    *) fail "the crontab line has no -warn-days 21 to try a wider margin with" ;;
  esac
  stop_app

  # The HAProxy settings, with a .pem made of the files, pass haproxy's own
  # check without a warning.
  if command -v haproxy >/dev/null 2>&1; then
    for d in example.com www.example.com; do
      cat "$files/$d.key" "$files/$d.fullchain.crt" >"$files/$d.pem"
    done
    # The list a crt-list setting names, at the path the setting gives.
    crt_list=$(with_home "$(marked "$doc" haproxy-crt-list)")
    grep -qxF "$files/www.example.com.pem" <<<"$crt_list" ||
      fail "$doc.md: the HAProxy crt-list does not list each domain's .pem"
    printf '%s\n' "$crt_list" >"$home/ssl/haproxy-crt-list"
    for block in "$scratch/blocks/$doc"/*.haproxy; do
      with_home "$(cat "$block")" >"$scratch/haproxy.cfg"
      said=$(haproxy -c -f "$scratch/haproxy.cfg" 2>&1)
      { [ $? -eq 0 ] && ! grep -qE 'WARNING|ALERT' <<<"$said"; } ||
        fail "$(cat "${block%.haproxy}.where"): haproxy -c: $said"
    done
  fi

  # The renewal by hand, in a directory of its own.
  rm -rf "$home/ssl" "$panel_state"
  script=$home/bin/renew-example.com
  with_home "$(marked "$doc" renewal-script)" >"$script"
  chmod 0755 "$script"
  start_app
  run_as_cron "$script"
  expect_silent "$doc.md: renewal script, first run"
  [ "$status" -eq 0 ] || fail "$doc.md: renewal script, first run: status $status"
  expect_reloads "$doc.md: renewal script, first run" 1
  expect_fullchain "$doc.md: renewal script, first run" example.com yes
  stop_app
  run_as_cron "$script"
  expect_silent "$doc.md: renewal script, nothing changed"
  touch "$panel_down"
  run_as_cron "$script"
  expect_mail "$doc.md: renewal script, panel fails" "sslpull: status 1" "Erro retornado exit status 3"
  [ "$status" -eq 1 ] || fail "$doc.md: renewal script, panel fails: status $status, not 1"
  rm -f "$panel_down"
  # Renewed while the service is down: the reload fails and mails, and the
  # next run, with nothing changed, reloads once, then no more.
  rm -rf "$panel_state"
  run_as_cron "$script"
  [ "$status" -eq 1 ] || fail "$doc.md: renewal script, reload fails: status $status, not 1"
  expect_mail "$doc.md: renewal script, reload fails" "recarregar: "
  start_app
  run_as_cron "$script"
  expect_silent "$doc.md: renewal script, the owed reload"
  [ "$status" -eq 0 ] || fail "$doc.md: renewal script, the owed reload: status $status"
  expect_reloads "$doc.md: renewal script, the owed reload" 1
  run_as_cron "$script"
  expect_silent "$doc.md: renewal script, after the owed reload"
  expect_reloads "$doc.md: renewal script, after the owed reload" 1
  stop_app
  # An answer without a chain, into a directory without an old bundle: the
  # full chain is the certificate alone.
  rm -rf "$home/ssl" "$panel_state"
  touch "$no_chain"
  start_app
  run_as_cron "$script"
  expect_silent "$doc.md: renewal script, no chain"
  expect_reloads "$doc.md: renewal script, no chain" 1
  [ ! -e "$files/example.com.ca-bundle" ] || fail "$doc.md: renewal script, no chain: a bundle was written"
  expect_fullchain "$doc.md: renewal script, no chain" example.com no
  stop_app
  rm -f "$no_chain"
done
command -v haproxy >/dev/null 2>&1 || echo "note: haproxy is not installed: its settings were not checked"

[ "$failed" -eq 0 ] && echo "the documents' commands work as written"
exit "$failed"
