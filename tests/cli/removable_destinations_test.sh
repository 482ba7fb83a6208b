#!/usr/bin/env bash
# Restores the sample package as an ordinary user onto the drives and shares people restore onto,
# each mounted the way a desktop or an administrator mounts it: exFAT and NTFS through FUSE, for
# the user and by root for everyone; a share whose modes are fixed and whose chmod does nothing, as
# SMB without Unix extensions; an SFTP share whose remote account has another number, as a NAS
# account has; a mergerfs pool that numbers directories by their path; and cloud storage mounted
# through rclone, which numbers them by their path too and refuses RENAME_NOREPLACE. None of them
# keeps a Unix mode or owner of its own. Every restore ends with status 0, holds exactly what a restore
# onto an ordinary file system holds, and leaves no hidden staging directory beside it. A restore
# onto such a share that fills up fails and leaves nothing there either.
#
# It needs root, loop devices and /dev/fuse, as the machines `make check` runs on have; elsewhere
# it is skipped (status 77). Whatever happens, it unmounts and detaches everything it mounted.
#
#   removable_destinations_test.sh <vorlaken-recovery> <make-test-package> <package description>
set -euo pipefail

tool=$1
writer=$2
description=$3

passphrase='harbour lantern orbit velvet canyon maple'
# The person restoring, and the account the SFTP server runs as: two ordinary users' numbers,
# neither of them root. The SFTP server looks its account up, so that one must exist (Debian's
# `daemon`).
person=65534
remote=1

skip() {
  echo "removable_destinations_test: skipped: $*"
  exit 77
}

fail() {
  echo "removable_destinations_test: $*" >&2
  exit 1
}

[[ $(id -u) == 0 ]] || skip "mounting drives takes root"
[[ -c /dev/fuse ]] || skip "no /dev/fuse"
losetup -f > /dev/null 2>&1 || skip "no loop device"
for command in mkfs.exfat mount.exfat-fuse mkntfs ntfs-3g bindfs sshfs mergerfs rclone fusermount3 \
  setpriv; do
  command -v "$command" > /dev/null || fail "$command is missing (scripts/install-deps.sh installs it)"
done
sftpServer=/usr/lib/openssh/sftp-server
[[ -x $sftpServer ]] || fail "$sftpServer is missing (scripts/install-deps.sh installs it)"

