#!/usr/bin/env bash
# The program's cost in time, memory and size, measured against the stand-in
# panel (tests/fake_uapi.cc), and the reply decoder's speed.
#
#   bench/run_bench.sh        builds what it runs with the preset bench (the
#                             default preset's tree, build-default/)
#
# Answers: made with openssl as the benchmark starts, in the panel's layout
# (bench/make_reply.cc), for the domain the runs ask for, so that the check
# passes them without a warning (the script makes sure): an ECDSA P-256
# certificate and an RSA 2048 one, each with its key (SEC1 and PKCS#1) and
# signed by a throwaway CA of its kind, whose certificate is the chain. Of
# each kind there are two, and the runs take them in turn (launch
# --alternate), so that every run renews: each file's bytes are new, and the
# program cannot leave one as it stands.
#
# Time: for each kind of answer, the median wall time of a complete run of
# the program (two panel queries, the check, the files written, the report)
# against a stand-in that answers at once, beside the median wall time of the
# physical limit (bench/limit.cc): a program linked the same way that does
# only what every run must do, the directory, the two starts of the same
# stand-in with both pipes drained, the certificate and the key read by the
# same mbed TLS and the key checked to be the certificate's, each file
# replaced with its fsyncs, one line printed. What the first costs beyond the
# second is the program's own cost: decoding both answers, reading the chain,
# the library's verification (names and issuer), the lock, reading the old
# files. Both are started alike by bench/launch.cc, in the same rounds.
#
# Start-up: the program alone, ending at once, beside the same program linked
# dynamically (the copy the memcheck test runs), so that the static link shows
# what it saves.
#
# Size: the shipped program (build-default/sslpull) stripped with strip -o,
# and mbed TLS's part of it: the bytes of the sections (code, read-only data,
# data, unwind tables) that its archive members put in, as the linker's map of
# the same link tells (bench/CMakeLists.txt links it once more with the map
# beside it; the script checks that the two strip to the same bytes). Without
# mbed TLS is the difference: no second program is built, so what the C
# library's members pulled in only by mbed TLS weigh, and the check's own
# code, stay in both figures.
#
# Decoding: the reply decoder against a bare libyaml event loop, on a reply
# of 8 KiB and one of 32 MiB (bench/decode_bench.cc).
#
# Reply size: the program takes a reply of at most 1 MiB (kMaxReplyBytes,
# certificate_query.h) and refuses a longer one before decoding it; the
# figure printed beside it is how many of the real-sized answers above the
# limit holds.
#
# Memory: the peak resident memory of a complete run whose answer (the ECDSA
# one) carries just under 1 MiB in statusmsg, a field the record skips: the
# largest answer taken, a field that is skipped still read whole and parsed.
# Beside it, with their wall times, answers past the limit, each refused
# before it is decoded, whatever its shape: 64 MiB in statusmsg, 300 flow
# sequences nested 9000 deep, 5 MB of sequences nested just under the bound,
# 3 million small keys the record skips (47 MB), 64 MiB in the key's own
# field, 5 MB of one field the record reads, repeated, and 5 MB of that key
# without values in a flow mapping, the densest shape. What the decoder
# itself costs on such shapes is decode_bench's (above). A run asks for two
# replies, and the second comes while the first's fields are held.
#
# REPS (default 1000) sets the number of timed runs of each kind; MEM_REPS
# (default 5) the number of large runs.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${REPS:-1000}
mem_reps=${MEM_REPS:-5}

build=$PWD/build-default
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
# Configuring leaves the benchmarks out where Google Benchmark is missing.
if ! grep -q 'bench/decode_bench' "$build/build.ninja"; then
  echo "run_bench.sh: build-default/ has no benchmarks: Google Benchmark was not found when it" \
    "was configured; install libbenchmark-dev and run cmake --preset default again" >&2
  exit 1
fi
cmake --build --preset bench >/dev/null
cmake --build "$build" --target sslpull sslpull_mapped >/dev/null
launch=$build/bench/launch
limit=$build/bench/limit
make_reply=$build/bench/make_reply
program=$build/tests/sslpull_under_test
dynamic=$build/tests/sslpull_memcheck
fake=$build/tests/fake_uapi

