#!/usr/bin/env bash
# Export benchmark: inspects and restores the current snapshot of two test-kit packages and sets
# their wall times and peak memory beside one `openssl dgst -sha256` pass over the same payload
# files (the single-core SHA-256 the program itself uses), one Argon2id key derivation, a dd write
# of the same size, and `restic restore` of the same media:
#
# - "large": about 1 GiB of photos of 100 KiB to 8 MiB and four videos in 16 MiB chunks;
# - "small": 20,000 photos of 50 to 500 KiB (about 5.2 GiB), where the cost per file dominates.
#
# The program examines payload files and restores resources on one worker per processor it may
# run on (at most 8). Inspect and export are timed on all of them and, under taskset, on one.
# Goals, for the large package: export within 5 times one hashing pass and no slower than restic;
# inspect within 0.6 times one hashing pass plus one Argon2id; peak memory under 256 MiB (bounded
# by the workers' payload parts, not by the package). With BENCH_BASELINE_TOOL naming another
# build of vorlaken-recovery (for example one from before the workers existed), its inspect and
# export are timed on one processor as well, and one worker should stay within 5% of it.
#
# Every timed step runs BENCH_RUNS times (default 3); the summary gives the median wall time and
# the largest peak resident set. A missed goal is reported, not an error; the script fails only
# when a step fails. The figures mean something only on an otherwise quiet machine: the load
# average is printed before and after.
#
# Run after `make release` (or through `make bench-export`). Every work file lives under
# build/bench-export (about 25 GiB at the peak: each package, its export, the restic repository
# and its restore); a package is written once and kept while its description is unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=$PWD/build/release/src/VorlakenRecoveryCLI/vorlaken-recovery
writer=$PWD/build/release/tests/testkit/make-test-package
baseline=${BENCH_BASELINE_TOOL:-}
runs=${BENCH_RUNS:-3}
work=$PWD/build/bench-export
python=/usr/bin/python3
# Any phrase the creation policy accepts; the packages are throwaway test fixtures.
passphrase='quarry meadow signal copper willow ember'

for program in "$tool" "$writer" ${baseline:+"$baseline"}; do
  if [[ ! -x $program ]]; then
    echo "export_benchmark: $program is missing; run make release first" >&2
    exit 1
  fi
done
mkdir -p "$work"
# Left by the script's earlier layout, which kept its one package at the top of the directory.
rm -rf "$work/benchmark.vorlaken" "$work/restored" "$work/restic-repository" \
  "$work/restic-restored" "$work/restic-cache"

# One processor this script may run on, for the one-worker figures, and the number of workers the
# program starts when it may use them all.
oneProcessor=$("$python" -c 'import os; print(min(os.sched_getaffinity(0)))')
allWorkers=$("$python" -c 'import os; print(min(8, len(os.sched_getaffinity(0))))')

echo "== Load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# restic is installed here, only for this script, and never by scripts/install-deps.sh.
if ! command -v restic > /dev/null; then
  echo "== Installing restic (Debian package) for the reference figure"
  if [[ $(id -u) -eq 0 ]] &&
    { DEBIAN_FRONTEND=noninteractive apt-get install -y restic > "$work/apt.log" 2>&1 ||
      { apt-get update >> "$work/apt.log" 2>&1 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y restic >> "$work/apt.log" 2>&1; }; }; then
    :
  else
    echo "== restic is missing and cannot be installed (needs root and apt); skipping its figure"
  fi
fi

# Bytes in the regular files under the given paths (du would add the directories' own sizes).
fileBytes() {
  find "$@" -type f -printf '%s\n' | awk '{ total += $1 } END { printf "%.0f\n", total }'
}

# Fields of /usr/bin/time -v: the wall clock as [h:]m:s, and the peak resident set in KiB.
wallSeconds() {
  "$python" - "$1" <<'EOF'
import sys
for line in open(sys.argv[1]):
    if "Elapsed (wall clock) time" in line:
        seconds = 0.0
        for part in line.rsplit(" ", 1)[1].strip().split(":"):
            seconds = seconds * 60 + float(part)
        print(f"{seconds:.2f}")
EOF
}
peakKibibytes() {
  sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$1"
}

# The credential, one line, for every run of the program; and one it does not open.
printf '%s\n' "$passphrase" > "$work/credential"
printf '%s\n' "not the $passphrase" > "$work/wrong-credential"

