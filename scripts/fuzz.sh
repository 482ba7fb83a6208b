#!/usr/bin/env bash
# Runs every fuzz harness of a fuzz build for a bounded time and prints, per harness, executions,
# executions per second, coverage (cov and ft of libFuzzer's last status line), corpus size and
# findings.
#
#   scripts/fuzz.sh <fuzz build directory> <seconds per harness>
#
# FUZZ_JOBS harnesses run at once (default 3, at most the number of processors); FUZZ_HARNESSES
# names a subset (space-separated). Each harness starts from corpus/<name> (where it keeps what it
# finds new) and seeds/<name>; crashes, leaks, timeouts and broken properties land in
# artifacts/<name>/ and the log in logs/<name>.log, all inside the build directory. The exit
# status is 1 when any harness found something.
set -euo pipefail

if [ "$#" -ne 2 ]; then
  echo "usage: scripts/fuzz.sh <fuzz build directory> <seconds per harness>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
jobs=${FUZZ_JOBS:-3}
processors=$(nproc)
if [ "$jobs" -gt "$processors" ]; then
  jobs=$processors
fi

# The harnesses of readers that take files write every input into a scratch directory under
# TMPDIR. On a disk-backed file system each input then waits on the disk, ten times slower than
# on memory: unless told otherwise, they write to /dev/shm when it is there.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

harnesses=()
if [ -n "${FUZZ_HARNESSES:-}" ]; then
  read -r -a harnesses <<<"$FUZZ_HARNESSES"
else
  for binary in "$build"/fuzzers/*_fuzz; do
    name=$(basename "$binary")
    harnesses+=("${name%_fuzz}")
  done
fi
if [ "${#harnesses[@]}" -eq 0 ]; then
  echo "scripts/fuzz.sh: no harness in $build/fuzzers (build the fuzz preset first)" >&2
  exit 2
fi

run_harness() {
  local name=$1
  local artifacts="$build/artifacts/$name"
  mkdir -p "$build/corpus/$name" "$build/seeds/$name" "$artifacts" "$build/logs"
  touch "$build/logs/$name.start"
  local status=0
  # -timeout: one input may take this long before it counts as a hang (a slow shared machine
  # included); -rss_limit_mb: a reader that allocates more than this for one input is a finding.
  "$build/fuzzers/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -timeout=25 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" \
    "$build/corpus/$name" "$build/seeds/$name" >"$build/logs/$name.log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$name.status"
}

for name in "${harnesses[@]}"; do
  rm -f "$build/logs/$name.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
    wait -n || true
  done
  echo "fuzzing $name for ${seconds}s"
  run_harness "$name" &
done
wait

found=0
failed=()
total=0
printf '\n%-40s %12s %9s %6s %7s %7s  %s\n' harness executions exec/s cov ft corpus findings
for name in "${harnesses[@]}"; do
  log="$build/logs/$name.log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  status_line=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  coverage=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status_line")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status_line")
  corpus=$(find "$build/corpus/$name" -type f | wc -l)
  status=$(cat "$build/logs/$name.status")
  new_artifacts=$(find "$build/artifacts/$name" -type f -newer "$build/logs/$name.start" |
    sed "s|^$build/||")
  verdict="none"
  if [ "$status" -ne 0 ] || [ -n "$new_artifacts" ]; then
    verdict="exit $status: logs/$name.log $(echo $new_artifacts)"
    found=1
    failed+=("$name")
  fi
  printf '%-40s %12s %9s %6s %7s %7s  %s\n' "$name" "${executions:--}" "${speed:--}" \
    "${coverage:--}" "${features:--}" "$corpus" "$verdict"
  total=$((total + ${executions:-0}))
done
echo "executions in all: $total"
# CI keeps no build directory: the end of each failing log carries the report and the input.
for name in "${failed[@]}"; do
  echo
  echo "== $name: end of logs/$name.log"
  tail -n 60 "$build/logs/$name.log"
done
exit "$found"