work=$(mktemp -d "${TMPDIR:-/tmp}/sslpull-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# The program under measurement runs ./uapi: the stand-in, recording nothing.
ln -s "$fake" uapi
domain=exemplo.com.br

# A CA of KIND (ec or rsa) and two certificates it signed for the domain,
# each with its key: KIND-1.yaml and KIND-2.yaml, the answers.
make_answers() {  # KIND
  local kind=$1 new_key
  case $kind in
    ec) new_key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256) ;;
    rsa) new_key=(-newkey rsa:2048) ;;
  esac
  openssl req -x509 "${new_key[@]}" -noenc -keyout "$kind-ca.key" -out "$kind-ca.crt" \
    -days 3650 -subj "/O=Medida/CN=CA de medida $kind" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    2>/dev/null
  printf '%s\n' "subjectAltName=DNS:$domain,DNS:www.$domain" basicConstraints=CA:FALSE \
    keyUsage=critical,digitalSignature,keyEncipherment extendedKeyUsage=serverAuth \
    >"$kind.ext"
  for n in 1 2; do
    openssl req -new "${new_key[@]}" -noenc -keyout "$kind-$n.pkcs8" -out "$kind-$n.csr" \
      -subj "/CN=$domain" 2>/dev/null
    openssl pkey -in "$kind-$n.pkcs8" -traditional -out "$kind-$n.key"
    openssl x509 -req -in "$kind-$n.csr" -CA "$kind-ca.crt" -CAkey "$kind-ca.key" \
      -set_serial "$n$RANDOM" -days 90 -extfile "$kind.ext" -out "$kind-$n.crt" 2>/dev/null
    "$make_reply" "$domain" "$kind-$n.crt" "$kind-$n.key" "$kind-ca.crt" >"$kind-$n.yaml"
  done
}
answers=(ec rsa)
declare -A answer_title=([ec]="ECDSA P-256 answer" [rsa]="RSA 2048 answer")
for kind in "${answers[@]}"; do make_answers "$kind"; done

# Median and the 10th and 90th percentiles of the rep_us lines of a file.
summary() {
  grep '^rep_us ' "$1" | awk '{print $2}' | sort -n |
    awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)], a[int(NR * 0.1) + 1], a[int(NR * 0.9)]}'
}

# The limit replaces the files the program writes: the .crt and the .key, and
# the CA bundle once the program writes one from an answer that carries it.
# A first run of the program with each answer shows which, and that it
# passes the check without a warning.
for kind in "${answers[@]}"; do
  for n in 1 2; do
    if ! FAKE_UAPI_REPLY=$work/$kind-$n.yaml "$program" -domain "$domain" -path check >check.txt ||
      grep -q '^Aviso' check.txt; then
      echo "the $kind-$n answer does not make a clean run:" >&2
      cat check.txt >&2
      exit 1
    fi
  done
done
limit_args=()
[ -e "check/$domain.ca-bundle" ] && limit_args+=(--cab)
files=$(find check -maxdepth 1 -type f -name "$domain.*" | wc -l)
rm -rf check

kinds=(program-ec limit-ec program-rsa limit-rsa alone dynamic)
declare -A title=(
  [program]="complete program run (two panel queries)"
  [limit]="the limit: what every run must do"
  [alone]="program alone, ending at once (no -domain)"
  [dynamic]="  the same, linked dynamically"
)
run() {  # KIND REPS
  local answer=${1#*-}
  local alternate=(--alternate FAKE_UAPI_REPLY "$work/$answer-1.yaml" "$work/$answer-2.yaml")
  case $1 in
    program-*) "$launch" "${alternate[@]}" "$2" 1 "$program" -domain "$domain" -path "out-$1" ;;
    limit-*) "$launch" "${alternate[@]}" "$2" 1 "$limit" "${limit_args[@]}" "out-$1" "$domain" \
               ./uapi SSL fetch_best_for_domain "domain=$domain" ;;
    alone) "$launch" --status 1 "$2" 1 "$program" ;;
    dynamic) "$launch" --status 1 "$2" 1 "$dynamic" ;;
  esac
}

