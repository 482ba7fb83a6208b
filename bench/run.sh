#!/usr/bin/env bash
# Runs every benchmark of the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
for benchmark in build/release/bench/*_benchmark; do
  echo "== $(basename "$benchmark")"
  "$benchmark" --benchmark_min_time=0.2
done
