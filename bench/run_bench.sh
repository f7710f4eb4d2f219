#!/usr/bin/env bash
# The program's cost in time and memory, measured against the stand-in panel
# (tests/fake_uapi.cc), and the reply decoder's speed.
#
#   bench/run_bench.sh        builds what it runs with the preset bench (the
#                             default preset's tree, build-default/)
#
# Time: the median wall time of a complete run of the program (two panel
# queries, the files written, the report) against a stand-in that answers at
# once with a realistic reply, beside the median wall time of the physical
# limit (bench/limit.cc): a program linked the same way that does only what
# every run must do, the directory, the two starts of the same stand-in with
# both pipes drained, each file replaced with its fsyncs, one line printed.
# What the first costs beyond the second is the program's own cost. Both are
# started alike by bench/launch.cc, in the same rounds.
#
# Start-up: the program alone, ending at once, beside the same program linked
# dynamically (the copy the memcheck test runs), so that the static link shows
# what it saves.
#
# Decoding: the reply decoder against a bare libyaml event loop, on a reply
# of 8 KiB and one of 32 MiB (bench/decode_bench.cc).
#
# Memory: the peak resident memory of a complete run whose reply carries a
# 64 MiB certificate, beside the reply's size.
#
# REPS (default 1000) sets the number of timed runs of each kind; MEM_REPS
# (default 5) the number of large runs.
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${REPS:-1000}
mem_reps=${MEM_REPS:-5}

build=$PWD/build-default
[ -f "$build/CMakeCache.txt" ] || cmake --preset default >/dev/null
cmake --build --preset bench >/dev/null
launch=$build/bench/launch
limit=$build/bench/limit
program=$build/tests/sslpull_under_test
dynamic=$build/tests/sslpull_memcheck
fake=$build/tests/fake_uapi

work=$(mktemp -d "${TMPDIR:-/tmp}/sslpull-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# The program under measurement runs ./uapi: the stand-in, recording nothing.
ln -s "$fake" uapi

# Replies in the panel's shape, from the same source as the tests' and the
# decode benchmark's (tests/sample_reply.h); they carry a CA bundle.
make_reply=$build/bench/make_reply

# Median and the 10th and 90th percentiles of the rep_us lines of a file.
summary() {
  grep '^rep_us ' "$1" | awk '{print $2}' | sort -n |
    awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)], a[int(NR * 0.1) + 1], a[int(NR * 0.9)]}'
}

"$make_reply" 8221 >reply.yaml
export FAKE_UAPI_REPLY=$work/reply.yaml
domain=exemplo.com.br

# The limit replaces the files the program writes: the .crt and the .key,
# and the CA bundle once the program writes one from an answer that carries
# it. A first run of the program shows which.
"$launch" 1 1 "$program" -domain "$domain" -path out >/dev/null
limit_args=()
[ -e "out/$domain.ca-bundle" ] && limit_args+=(--cab)
files=$(find out -maxdepth 1 -type f -name "$domain.*" | wc -l)
rm -rf out

kinds=(program limit alone dynamic)
declare -A title=(
  [program]="complete program run (two panel queries)"
  [limit]="the limit: what every run must do"
  [alone]="program alone, ending at once (no -domain)"
  [dynamic]="  the same, linked dynamically"
)
run() {  # KIND REPS
  case $1 in
    program) "$launch" "$2" 1 "$program" -domain "$domain" -path out ;;
    limit) "$launch" "$2" 1 "$limit" "${limit_args[@]}" out "$domain" ./uapi SSL \
             fetch_best_for_domain "domain=$domain" ;;
    alone) "$launch" --status 1 "$2" 1 "$program" ;;
    dynamic) "$launch" --status 1 "$2" 1 "$dynamic" ;;
  esac
}

# Warm the caches, then take the kinds in turn, round after round, so that
# any drift of the machine falls on all of them alike. Every run writes into
# out/, made by the first.
rounds=10
per_round=$(((reps + rounds - 1) / rounds))
for kind in "${kinds[@]}"; do run "$kind" 20 >/dev/null; done
for _ in $(seq "$rounds"); do
  for kind in "${kinds[@]}"; do run "$kind" "$per_round" >>"$kind.txt"; done
done

echo "Time, $((per_round * rounds)) runs of each, microseconds (reply of $(stat -c %s reply.yaml)" \
  "bytes; $files files written per run, on $(stat -f -c %T .))"
printf '  %-46s %8s %8s %8s\n' "" median p10 p90
declare -A median
for kind in "${kinds[@]}"; do
  read -r med p10 p90 < <(summary "$kind.txt")
  median[$kind]=$med
  printf '  %-46s %8d %8d %8d\n' "${title[$kind]}" "$med" "$p10" "$p90"
done
echo
awk -v program="${median[program]}" -v limit="${median[limit]}" 'BEGIN {
  printf "  %-46s %8d   %.2f times the limit\n", "the program'"'"'s own cost beyond the limit", \
    program - limit, program / limit
  printf "  %-46s (goal: at most 600 µs and 1.2 times the limit)\n", ""
}'

echo
echo "Decoding, the reply decoder against a bare libyaml event loop"
"$build/bench/decode_bench" --benchmark_filter='BM_DecodeReply|BM_BareEventLoop' >decode.txt 2>&1
grep '^reply of ' decode.txt | sed 's/^/  /'

# A certificate of 64 MiB of base64 (a reply of 71 MiB, as 48 MiB of key
# material would make).
"$make_reply" $((71 << 20)) >reply.yaml
reply_bytes=$(stat -c %s reply.yaml)
peaks=()
for _ in $(seq "$mem_reps"); do
  peaks+=("$("$launch" 1 1 "$program" -domain exemplo.com.br -path out | awk '/^maxrss_kib/ {print $2}')")
done
peak_kib=$(printf '%s\n' "${peaks[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
echo
echo "Memory, median of $mem_reps runs, certificate of 64 MiB"
awk -v reply="$reply_bytes" -v peak="$peak_kib" 'BEGIN {
  printf "  reply            %8.1f MiB\n", reply / 1048576
  printf "  peak resident    %8.1f MiB  (%.2f times the reply; goal: under 3)\n", peak / 1024, peak * 1024 / reply
}'