# timed <figure> <command...>: runs the command BENCH_RUNS times after a sync each, with the file
# $input (/dev/null when unset) as its standard input and its standard output in <figure>.out,
# and appends "<figure> <wall seconds> <peak KiB>" per run to the package's figures file. A
# function beforeEach, when defined, prepares every run. With $mayFail set, a failing run counts.
timed() {
  local figure=$1
  shift
  local run
  for ((run = 1; run <= runs; run++)); do
    if declare -F beforeEach > /dev/null; then
      beforeEach
    fi
    sync
    if ! /usr/bin/time -v -o "$dir/$figure.time" "$@" < "${input:-/dev/null}" \
      > "$dir/$figure.out" 2> "$dir/$figure.err" && [[ -z ${mayFail:-} ]]; then
      echo "export_benchmark: $figure failed: $(cat "$dir/$figure.err")" >&2
      exit 1
    fi
    echo "$figure $(wallSeconds "$dir/$figure.time") $(peakKibibytes "$dir/$figure.time")" \
      >> "$dir/figures.txt"
  done
}

# describe <large|small>: the package's description. A fixed seed keeps the sizes, and so the
# packages, the same from run to run.
describe() {
  "$python" - "$1" "$passphrase" <<'EOF'
import json
import random
import sys

KiB, MiB, GiB = 1024, 1024 * 1024, 1024 * 1024 * 1024
name, passphrase = sys.argv[1:3]

if name == "large":
    # Four videos of 50 to 200 MiB, each in 16 MiB chunks (the largest chunk the format allows),
    # and photos of 100 KiB to 8 MiB filling the rest up to 1 GiB, in a shuffled order.
    generator = random.Random(20240611)
    sizes = [("video", generator.randint(50 * MiB, 200 * MiB)) for _ in range(4)]
    total = sum(size for _, size in sizes)
    while total < GiB:
        # The last photo is cut so the media end at 1 GiB, unless that would leave it under
        # 100 KiB.
        size = min(generator.randint(100 * KiB, 8 * MiB), max(GiB - total, 100 * KiB))
        sizes.append(("photo", size))
        total += size
    generator.shuffle(sizes)
    seed, digits = "export-benchmark-1", 4
else:
    # Twenty thousand photos of 50 to 500 KiB, packed by the test kit as a backup packs them.
    generator = random.Random(20241213)
    sizes = [("photo", generator.randint(50 * KiB, 500 * KiB)) for _ in range(20000)]
    seed, digits = "export-benchmark-small-photos", 5

items = []
for number, (kind, size) in enumerate(sizes, start=1):
    extension = "MOV" if kind == "video" else "JPG"
    filename = f"IMG_{number:0{digits}d}.{extension}"
    resource = {"id": filename, "size": size}
    if kind == "video":
        resource.update({"storage": "chunks", "chunkSize": 16 * MiB,
                         "pixelWidth": 3840, "pixelHeight": 2160})
    else:
        resource.update({"pixelWidth": 4032, "pixelHeight": 3024})
    items.append({"id": filename, "kind": kind, "originalFilename": filename,
                  "resources": [resource]})

description = {
    "seed": seed,
    "passphrase": passphrase,
    "createdAt": 1717236000000,
    "items": items,
    "snapshots": [{"id": "current"}],
}
json.dump(description, sys.stdout, indent=1, sort_keys=True)
print()
EOF
}

