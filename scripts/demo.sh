#!/usr/bin/env bash
# The main job on a sample package: write it with the test kit, inspect it with the backup
# passphrase, then restore its current snapshot into a new directory. With --package-only it only
# writes the package.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=build/release/src/VorlakenRecoveryCLI/vorlaken-recovery
writer=build/release/tests/testkit/make-test-package
work=build/demo
passphrase='harbour lantern orbit velvet canyon maple'

rm -rf "$work"
mkdir -p "$work"

echo "== Writing the sample package $work/sample.vorlaken"
"$writer" tests/fixtures/demo-package.json "$work/sample.vorlaken" > "$work/sample-summary.json"

# `make demo-app` needs only the package; the desktop program does the rest.
if [ "${1:-}" = "--package-only" ]; then
  echo "== Its backup passphrase: $passphrase"
  exit 0
fi

echo "== vorlaken-recovery inspect $work/sample.vorlaken --backup-passphrase --credential-stdin"
printf '%s\n' "$passphrase" |
  "$tool" inspect "$work/sample.vorlaken" --backup-passphrase --credential-stdin |
  tee "$work/inspection.json"

# The current snapshot is the tip of the package's one preserved branch.
code=$(/usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["preservedBranches"][0]["tipSelectionCode"])' \
  < "$work/inspection.json")

echo "== vorlaken-recovery export ... --snapshot $code --destination $work/restored"
printf '%s\n' "$passphrase" |
  "$tool" export "$work/sample.vorlaken" --snapshot "$code" --destination "$work/restored" \
    --backup-passphrase --credential-stdin

echo "== Restored files"
ls -l "$work/restored" "$work/restored/All Items"
