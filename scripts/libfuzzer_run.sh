#!/usr/bin/env bash
# Runs every fuzz target under libFuzzer (the build of QUENDAL_LIBFUZZER),
# JOBS at a time, each for SECONDS: its seeds and dictionary are written
# by the program itself, its corpus grows under OUT/corpus/<target>, its
# findings land in OUT/findings as <target>-crash-..., and its log in
# OUT/logs/<target>.log. Ends with one line per target (executions,
# corpus size, findings, notes) and fails when any target found something.
#
#   scripts/libfuzzer_run.sh PROGRAM OUT SECONDS JOBS
set -uo pipefail
program=$1
out=$2
seconds=$3
jobs=$4
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$out/corpus" "$out/findings" "$out/logs" "$out/prepared"

targets=$(QUENDAL_FUZZ_TARGET=list "$program" 2>&1 | sed -n 's/^  //p')
[ -n "$targets" ] || { echo "libfuzzer_run: $program lists no targets" >&2; exit 2; }

run_one() {
  local t=$1
  local prepared="$out/prepared/$t"
  rm -rf "$prepared"
  QUENDAL_FUZZ_TARGET=$t QUENDAL_FUZZ_PREPARE="$prepared" "$program" >/dev/null 2>&1 || true
  mkdir -p "$out/corpus/$t" "$root/tests/fuzz/regressions/$t"
  local dict=()
  [ -s "$prepared/dict" ] && dict=(-dict="$prepared/dict")
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  QUENDAL_FUZZ_TARGET=$t "$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -max_len=262144 -close_fd_mask=2 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="$out/findings/$t-" \
    "$out/corpus/$t" "$prepared/seeds" "$root/tests/fuzz/regressions/$t" >"$out/logs/$t.log" 2>&1
  echo "$t exit $?" >>"$out/logs/$t.log"
}
export -f run_one
export program out seconds root
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'

status=0
printf '%-16s %12s %8s %8s  %s\n' target executions corpus findings notes
for t in $targets; do
  log="$out/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(ls "$out/corpus/$t" | wc -l)
  findings=$(ls "$out/findings" | grep -c "^$t-" || true)
  notes=$(grep -c "silent difference" "$log" || true)
  [ "$findings" -gt 0 ] && status=1
  printf '%-16s %12s %8s %8s  %s\n' "$t" "${execs:-?}" "$corpus" "$findings" "$notes"
done
exit $status