# benchmarkPackage <large|small>: writes (or reuses) the package and times every step on it into
# $work/<name>/figures.txt.
benchmarkPackage() {
  local name=$1
  dir=$work/$name
  local package=$dir/benchmark.vorlaken
  mkdir -p "$dir"
  rm -f "$dir/figures.txt"

  # The summary is written only after the package is complete, so it marks a finished package;
  # an interrupted write is redone rather than measured.
  describe "$name" > "$dir/description.next.json"
  if [[ -f $dir/summary.json && -d $package ]] &&
    cmp -s "$dir/description.next.json" "$dir/description.json"; then
    echo "== [$name] Reusing $package (same description)"
    rm "$dir/description.next.json"
  else
    echo "== [$name] Writing $package"
    rm -rf "$package" "$package.link-targets" "$dir/summary.json" "$dir/description.json"
    "$writer" "$dir/description.next.json" "$package" > "$dir/summary.next.json"
    mv "$dir/summary.next.json" "$dir/summary.json"
    mv "$dir/description.next.json" "$dir/description.json"
  fi

  # The payload files: every pack segment and chunk of the package.
  local payloadFiles
  mapfile -d '' payloadFiles < <(find "$package/packs" "$package/objects" -type f -print0 | sort -z)
  echo "payloadFileBytes $(fileBytes "$package/packs" "$package/objects")" > "$dir/sizes.txt"
  echo "payloadFileCount ${#payloadFiles[@]}" >> "$dir/sizes.txt"

  # Read the payload once so every timed step below starts from the page cache: the figures then
  # compare the programs' work, not whichever of them happened to meet a cold disk first.
  local restored=$dir/restored restoredByRestic=$dir/restic-restored
  rm -rf "$restored" "$restoredByRestic"
  cat "${payloadFiles[@]}" > /dev/null

  # One SHA-256 pass, and one Argon2id: an inspection with a wrong passphrase ends after opening
  # the package and deriving one key from it.
  echo "== [$name] openssl dgst -sha256 over ${#payloadFiles[@]} payload files"
  timed openssl openssl dgst -sha256 "${payloadFiles[@]}"
  echo "== [$name] Argon2id (inspect with a wrong passphrase)"
  input=$work/wrong-credential mayFail=1 \
    timed argon2id "$tool" inspect "$package" --backup-passphrase --credential-stdin
  if [[ -s $dir/argon2id.out ]]; then
    echo "export_benchmark: a wrong passphrase opened the package" >&2
    exit 1
  fi

  # Inspections and exports, on one worker (and the baseline on one processor), then on every
  # worker. The last export made, on every worker, stays for the checks below and for restic.
  local one=(taskset -c "$oneProcessor")
  local inspectArguments=(inspect "$package" --backup-passphrase --credential-stdin)
  input=$work/credential
  echo "== [$name] vorlaken-recovery inspect, 1 worker and $allWorkers"
  if [[ -n $baseline ]]; then
    timed baseline-inspect-1 "${one[@]}" "$baseline" "${inspectArguments[@]}"
  fi
  timed inspect-1 "${one[@]}" "$tool" "${inspectArguments[@]}"
  timed inspect "$tool" "${inspectArguments[@]}"
  # The current snapshot is the tip of the package's one preserved branch.
  local code
  code=$("$python" -c \
    'import json,sys; print(json.load(sys.stdin)["preservedBranches"][0]["tipSelectionCode"])' \
    < "$dir/inspect.out")

  # Each export into a fresh destination.
  beforeEach() { rm -rf "$restored"; }
  local exportArguments=(export "$package" --snapshot "$code" --destination "$restored"
    --backup-passphrase --credential-stdin)
  echo "== [$name] vorlaken-recovery export, 1 worker and $allWorkers"
  if [[ -n $baseline ]]; then
    timed baseline-export-1 "${one[@]}" "$baseline" "${exportArguments[@]}"
  fi
  timed export-1 "${one[@]}" "$tool" "${exportArguments[@]}"
  timed export "$tool" "${exportArguments[@]}"
  unset -f beforeEach
  unset input
  cat "$dir/export.out"

  # A fast export that skipped resources would be a meaningless figure: require every resource.
  local status
  status=$("$python" -c 'import json,sys; print(json.load(sys.stdin)["status"])' \
    < "$dir/export.out")
  if [[ $status != completed ]]; then
    echo "export_benchmark: the export finished with status $status" >&2
    exit 1
  fi
  local restoredBytes expectedBytes
  restoredBytes=$(fileBytes "$restored/All Items")
  expectedBytes=$("$python" -c \
    'import json,sys; print(sum(r["byteCount"] for r in json.load(sys.stdin)["resources"].values()))' \
    < "$dir/summary.json")
  if [[ $restoredBytes != "$expectedBytes" ]]; then
    echo "export_benchmark: restored $restoredBytes bytes, the package holds $expectedBytes" >&2
    exit 1
  fi
  echo "restoredBytes $restoredBytes" >> "$dir/sizes.txt"
  echo "restoredFileCount $(find "$restored/All Items" -type f | wc -l)" >> "$dir/sizes.txt"

  # What the file system alone charges for the export's output: the same bytes written by dd and
  # fsynced. The export writes and fsyncs every file, which the hashing pass does not, so this
  # part of its time is the disk's, not the program's.
  echo "== [$name] dd write and fsync of the same byte count"
  timed dd dd if=/dev/zero of="$dir/dd-output" bs=1M \
    count=$(((restoredBytes + 1048575) / 1048576)) conv=fsync status=none
  rm "$dir/dd-output"

  # restic restore of the same media, as a reference. A fresh repository each run: restic's
  # backup is not what is measured, and a stale repository would hold other media. Its password
  # and cache stay under the work directory.
  if command -v restic > /dev/null; then
    local repository=$dir/restic-repository
    rm -rf "$repository" "$dir/restic-cache"
    printf '%s\n' 'export benchmark reference' > "$dir/restic-password"
    export RESTIC_REPOSITORY=$repository RESTIC_PASSWORD_FILE=$dir/restic-password
    export RESTIC_CACHE_DIR=$dir/restic-cache
    echo "== [$name] restic init and backup of the restored All Items"
    restic init > "$dir/restic-init.log"
    restic backup --quiet "$restored/All Items" > "$dir/restic-backup.log"
    echo "== [$name] restic restore latest"
    beforeEach() { rm -rf "$restoredByRestic"; }
    timed restic restic restore latest --target "$restoredByRestic"
    unset -f beforeEach
    local resticBytes
    resticBytes=$(fileBytes "$restoredByRestic")
    if ((resticBytes != restoredBytes)); then
      echo "export_benchmark: restic restored $resticBytes bytes of $restoredBytes" >&2
      exit 1
    fi
    # The next package needs the room.
    rm -rf "$repository" "$dir/restic-cache" "$restoredByRestic"
  fi
  rm -rf "$restored"
}

