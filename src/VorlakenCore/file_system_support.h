#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "VorlakenCore/created_entry.h"
#include "VorlakenCore/system_calls.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace vorlaken::VorlakenFileSystemSupport {

// O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC: a directory opened without following a link.
int directoryOpenFlags() noexcept;

// Whether the opened directory holds nothing but "." and ".."; false when it can not be read. It
// is read through a descriptor of its own: `directory` itself is never read, nor moved.
bool isEmptyDirectory(int directory) noexcept;

// The calls below refuse a name holding a NUL byte with EINVAL, as the system would refuse a name
// it cannot represent: passed on as a C string it would silently name a different, shorter path.
bool holdsNul(std::string_view name) noexcept;

// fstatat without following a link at the last component; -1 with errno on failure.
int statNoFollow(const VorlakenSystemCalls& calls, int directoryDescriptor, const std::string& name,
                 struct stat& status);
int openAt(const VorlakenSystemCalls& calls, int directoryDescriptor, const std::string& name,
           int flags, mode_t mode = 0);
int makeDirectoryAt(const VorlakenSystemCalls& calls, int directoryDescriptor,
                    const std::string& name, mode_t mode);
int renameAt(const VorlakenSystemCalls& calls, int fromDirectory, const std::string& fromName,
             int toDirectory, const std::string& toName, unsigned int flags);

}  // namespace vorlaken::VorlakenFileSystemSupport
