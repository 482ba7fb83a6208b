// vorlaken-test-failing-drive <backing directory> <mount point> <control directory>
//
// Shows the backing directory read-only at the mount point through FUSE, as a backup drive that a
// test can make fail while a restore reads from it. Files in the control directory, outside the
// mount, say how:
//   "hold"  while it exists, every read waits in here unanswered, as a failing drive keeps a read
//           in the kernel for minutes: the reader can not end, not even on SIGKILL, until the
//           file is removed. The first read held creates "held" beside it.
//   "fail"  reads of the files, and listings of the directories, whose names it lists, one per
//           line, fail with EIO.
// Runs in the foreground until it is unmounted or receives SIGTERM; the file system is its
// mounting user's alone.

#define FUSE_USE_VERSION 31

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

struct Drive {
  std::string backing;
  std::string control;
};

const Drive& drive() { return *static_cast<const Drive*>(fuse_get_context()->private_data); }

std::string backingPath(const char* path) { return drive().backing + path; }

bool controlled(const char* name) {
  return ::access((drive().control + "/" + name).c_str(), F_OK) == 0;
}

// Whether the file or directory `path` is among those "fail" names.
bool failing(const char* path) {
  std::ifstream list(drive().control + "/fail");
  const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
  for (std::string line; std::getline(list, line);) {
    if (line == name) {
      return true;
    }
  }
  return false;
}

// Keeps the read waiting while "hold" exists, and for no longer than the file system is mounted.
void holdWhileAsked() {
  fuse_session* const session = fuse_get_session(fuse_get_context()->fuse);
  bool noted = false;
  while (controlled("hold") && fuse_session_exited(session) == 0) {
    if (!noted) {
      std::ofstream(drive().control + "/held") << "a read is held\n";
      noted = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Shows the backing directory's inode numbers, which the kernel's forgetting an entry does not
// change: tests elsewhere make it forget whatever nobody holds (drop_caches), and a test that
// noted the number of a folder here must find it again.
void* startWithBackingNumbers(fuse_conn_info* /*connection*/, fuse_config* configuration) {
  configuration->use_ino = 1;
  return fuse_get_context()->private_data;
}

int getAttributes(const char* path, struct stat* status, fuse_file_info* /*file*/) {
  return ::lstat(backingPath(path).c_str(), status) == 0 ? 0 : -errno;
}

int readLink(const char* path, char* target, std::size_t size) {
  const ssize_t length = ::readlink(backingPath(path).c_str(), target, size - 1);
  if (length < 0) {
    return -errno;
  }
  target[length] = '\0';
  return 0;
}

int readDirectory(const char* path, void* entries, fuse_fill_dir_t fill, off_t /*offset*/,
                  fuse_file_info* /*file*/, fuse_readdir_flags /*flags*/) {
  if (failing(path)) {
    return -EIO;
  }
  DIR* directory = ::opendir(backingPath(path).c_str());
  if (directory == nullptr) {
    return -errno;
  }
  while (const dirent* entry = ::readdir(directory)) {
    if (fill(entries, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
      break;
    }
  }
  ::closedir(directory);
  return 0;
}

int openFile(const char* path, fuse_file_info* file) {
  if ((file->flags & O_ACCMODE) != O_RDONLY) {
    return -EROFS;
  }
  const int descriptor = ::open(backingPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    return -errno;
  }
  file->fh = static_cast<std::uint64_t>(descriptor);
  // Every read reaches this program: nothing is answered from the page cache.
  file->direct_io = 1;
  return 0;
}

int readFile(const char* path, char* bytes, std::size_t size, off_t offset, fuse_file_info* file) {
  if (failing(path)) {
    return -EIO;
  }
  holdWhileAsked();
  const ssize_t count = ::pread(static_cast<int>(file->fh), bytes, size, offset);
  return count < 0 ? -errno : static_cast<int>(count);
}

int releaseFile(const char* /*path*/, fuse_file_info* file) {
  ::close(static_cast<int>(file->fh));
  return 0;
}

int fileSystemStatus(const char* path, struct statvfs* status) {
  return ::statvfs(backingPath(path).c_str(), status) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <backing directory> <mount point> <control directory>\n",
                 argv[0]);
    return 2;
  }
  // The program may leave its working directory once mounted.
  static const Drive shown{std::filesystem::absolute(argv[1]).string(),
                           std::filesystem::absolute(argv[3]).string()};
  fuse_operations operations{};
  operations.init = startWithBackingNumbers;
  operations.getattr = getAttributes;
  operations.readlink = readLink;
  operations.readdir = readDirectory;
  operations.open = openFile;
  operations.read = readFile;
  operations.release = releaseFile;
  operations.statfs = fileSystemStatus;
  std::string program = argv[0];
  std::string mountPoint = argv[2];
  std::string foreground = "-f";
  std::string optionFlag = "-o";
  std::string options = "ro,default_permissions,fsname=failing-drive,subtype=failing-drive";
  char* arguments[] = {program.data(), mountPoint.data(), foreground.data(), optionFlag.data(),
                       options.data()};
  return fuse_main(5, arguments, &operations, const_cast<Drive*>(&shown));
}