# Warm the caches, then take the kinds in turn, round after round, so that
# any drift of the machine falls on all of them alike. Every kind writes into
# a directory of its own, made by its first run; an even number of runs per
# round makes each round start with the answer the last one did not end with.
rounds=10
per_round=$(((reps + rounds - 1) / rounds))
per_round=$((per_round + per_round % 2))
for kind in "${kinds[@]}"; do run "$kind" 20 >/dev/null; done
for _ in $(seq "$rounds"); do
  for kind in "${kinds[@]}"; do run "$kind" "$per_round" >>"$kind.txt"; done
done

row() {  # TITLE FILE: prints the row, sets med
  local p10 p90
  read -r med p10 p90 < <(summary "$2")
  printf '  %-48s %8d %8d %8d\n' "$1" "$med" "$p10" "$p90"
}
echo "Time, $((per_round * rounds)) runs of each, microseconds ($files files written per run," \
  "each run a renewal; on $(stat -f -c %T .))"
printf '  %-48s %8s %8s %8s\n' "" median p10 p90
for answer in "${answers[@]}"; do
  echo "  ${answer_title[$answer]} ($(stat -c %s "$answer-1.yaml") bytes)"
  row "  ${title[program]}" "program-$answer.txt"
  program_med=$med
  row "  ${title[limit]}" "limit-$answer.txt"
  awk -v program="$program_med" -v limit="$med" 'BEGIN {
    own = program - limit; ratio = program / limit
    printf "    %-46s %8d   %.2f times the limit: %s\n", "the program'"'"'s own cost beyond the limit", \
      own, ratio, (own <= 600 && ratio <= 1.2) ? "met" : "NOT met"
  }'
done
printf '  %-48s (goal: own cost at most 600 µs and at most 1.2 times the limit)\n' ""
for answer in "${answers[@]}"; do
  awk -v title="${answer_title[$answer]}" -v size="$(stat -c %s "$answer-1.yaml")" 'BEGIN {
    printf "  reply limit: 1 MiB, %d times the %s (%d bytes)\n", 1048576 / size, title, size
  }'
done
row "${title[alone]}" alone.txt
row "${title[dynamic]}" dynamic.txt

# The size rows. The map's input sections: a line " .NAME ADDRESS SIZE FILE",
# or " .NAME" alone with the rest on the next line; only those after the
# memory map's heading are in the program (the discarded ones come before).
strip -o shipped "$build/sslpull"
strip -o mapped "$build/bench/sslpull_mapped"
if ! cmp -s shipped mapped; then
  echo "the program linked with its map is not the shipped one" >&2
  exit 1