benchmarkPackage large
benchmarkPackage small

# Summary
"$python" - "$work" "$allWorkers" "$runs" "${baseline:-none}" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import statistics
import sys

work, workers, runs, baseline, load = sys.argv[1:6]
MiB = 1024 * 1024


def verdict(met):
    return "goal met" if met else "goal missed"


for name in ("large", "small"):
    walls, peaks = {}, {}
    for line in open(f"{work}/{name}/figures.txt"):
        figure, wall, peak = line.split()
        walls.setdefault(figure, []).append(float(wall))
        peaks[figure] = max(peaks.get(figure, 0), int(peak))
    wall = {figure: statistics.median(values) for figure, values in walls.items()}
    sizes = dict(line.split() for line in open(f"{work}/{name}/sizes.txt"))
    restored = int(sizes["restoredBytes"])
    hashing, argon2id = wall["openssl"], wall["argon2id"]

    def row(label, figure, note=""):
        if figure not in wall:
            print(f"{label:34} skipped")
            return
        print(f"{label:34} {wall[figure]:7.2f} s  peak {peaks[figure] / 1024:6.1f} MiB"
              f"  {wall[figure] / hashing:5.2f}x hashing{note}")

    print()
    print(f"== Export benchmark summary: {name} package (median of {runs} runs)")
    print(f"payload files                      {sizes['payloadFileCount']} files, "
          f"{int(sizes['payloadFileBytes']) / MiB:.1f} MiB")
    print(f"restored                           {sizes['restoredFileCount']} files, "
          f"{restored / MiB:.1f} MiB")
    row("openssl dgst -sha256 (one pass)", "openssl")
    row("Argon2id (inspect, wrong phrase)", "argon2id")
    row(f"inspect, {workers} workers", "inspect")
    row("inspect, 1 worker", "inspect-1")
    row("inspect, baseline on 1 processor", "baseline-inspect-1")
    row(f"export, {workers} workers", "export")
    row("export, 1 worker", "export-1")
    row("export, baseline on 1 processor", "baseline-export-1")
    row("dd write and fsync (disk's share)", "dd")
    row("restic restore", "restic")
    print(f"export throughput, {workers} workers     "
          f"{restored / MiB / wall['export']:.1f} MiB/s")

    peak = max(peaks[figure] for figure in ("inspect", "export", "inspect-1", "export-1"))
    print(f"goal: peak RSS < 256 MiB           {peak / 1024:.1f} MiB: {verdict(peak < 256 * 1024)}")
    if name != "large":
        continue
    ratio = wall["export"] / hashing
    print(f"goal: export <= 5x hashing         {ratio:.2f}x: {verdict(ratio <= 5)}")
    if "restic" in wall:
        print(f"goal: export <= restic restore     {wall['export']:.2f} s vs "
              f"{wall['restic']:.2f} s: {verdict(wall['export'] <= wall['restic'])}")
    ratio = wall["inspect"] / (hashing + argon2id)
    print(f"goal: inspect <= 0.6x (hashing + Argon2id)  {ratio:.2f}x: {verdict(ratio <= 0.6)}")
    for step in ("inspect", "export"):
        if f"baseline-{step}-1" in wall:
            ratio = wall[f"{step}-1"] / wall[f"baseline-{step}-1"]
            print(f"goal: {step}, 1 worker <= 1.05x baseline  {ratio:.3f}x: "
                  f"{verdict(ratio <= 1.05)}")
print()
print(f"load average after                 {load}")
EOF