work=$(mktemp -d)
mounts=()
loops=()
cleanUp() {
  local at
  for ((at = ${#mounts[@]} - 1; at >= 0; at--)); do
    umount "${mounts[at]}" 2> /dev/null || umount -l "${mounts[at]}" 2> /dev/null || true
  done
  for loop in "${loops[@]}"; do
    losetup -d "$loop" 2> /dev/null || true
  done
  rm -rf "$work"
}
trap cleanUp EXIT
chmod 755 "$work"

# The person runs a copy of the program that they may reach, wherever the build tree lies.
cp "$tool" "$work/vorlaken-recovery"
chmod 755 "$work/vorlaken-recovery"
"$writer" "$description" "$work/sample.vorlaken" > /dev/null
chmod -R a+rX "$work/sample.vorlaken"

asPerson() {
  setpriv --reuid="$person" --regid="$person" --clear-groups "$@"
}

inspection=$(printf '%s\n' "$passphrase" |
  asPerson "$work/vorlaken-recovery" inspect "$work/sample.vorlaken" --backup-passphrase \
    --credential-stdin)
code=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["preservedBranches"][0]["tipSelectionCode"])' \
  <<< "$inspection")

# Restores the current snapshot as the person into `<folder>/Vorlaken Recovered`.
restoreInto() {
  local folder=$1
  printf '%s\n' "$passphrase" |
    asPerson "$work/vorlaken-recovery" export "$work/sample.vorlaken" --snapshot "$code" \
      --destination "$folder/Vorlaken Recovered" --backup-passphrase --credential-stdin \
      > "$work/export.json" 2> "$work/export.err"
}

# Every file of a restore by its path, with its SHA-256.
contentsOf() {
  (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}

mkdir "$work/plain"
chown "$person:$person" "$work/plain"
restoreInto "$work/plain" || fail "the restore onto an ordinary file system failed: $(cat "$work/export.err")"
expected=$(contentsOf "$work/plain/Vorlaken Recovered")
[[ $expected == *"All Items/"* ]] || fail "the restore onto an ordinary file system holds no media"

# Restores onto the folder `folder` of the destination `name` and checks what it left there. With
# `stored`, the folder in which the drive keeps what is written into `folder`, the restore is
# looked at there, once it holds the whole restore (a minute at most after it ended).
checkRestore() {
  local name=$1 folder=$2 stored=${3:-$2}
  local status=0
  restoreInto "$folder" || status=$?
  [[ $status == 0 ]] || fail "$name: the restore ended with status $status: $(cat "$work/export.err")"
  local tries=0
  until [[ $(contentsOf "$stored/Vorlaken Recovered" 2> /dev/null) == "$expected" ]] ||
    ((tries++ >= 120)); do
    sleep 0.5
  done
  [[ $(contentsOf "$stored/Vorlaken Recovered") == "$expected" ]] ||
    fail "$name: the restore holds other files than onto an ordinary file system"
  local left
  left=$(ls -A "$folder")
  [[ $left == "Vorlaken Recovered" ]] || fail "$name: beside the restore stands"$'\n'"$left"
  echo "$name: restored"
}

# Restores onto the folder `folder` of the destination `name`, which can not hold the restore: it
# must fail and leave beside it only `before`, what the folder held already.
checkFailedRestore() {
  local name=$1 folder=$2 before=$3
  local status=0
  restoreInto "$folder" || status=$?
  [[ $status == 5 ]] || fail "$name: the restore ended with status $status, not 5"
  local left
  left=$(ls -A "$folder" | LC_ALL=C sort | xargs)
  [[ $left == "$before" ]] || fail "$name: the failed restore left beside it"$'\n'"$left"
  echo "$name: failed and left nothing"
}

# A disk image of `size`, formatted by the command that follows, on a loop device, which it names
# in `loop`. (Not run in a subshell: the device must be noted for the clean-up.)
loopDisk() {
  local image=$1 size=$2
  shift 2
  truncate -s "$size" "$image"
  "$@" "$image" > /dev/null 2>&1
  loop=$(losetup -f --show "$image")
  loops+=("$loop")
}

mountPoint() {
  mkdir -p "$work/$1"
  echo "$work/$1"
}

loopDisk "$work/exfat-for-the-user.img" 64M mkfs.exfat
at=$(mountPoint exfat-for-the-user)
mount -t exfat-fuse -o "uid=$person,gid=$person,umask=022,allow_other" "$loop" "$at"
mounts+=("$at")
checkRestore "exFAT mounted for the user" "$at"

loopDisk "$work/exfat-by-root.img" 64M mkfs.exfat
at=$(mountPoint exfat-by-root)
mount -t exfat-fuse -o umask=000,allow_other "$loop" "$at"
mounts+=("$at")
checkRestore "exFAT mounted by root for everyone" "$at"

loopDisk "$work/ntfs.img" 64M mkntfs -F -Q
at=$(mountPoint ntfs)
ntfs-3g -o "uid=$person,gid=$person,umask=022,allow_other" "$loop" "$at"
mounts+=("$at")
checkRestore "NTFS mounted for the user" "$at"

mkdir "$work/share"
chown "$person:$person" "$work/share"
at=$(mountPoint fixed-modes)
bindfs --perms=0755 --chmod-ignore -o allow_other "$work/share" "$at"
mounts+=("$at")
checkRestore "a share with fixed modes" "$at"

# sshfs runs this in place of ssh: the SFTP server of the NAS account.
mkdir "$work/nas"
chown "$remote:$remote" "$work/nas"
cat > "$work/sftp-as-nas-account" << EOF
#!/bin/sh
exec setpriv --reuid=$remote --regid=$remote --clear-groups $sftpServer
EOF
chmod 755 "$work/sftp-as-nas-account"
at=$(mountPoint sftp)
sshfs -o "ssh_command=$work/sftp-as-nas-account,allow_other" "localhost:$work/nas" "$at"
mounts+=("$at")
checkRestore "an SFTP share of another account" "$at"

# The NAS's disk, almost full: a restore onto it fails part-way, once its staging directory holds
# decrypted photos, and must take them all away with it. An open directory of an SFTP share keeps
# listing what it held when it was first read, so a clean-up that reads it again sees it empty.
loopDisk "$work/nas-disk.img" 16M mkfs.ext4 -q
mkdir "$work/full-nas"
mount "$loop" "$work/full-nas"
mounts+=("$work/full-nas")
chown "$remote:$remote" "$work/full-nas"
restoreSize=$(du -sk "$work/plain/Vorlaken Recovered" | cut -f1)
free=$(df --output=avail -k "$work/full-nas" | tail -1)
fallocate -l "$(((free - restoreSize / 2) * 1024))" "$work/full-nas/filler"
at=$(mountPoint full-sftp)
sshfs -o "ssh_command=$work/sftp-as-nas-account,allow_other" "localhost:$work/full-nas" "$at"
mounts+=("$at")
checkFailedRestore "an SFTP share whose disk fills up" "$at" "filler lost+found"

mkdir "$work/pool-1" "$work/pool-2"
chown "$person:$person" "$work/pool-1" "$work/pool-2"
at=$(mountPoint pool)
mergerfs -o use_ino,inodecalc=hybrid-hash,allow_other "$work/pool-1:$work/pool-2" "$at"
mounts+=("$at")
checkRestore "a mergerfs pool numbering directories by path" "$at"

# A cloud storage mounted through rclone, as people reach one from a Linux desktop, with files
# written straight through and through its cache: its renames never refuse to replace
# (RENAME_NOREPLACE is refused), and it numbers a directory by its path, so a renamed directory
# shows one number through a held descriptor and another under its new name. The restore is looked
# at in the storage itself: rclone shows a folder that the kernel holds from before its parent was
# renamed ("All Items") as what its old path holds, nothing, until the kernel forgets it; through
# its cache, it stores what was written 5 seconds later and can not read the files of a renamed
# folder before then.
for cacheMode in off writes; do
  mkdir "$work/cloud-$cacheMode"
  at=$(mountPoint "rclone-$cacheMode")
  rclone mount ":local:$work/cloud-$cacheMode" "$at" --config /dev/null --daemon --allow-other \
    --uid "$person" --gid "$person" --vfs-cache-mode "$cacheMode" \
    --cache-dir "$work/rclone-cache-$cacheMode"
  mounts+=("$at")
  checkRestore "cloud storage through rclone, cache mode $cacheMode" "$at" "$work/cloud-$cacheMode"
done
