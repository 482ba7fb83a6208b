#include "VorlakenTestKit/mounted_drive.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ios>
#include <iterator>
#include <system_error>

#include <unistd.h>

namespace vorlaken::testkit {

namespace {

// `path` as one single-quoted word of a /bin/sh script.
std::string shellQuoted(const std::filesystem::path& path) {
  std::string quoted = "'";
  for (const char c : path.string()) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// The script's variables: W the work folder, M the mount point.
std::string scriptVariables(const std::filesystem::path& work, const std::filesystem::path& at) {
  return "W=" + shellQuoted(work) + "\nM=" + shellQuoted(at) + "\n";
}

// Whether process `pid` holds /dev/fuse open.
bool holdsFuseDevice(const std::filesystem::path& process) {
  std::error_code error;
  for (std::filesystem::directory_iterator descriptors(process / "fd", error), end;
       !error && descriptors != end; descriptors.increment(error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(descriptors->path(), unreadable) == "/dev/fuse") {
      return true;
    }
  }
  return false;
}

// The arguments of the process of the /proc entry `process`, each ended by a NUL; none when the
// process ended as it was read (beside other tests, processes come and go all the time), where the
// read fails and the stream throws whatever its exception mask.
std::string argumentsOf(const std::filesystem::path& process) {
  std::ifstream file(process / "cmdline");
  try {
    return {std::istreambuf_iterator<char>(file), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// The daemon that serves the FUSE drive mounted at `at`: the process that holds /dev/fuse and was
// given the mount point as an argument (mount(8) hands its helper the canonical path); -1 when
// there is none.
pid_t fuseDaemonOf(const std::filesystem::path& at) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(at, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const std::string arguments = argumentsOf(entry.path());
    bool named = false;
    for (std::size_t start = 0; start < arguments.size();) {
      const std::size_t end = arguments.find('\0', start);
      const std::string argument =
          arguments.substr(start, end == std::string::npos ? std::string::npos : end - start);
      named = named || argument == at.string() || argument == canonical.string();
      start = end == std::string::npos ? arguments.size() : end + 1;
    }
    if (named && holdsFuseDevice(entry.path())) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

}  // namespace

std::string nameOf(DriveKind kind) {
  switch (kind) {
    case DriveKind::overlay:
      return "an overlay over two file systems";
    case DriveKind::exfat:
      return "exFAT through FUSE";
    case DriveKind::sftp:
      return "an SFTP share";
  }
  return "";
}

MountedDrive::MountedDrive(DriveKind kind, const std::filesystem::path& work)
    : MountedDrive(kind, work, work / "drive") {}

MountedDrive::MountedDrive(DriveKind kind, const std::filesystem::path& work,
                           const std::filesystem::path& mountPoint)
    : work_(work), at_(mountPoint) {
  std::filesystem::create_directories(at_);
  if (::geteuid() != 0) {
    return;
  }
  std::string mount;
  switch (kind) {
    case DriveKind::overlay:
      mount =
          "mkdir \"$W/lower\" \"$W/layers\" && mount -t tmpfs tmpfs \"$W/layers\" && "
          "mkdir \"$W/layers/upper\" \"$W/layers/work\" && mount -t overlay overlay -o "
          "\"lowerdir=$W/lower,upperdir=$W/layers/upper,workdir=$W/layers/work,xino=off\" "
          "\"$M\"";
      break;
    case DriveKind::exfat:
      // Room for a restore of the window tests' large package; sparse, so it costs only what is
      // written.
      mount =
          "truncate -s 512M \"$W/exfat.img\" && mkfs.exfat \"$W/exfat.img\" && "
          "losetup -f --show \"$W/exfat.img\" > \"$W/loop\" && "
          "mount -t exfat-fuse \"$(cat \"$W/loop\")\" \"$M\"";
      break;
    case DriveKind::sftp:
      mount =
          "mkdir \"$W/remote\" && printf '#!/bin/sh\\nexec /usr/lib/openssh/sftp-server\\n' "
          "> \"$W/sftp-server\" && chmod 700 \"$W/sftp-server\" && "
          "sshfs -o \"ssh_command=$W/sftp-server\" \"localhost:$W/remote\" \"$M\"";
      break;
  }
  mounted_ =
      std::system((scriptVariables(work_, at_) + "{ " + mount + "; } > /dev/null 2>&1").c_str()) ==
      0;
  if (mounted_ && kind != DriveKind::overlay) {
    daemon_ = fuseDaemonOf(at_);
  }
}

MountedDrive::~MountedDrive() {
  // A stopped daemon would keep the unmount waiting.
  answerAgain();
  // Best effort: nothing more can be done about a drive that will not go.
  [[maybe_unused]] const int status =
      std::system((scriptVariables(work_, at_) +
                   "{ umount \"$M\" || umount -l \"$M\"; "
                   "umount \"$W/layers\"; "
                   "[ -f \"$W/loop\" ] && losetup -d \"$(cat \"$W/loop\")\"; } > /dev/null 2>&1")
                      .c_str());
}

bool MountedDrive::stopAnswering() const noexcept {
  return daemon_ > 0 && ::kill(daemon_, SIGSTOP) == 0;
}

void MountedDrive::answerAgain() const noexcept {
  if (daemon_ > 0) {
    ::kill(daemon_, SIGCONT);
  }
}

}  // namespace vorlaken::testkit
