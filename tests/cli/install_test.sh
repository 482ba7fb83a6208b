#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed programs from there, away from
# the build tree: the command line's component holds the program and its word list and nothing
# else, the program passes its self-test, and it finds the word list beside itself to unlock a
# package with a recovery key. A build with the desktop program ("app") also installs its bundle,
# whose program finds its own copy of the command line through the link in bin and passes the
# self-test through it.
#
#   install_test.sh <cmake> <build-directory> <configuration> <make-test-package> <app|no-app>
set -euo pipefail

cmake=$1
build=$2
configuration=$3
writer=$4
desktop=$5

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

commandLine='bin/VorlakenCore_VorlakenKeyManagement.bundle/bip39-english-v1.txt
bin/vorlaken-recovery'
languages='ar de en es fr it ja ko pl pt-BR ru tr zh-Hans zh-Hant'
application=$(
  echo bin/vorlaken-recovery-app
  for language in $languages; do
    echo "lib/vorlaken-recovery/resources/VorlakenCore_VorlakenLocalization.bundle/$language.lproj/strings.txt"
  done
  echo lib/vorlaken-recovery/resources/bin/VorlakenCore_VorlakenKeyManagement.bundle/bip39-english-v1.txt
  echo lib/vorlaken-recovery/resources/bin/vorlaken-recovery
  echo lib/vorlaken-recovery/vorlaken-recovery-app
  echo share/applications/com.vorlaken.recovery.desktop
)
application=$(LC_ALL=C sort <<< "$application")

expectFiles() {
  local actual
  actual=$(installedFiles "$1")
  [[ $actual == "$2" ]] || fail "$1 holds"$'\n'"$actual"$'\n'"instead of"$'\n'"$2"
}

# The whole install, and the command line's component alone, which holds nothing of the desktop
# program's.
"$cmake" --install "$build" --config "$configuration" --prefix "$work/all" > "$work/install.log"
"$cmake" --install "$build" --config "$configuration" --prefix "$work/cli" \
  --component VorlakenRecoveryCLI >> "$work/install.log"
expectFiles "$work/cli" "$commandLine"
if [[ $desktop == app ]]; then
  expectFiles "$work/all" "$(LC_ALL=C sort <<< "$commandLine"$'\n'"$application")"
  "$cmake" --install "$build" --config "$configuration" --prefix "$work/app" \
    --component VorlakenRecoveryApp >> "$work/install.log"
  expectFiles "$work/app" "$application"
  [[ $(readlink "$work/app/bin/vorlaken-recovery-app") == ../lib/vorlaken-recovery/vorlaken-recovery-app ]] ||
    fail "bin/vorlaken-recovery-app is not a relative link into the bundle"
  # Without a runtime directory the self-test keeps the user's capture folder in TMPDIR: the
  # work directory's, so that it goes with the rest of the test.
  status=0
  env -u XDG_RUNTIME_DIR TMPDIR="$work" QT_QPA_PLATFORM=offscreen \
    "$work/app/bin/vorlaken-recovery-app" --self-test > "$work/app-self-test.log" 2>&1 ||
    status=$?
  [[ $status -eq 0 ]] ||
    fail "the installed desktop program's self-test exited with $status: $(cat "$work/app-self-test.log")"
else
  expectFiles "$work/all" "$commandLine"
fi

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
