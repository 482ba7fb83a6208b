#!/usr/bin/env bash
# Export benchmark: restores the current snapshot of a test-kit package of about 1 GiB and sets
# its wall time and peak memory beside one `openssl dgst -sha256` pass over the same payload files
# (the single-core SHA-256 the program itself uses), a dd write of the same size, and
# `restic restore` of the same media.
#
# The export hashes every payload file several times before restoring it, then writes and fsyncs
# it; the goals are that it stays within 10 times one hashing pass, and that its peak memory is
# bounded by one payload part (at most 16 MiB of plaintext), not by the package: under 256 MiB.
# A missed goal is reported, not an error; the script fails only when a step fails.
#
# Run after `make release` (or through `make bench-export`). Every work file lives under
# build/bench-export (about 4 GiB: the package, the export, the restic repository and its
# restore); the package is written once and kept while its description is unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=build/release/src/VorlakenRecoveryCLI/vorlaken-recovery
writer=build/release/tests/testkit/make-test-package
work=build/bench-export
package=$work/benchmark.vorlaken
python=/usr/bin/python3
# Any phrase the creation policy accepts; the package is a throwaway test fixture.
passphrase='quarry meadow signal copper willow ember'

for program in "$tool" "$writer"; do
  if [[ ! -x $program ]]; then
    echo "export_benchmark: $program is missing; run make release first" >&2
    exit 1
  fi
done
mkdir -p "$work"

# Bytes in the regular files under the given paths (du would add the directories' own sizes).
fileBytes() {
  find "$@" -type f -printf '%s\n' | awk '{ total += $1 } END { print total + 0 }'
}

echo "== Load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

# 1. The package
# Four videos of 50 to 200 MiB, each in 16 MiB chunks (the largest chunk the format allows), and
# photos of 100 KiB to 8 MiB filling the rest up to 1 GiB, in a shuffled order. A fixed seed keeps
# the sizes, and so the package, the same from run to run.
"$python" - "$passphrase" > "$work/description.next.json" <<'EOF'
import json
import random
import sys

KiB, MiB, GiB = 1024, 1024 * 1024, 1024 * 1024 * 1024
generator = random.Random(20240611)

sizes = [("video", generator.randint(50 * MiB, 200 * MiB)) for _ in range(4)]
total = sum(size for _, size in sizes)
while total < GiB:
    # The last photo is cut so the media end at 1 GiB, unless that would leave it under 100 KiB.
    size = min(generator.randint(100 * KiB, 8 * MiB), max(GiB - total, 100 * KiB))
    sizes.append(("photo", size))
    total += size
generator.shuffle(sizes)

items = []
for number, (kind, size) in enumerate(sizes, start=1):
    extension = "MOV" if kind == "video" else "JPG"
    name = f"IMG_{number:04d}.{extension}"
    resource = {"id": name, "size": size}
    if kind == "video":
        resource.update({"storage": "chunks", "chunkSize": 16 * MiB,
                         "pixelWidth": 3840, "pixelHeight": 2160})
    else:
        resource.update({"pixelWidth": 4032, "pixelHeight": 3024})
    items.append({"id": name, "kind": kind, "originalFilename": name, "resources": [resource]})

description = {
    "seed": "export-benchmark-1",
    "passphrase": sys.argv[1],
    "createdAt": 1717236000000,
    "items": items,
    "snapshots": [{"id": "current"}],
}
json.dump(description, sys.stdout, indent=1, sort_keys=True)
print()
EOF

# The summary is written only after the package is complete, so it marks a finished package; an
# interrupted write is redone rather than measured.
if [[ -f $work/summary.json && -d $package ]] &&
  cmp -s "$work/description.next.json" "$work/description.json"; then
  echo "== Reusing $package (same description)"
  rm "$work/description.next.json"
else
  echo "== Writing $package (about 1 GiB)"
  rm -rf "$package" "$package.link-targets" "$work/summary.json" "$work/description.json"
  "$writer" "$work/description.next.json" "$package" > "$work/summary.next.json"
  mv "$work/summary.next.json" "$work/summary.json"
  mv "$work/description.next.json" "$work/description.json"
fi

# The payload files: every pack segment and chunk of the package.
mapfile -d '' payloadFiles < <(find "$package/packs" "$package/objects" -type f -print0 | sort -z)
payloadFileBytes=$(fileBytes "$package/packs" "$package/objects")

# Read the payload once so every timed step below starts from the page cache: the figures then
# compare the programs' work, not whichever of them happened to meet a cold disk first. Outputs
# of an earlier run go first, and each timed step starts after a sync, so no deletion or
# writeback left by another step lands in its time.
restored=$work/restored
restoredByRestic=$work/restic-restored
rm -rf "$restored" "$restoredByRestic"
cat "${payloadFiles[@]}" > /dev/null
sync

# 2. Inspection and export
echo "== vorlaken-recovery inspect"
printf '%s\n' "$passphrase" |
  "$tool" inspect "$package" --backup-passphrase --credential-stdin > "$work/inspection.json"
# The current snapshot is the tip of the package's one preserved branch.
code=$("$python" -c \
  'import json,sys; print(json.load(sys.stdin)["preservedBranches"][0]["tipSelectionCode"])' \
  < "$work/inspection.json")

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