fi
read -r mbed_bytes mbed_members < <(awk '
  function hex(s, i, v) {
    s = tolower(substr(s, 3))
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  function add(name, size, file) {
    if (file !~ /\/libmbed(x509|crypto)\.a\(/) return
    if (name !~ /^\.(text|rodata|data|eh_frame|gcc_except_table|init_array|fini_array|tdata)/) return
    bytes += hex(size)
    members[file] = 1
  }
  /^Linker script and memory map/ { on = 1; next }
  !on { next }
  /^ \.[^ ]+$/ { pending = $1; next }
  /^ \./ && NF >= 4 && $2 ~ /^0x/ && $3 ~ /^0x/ { add($1, $3, $4); pending = ""; next }
  pending != "" && NF >= 3 && $1 ~ /^0x/ && $2 ~ /^0x/ { add(pending, $2, $3) }
  { pending = "" }
  END { n = 0; for (m in members) n++; print bytes + 0, n }
' "$build/bench/sslpull_mapped.map")
shipped_bytes=$(stat -c %s shipped)
echo
echo "Size of the stripped program (strip -o of build-default/sslpull), bytes"
printf '  %-48s %8d\n' "the program" "$shipped_bytes"
printf '  %-48s %8d  (%d archive members, per the link map)\n' "  mbed TLS's part" "$mbed_bytes" \
  "$mbed_members"
printf '  %-48s %8d\n' "the program without mbed TLS" "$((shipped_bytes - mbed_bytes))"

echo
echo "Decoding, the reply decoder against a bare libyaml event loop"
"$build/bench/decode_bench" --benchmark_filter='BM_DecodeReply|BM_BareEventLoop' >decode.txt 2>&1
grep '^reply of ' decode.txt | sed 's/^/  /'

# Memory (and, for the hostile answers, time): each answer served to
# MEM_REPS complete runs, the median of their peaks and of their wall times.
memory_row() {  # TITLE FILE STATUS
  local peaks=() times=() result status=$3
  for _ in $(seq "$mem_reps"); do
    result=$(FAKE_UAPI_REPLY=$work/$2 "$launch" --status "$status" 1 1 "$program" \
      -domain "$domain" -path out-memory)
    peaks+=("$(awk '/^maxrss_kib/ {print $2}' <<<"$result")")
    times+=("$(awk '/^rep_us/ {print $2}' <<<"$result")")
  done
  local median='{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
  local peak_kib time_us
  peak_kib=$(printf '%s\n' "${peaks[@]}" | sort -n | awk "$median")
  time_us=$(printf '%s\n' "${times[@]}" | sort -n | awk "$median")
  awk -v title="$1" -v reply="$(stat -c %s "$2")" -v peak="$peak_kib" -v us="$time_us" 'BEGIN {
    printf "  %-44s %8.1f MiB %9.1f MiB %6.2f %14.3f s\n", title, reply / 1048576, peak / 1024,
      peak * 1024 / reply, us / 1e6
  }'
}
"$make_reply" --ignored $((900 << 10)) "$domain" ec-1.crt ec-1.key ec-ca.crt >largest.yaml
"$make_reply" --ignored $((64 << 20)) "$domain" ec-1.crt ec-1.key ec-ca.crt >large.yaml
# The same 64 MiB after the key, in its field: refused by the check (status 1)
# once both answers are in.
"$make_reply" --key-after $((64 << 20)) "$domain" ec-1.crt ec-1.key ec-ca.crt >large-key.yaml
# 300 flow sequences nested 9000 deep before the answer: refused for its
# nesting (status 1), after reading little of it.
"$make_reply" --nested 300 9000 "$domain" ec-1.crt ec-1.key ec-ca.crt >nested.yaml
# Sequences nested just under the bound, side by side, 5 MB of them: the
# dearest nesting that is read through.
"$make_reply" --nested 80000 30 "$domain" ec-1.crt ec-1.key ec-ca.crt >under.yaml
# 3 million small keys the record skips in result.data: none is kept.
"$make_reply" --many-keys 3000000 "$domain" ec-1.crt ec-1.key ec-ca.crt >keys.yaml
# 500,000 repetitions of a field the record reads (5 MB): every one is kept
# in the tree, the dearest shape per byte.
"$make_reply" --many-ips 500000 "$domain" ec-1.crt ec-1.key ec-ca.crt >ips.yaml
# The same field holding a flow mapping of 1.6 million keys without values
# (5 MB), three bytes for two nodes: the dearest shape there is (refused
# once decoded, the field being no text). reply_decoder.h states the
# decoder's contract from these two rows.
"$make_reply" --flow-ips 1600000 "$domain" ec-1.crt ec-1.key ec-ca.crt >flow-ips.yaml
echo
echo "Memory and time of a complete run, median of $mem_reps runs (an ECDSA answer, with more" \
  "in fields the record skips)"
printf '  %-44s %12s %13s %6s %16s\n' "" reply "peak resident" times "run (2 replies)"
memory_row "just under 1 MiB in statusmsg" largest.yaml 0
echo "  past the 1 MiB limit, refused before decoding:"
memory_row "  64 MiB in statusmsg" large.yaml 1
memory_row "  64 MiB after the key, in its field" large-key.yaml 1
memory_row "  300 sequences nested 9000 deep" nested.yaml 1
memory_row "  80,000 sequences nested 30 deep" under.yaml 1
memory_row "  3 million small keys" keys.yaml 1
memory_row "  500,000 repetitions of the ip field" ips.yaml 1
memory_row "  1.6 million keys in a flow mapping" flow-ips.yaml 1
printf '  %-44s (goal: the base of a run, about 2.5 MiB, plus under 3 times the reply taken; a reply\n' ""
printf '  %-44s past the limit costs no more than a run, and is refused in under a second)\n' ""
