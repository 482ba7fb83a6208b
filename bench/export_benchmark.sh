#!/usr/bin/env bash
# Export of a test-kit package of about 1 GiB with the release build: wall time, throughput and
# peak memory of `vorlaken-recovery export`, beside one `openssl dgst -sha256` pass over the same
# payload files (the single-core SHA-256 the program uses) and, as a reference, `restic restore`
# of the same media from a restic repository.
#
# The export hashes every payload file several times before restoring it (two inspections, two
# availability checks, the container checks, the output hash), then writes and fsyncs it; it
# should stay within 10 times one hashing pass, and its peak memory bounded by one payload part
# (16 MiB of plaintext) rather than by the package.
#
# Needs `make release` first. Writes about 4 GiB under build/bench-export (removed at the end
# unless KEEP=1). Everything runs on a warm page cache: the package was just written.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=build/release/src/VorlakenRecoveryCLI/vorlaken-recovery
writer=build/release/tests/testkit/make-test-package
work=build/bench-export
passphrase='benchmark lantern orbit velvet canyon maple'

for program in "$tool" "$writer"; do
  if [ ! -x "$program" ]; then
    echo "missing $program: run make release first" >&2
    exit 1
  fi
done

# restic is only the reference of this benchmark, so it is set up here and nowhere else.
if ! command -v restic > /dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq restic > /dev/null ||
    echo "restic could not be installed; its reference run is skipped" >&2
fi

rm -rf "$work"
mkdir -p "$work"
if [ "${KEEP:-0}" != 1 ]; then
  trap 'rm -rf "$work"' EXIT
fi

# Photos of 100 KiB to 8 MiB in packs, videos of 50 MiB to 200 MiB in 16 MiB chunks, about
# 1 GiB in all; the same sizes on every run.
/usr/bin/python3 - "$passphrase" > "$work/description.json" <<'EOF'
import json, random, sys
rng = random.Random(20240601)
KiB, MiB = 1024, 1024 * 1024
items, total = [], 0
while total < 600 * MiB:
    size = rng.randint(50 * MiB, 200 * MiB)
    n = len(items)
    items.append({"id": f"video-{n}", "kind": "video", "originalFilename": f"MOV_{n:04}.MOV",
                  "resources": [{"id": f"video-{n}.mov", "size": size, "storage": "chunks"}]})
    total += size
while total < 1024 * MiB:
    size = rng.randint(100 * KiB, 8 * MiB)
    n = len(items)
    items.append({"id": f"photo-{n}", "originalFilename": f"IMG_{n:04}.JPG",
                  "resources": [{"id": f"photo-{n}.jpg", "size": size}]})
    total += size
json.dump({"seed": "export-benchmark", "passphrase": sys.argv[1], "items": items,
           "snapshots": [{"id": "current"}]}, sys.stdout)
EOF

echo "== Writing the package"
"$writer" "$work/description.json" "$work/bench.vorlaken" > /dev/null

code=$(printf '%s\n' "$passphrase" |
  "$tool" inspect "$work/bench.vorlaken" --backup-passphrase --credential-stdin |
  /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["snapshots"][0]["selectionCode"])')

# Elapsed seconds and peak resident kilobytes from a `/usr/bin/time -v` report.
seconds() {
  awk -F': ' '/Elapsed \(wall clock\)/ {
    n = split($2, p, ":"); s = 0
    for (i = 1; i <= n; i++) s = s * 60 + p[i]
    print s }' "$1"
}
peak_kib() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

echo "== vorlaken-recovery export"
printf '%s\n' "$passphrase" > "$work/credential"
/usr/bin/time -v -o "$work/export.time" \
  "$tool" export "$work/bench.vorlaken" --snapshot "$code" --destination "$work/restored" \
  --backup-passphrase --credential-stdin < "$work/credential" > "$work/export.json"
cat "$work/export.json"

payload_files=("$work"/bench.vorlaken/packs/*.pack "$work"/bench.vorlaken/objects/*.chunk)
echo "== openssl dgst -sha256 over ${#payload_files[@]} payload files"
/usr/bin/time -v -o "$work/openssl.time" openssl dgst -sha256 "${payload_files[@]}" > /dev/null

media_bytes=$(du -sb --apparent-size "$work/restored/All Items" | cut -f1)
payload_bytes=$(cat "${payload_files[@]}" | wc -c)

# One result line: name, seconds, bytes processed, peak resident kilobytes.
result() {
  awk -v name="$1" -v s="$2" -v bytes="$3" -v kib="$4" 'BEGIN {
    printf "%-26s %8.2f s  %8.1f MiB/s  peak %7.1f MiB\n", name, s, bytes / 1048576 / s, kib / 1024 }'
}

restic_line="restic restore             skipped (restic unavailable)"
if command -v restic > /dev/null; then
  echo "== restic backup, then restic restore of the same media"
  export RESTIC_PASSWORD=benchmark RESTIC_REPOSITORY="$PWD/$work/restic-repository"
  restic init --quiet
  (cd "$work/restored" && restic backup --quiet "All Items")
  /usr/bin/time -v -o "$work/restic.time" \
    restic restore latest --quiet --target "$work/restic-restored"
  restic_line="$(result "restic restore" "$(seconds "$work/restic.time")" "$media_bytes" \
    "$(peak_kib "$work/restic.time")")  ($(restic version | cut -d' ' -f1-2))"
fi

# What the destination's file system alone costs: the same number of bytes written and fsynced.
/usr/bin/time -v -o "$work/dd.time" dd if=/dev/zero of="$work/dd-output" bs=1M \
  count=$(((media_bytes + 1048575) / 1048576)) conv=fsync status=none
rm -f "$work/dd-output"

export_s=$(seconds "$work/export.time")
openssl_s=$(seconds "$work/openssl.time")
echo
echo "== Results: $(nproc) cores; $((media_bytes / 1048576)) MiB of media in" \
  "$((payload_bytes / 1048576)) MiB of payload files"
result "vorlaken-recovery export" "$export_s" "$media_bytes" "$(peak_kib "$work/export.time")"
result "openssl dgst -sha256" "$openssl_s" "$payload_bytes" "$(peak_kib "$work/openssl.time")"
result "dd write and fsync" "$(seconds "$work/dd.time")" "$media_bytes" \
  "$(peak_kib "$work/dd.time")"
echo "$restic_line"
awk -v e="$export_s" -v o="$openssl_s" 'BEGIN {
  printf "export / one hashing pass: %.1fx (bound 10x); peak memory bound 256 MiB\n", e / o }'
