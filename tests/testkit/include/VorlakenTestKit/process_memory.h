#pragma once

#include <sys/types.h>

namespace vorlaken::testkit {

// Whether a process of the same user, without the capability to inspect any process (which root
// has), may read the memory of process `pid`, a child of this process started as this user: a
// thread of this process that dropped that capability asks to read a byte of it
// (process_vm_readv). False for a process that made itself non-dumpable, which also keeps its
// memory out of core dumps; true for an ordinary process. Throws std::runtime_error when the
// answer can not be had (the process is gone, the capability can not be dropped).
bool processMemoryIsOpenToItsUser(pid_t pid);

}  // namespace vorlaken::testkit