echo "== vorlaken-recovery export --snapshot $code"
printf '%s\n' "$passphrase" |
  /usr/bin/time -v -o "$work/export.time" \
    "$tool" export "$package" --snapshot "$code" --destination "$restored" \
    --backup-passphrase --credential-stdin > "$work/export.json"
cat "$work/export.json"

# A fast export that skipped resources would be a meaningless figure: require every resource.
status=$("$python" -c 'import json,sys; print(json.load(sys.stdin)["status"])' < "$work/export.json")
if [[ $status != completed ]]; then
  echo "export_benchmark: the export finished with status $status" >&2
  exit 1
fi
restoredBytes=$(fileBytes "$restored/All Items")
expectedBytes=$("$python" -c \
  'import json,sys; print(sum(r["byteCount"] for r in json.load(sys.stdin)["resources"].values()))' \
  < "$work/summary.json")
if [[ $restoredBytes != "$expectedBytes" ]]; then
  echo "export_benchmark: restored $restoredBytes bytes, the package holds $expectedBytes" >&2
  exit 1
fi
exportWall=$(wallSeconds "$work/export.time")
exportPeak=$(peakKibibytes "$work/export.time")

# 3. One SHA-256 pass
sync
echo "== openssl dgst -sha256 over ${#payloadFiles[@]} payload files"
/usr/bin/time -v -o "$work/openssl.time" \
  openssl dgst -sha256 "${payloadFiles[@]}" > "$work/openssl.txt"
opensslWall=$(wallSeconds "$work/openssl.time")

# What the file system alone charges for the export's output: the same bytes written by dd and
# fsynced. The export writes and fsyncs every file, which the hashing pass does not, so this
# part of its time is the disk's, not the program's.
sync
echo "== dd write and fsync of the same byte count"
/usr/bin/time -v -o "$work/dd.time" dd if=/dev/zero of="$work/dd-output" bs=1M \
  count=$(((restoredBytes + 1048575) / 1048576)) conv=fsync status=none
rm "$work/dd-output"
ddWall=$(wallSeconds "$work/dd.time")

# 4. restic restore of the same media, as a reference
# restic is installed here, only for this script, and never by scripts/install-deps.sh.
resticWall=skipped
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
if command -v restic > /dev/null; then
  # A fresh repository each run: restic's backup is not what is measured, and a stale repository
  # would hold other media. Its password and cache stay under the work directory.
  repository=$work/restic-repository
  rm -rf "$repository" "$work/restic-cache"
  printf '%s\n' 'export benchmark reference' > "$work/restic-password"
  export RESTIC_REPOSITORY=$repository RESTIC_PASSWORD_FILE=$work/restic-password
  export RESTIC_CACHE_DIR=$work/restic-cache
  echo "== restic init and backup of the restored All Items"
  restic init > "$work/restic-init.log"
  restic backup --quiet "$restored/All Items" > "$work/restic-backup.log"
  echo "== restic restore latest"
  sync
  /usr/bin/time -v -o "$work/restic.time" \
    restic restore latest --target "$restoredByRestic" > "$work/restic-restore.log"
  resticWall=$(wallSeconds "$work/restic.time")
  resticBytes=$(fileBytes "$restoredByRestic")
  if ((resticBytes != restoredBytes)); then
    echo "export_benchmark: restic restored $resticBytes bytes of $restoredBytes" >&2
    exit 1
  fi
fi

# 5. Summary
"$python" - "$restoredBytes" "$payloadFileBytes" "$exportWall" "$exportPeak" "$opensslWall" \
  "$ddWall" "$resticWall" "$(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import sys

restored, payload = int(sys.argv[1]), int(sys.argv[2])
export_wall, peak_kib, openssl_wall = float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
dd_wall, restic_wall, load = float(sys.argv[6]), sys.argv[7], sys.argv[8]
MiB = 1024 * 1024

ratio = export_wall / openssl_wall if openssl_wall > 0 else float("inf")
peak_mib = peak_kib / 1024
def verdict(met):
    return "goal met" if met else "goal missed"

print()
print("== Export benchmark summary")
print(f"payload bytes restored        {restored} ({restored / MiB:.1f} MiB)")
print(f"payload file bytes hashed     {payload} ({payload / MiB:.1f} MiB)")
print(f"export wall                   {export_wall:.2f} s")
print(f"export throughput             {restored / MiB / export_wall:.1f} MiB/s")
print(f"export peak RSS               {peak_mib:.1f} MiB "
      f"(goal < 256 MiB: {verdict(peak_mib < 256)})")
print(f"openssl dgst -sha256 wall     {openssl_wall:.2f} s")
print(f"export / openssl              {ratio:.1f}x (goal <= 10x: {verdict(ratio <= 10)})")
print(f"dd write and fsync wall       {dd_wall:.2f} s (the same bytes, for the disk's share)")
if restic_wall == "skipped":
    print("restic restore wall           skipped (restic unavailable)")
else:
    print(f"restic restore wall           {float(restic_wall):.2f} s")
print(f"load average after            {load}")
EOF
