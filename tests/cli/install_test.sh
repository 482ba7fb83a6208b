#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed program from there, away from
# the build tree: the install holds the program and its word list and nothing else, the program
# passes its self-test, and it finds the word list beside itself to unlock a package with a
# recovery key.
#
#   install_test.sh <cmake> <build-directory> <configuration> <make-test-package>
set -euo pipefail

cmake=$1
build=$2
configuration=$3
writer=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "install_test: $*" >&2
  exit 1
}

# Every file and link under a prefix, relative to it, sorted.
installedFiles() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

expected='bin/VorlakenCore_VorlakenKeyManagement.bundle/bip39-english-v1.txt
bin/vorlaken-recovery'

# The whole install, and the command line's component alone: the same two files today; the
# component keeps an install of the command line alone possible once other programs install too.
"$cmake" --install "$build" --config "$configuration" --prefix "$work/all" > "$work/install.log"
"$cmake" --install "$build" --config "$configuration" --prefix "$work/cli" \
  --component VorlakenRecoveryCLI >> "$work/install.log"
for prefix in "$work/all" "$work/cli"; do
  actual=$(installedFiles "$prefix")
  [[ $actual == "$expected" ]] ||
    fail "$prefix holds"$'\n'"$actual"$'\n'"instead of"$'\n'"$expected"
done

program=$work/cli/bin/vorlaken-recovery
selfTest=$("$program" self-test) || fail "self-test exited with $?"
[[ $selfTest == "Vorlaken recovery self-test passed for com.vorlaken.backup.v1." ]] ||
  fail "self-test printed: $selfTest"

# A package with the recovery-key factor only: unlocking it needs the word list.
cat > "$work/description.json" <<'EOF'
{
  "seed": "install-test",
  "recoveryKey": true,
  "items": [{"id": "beach", "resources": [{"id": "beach.jpg", "content": "sand"}]}],
  "snapshots": [{"id": "first"}]
}
EOF
"$writer" "$work/description.json" "$work/sample.vorlaken" > "$work/summary.json"
recoveryKey=$(sed -n 's/^  "recoveryKey": "\([a-z ]*\)",\{0,1\}$/\1/p' "$work/summary.json")
[[ $(wc -w <<< "$recoveryKey") -eq 24 ]] || fail "no recovery key in the summary"

status=0
printf '%s\n' "$recoveryKey" |
  "$program" inspect "$work/sample.vorlaken" --recovery-key --credential-stdin \
    > "$work/inspection.json" 2> "$work/inspection.err" || status=$?
[[ $status -eq 0 ]] || fail "inspect exited with $status: $(cat "$work/inspection.err")"
grep -Eq '"unlockedFactor": *"recovery-key"' "$work/inspection.json" ||
  fail "the inspection does not name the recovery key: $(cat "$work/inspection.json")"
echo "install_test: the installed program passes its self-test and unlocks with a recovery key"
