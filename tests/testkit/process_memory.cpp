#include "VorlakenTestKit/process_memory.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace vorlaken::testkit {

bool processMemoryIsOpenToItsUser(pid_t pid) {
  // Capabilities belong to a thread: only this one gives up the capability, and it ends after
  // the one question. Being of this process, it is an ancestor of `pid`, which is all a
  // restricted ptrace scope (Yama) would ask besides the same user.
  int outcome = 0;
  std::thread inspector([pid, &outcome] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, capabilities) != 0) {
      outcome = -1;
      return;
    }
    capabilities[CAP_SYS_PTRACE / 32].effective &= ~(1U << (CAP_SYS_PTRACE % 32));
    if (::syscall(SYS_capset, &header, capabilities) != 0) {
      outcome = -1;
      return;
    }
    // Address 0 is never mapped: a process whose memory is open answers "bad address", one that
    // is closed refuses before any address is looked at.
    char byte = 0;
    iovec local{&byte, 1};
    iovec remote{nullptr, 1};
    outcome = ::process_vm_readv(pid, &local, 1, &remote, 1, 0) < 0 ? errno : 0;
  });
  inspector.join();
  switch (outcome) {
    case 0:
    case EFAULT:
      return true;
    case EPERM:
      return false;
    default:
      throw std::runtime_error("could not look at the memory of process " + std::to_string(pid));
  }
}

}  // namespace vorlaken::testkit
