#include "VorlakenRecoveryAppSupport/recovery_account_database.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>

namespace vorlaken {

namespace {

// Enough for nearly every entry; a buffer too small for one (a group with a long member list) is
// doubled, up to the largest.
constexpr std::size_t initialEntryBufferBytes = std::size_t{16} << 10;
constexpr std::size_t maximumEntryBufferBytes = std::size_t{16} << 20;

// Runs `lookup(buffer, size)`, a C library call that answers ERANGE when its buffer is too small,
// with `buffer` grown until it has room; returns its answer.
template <typename Lookup>
int withRoomyBuffer(std::vector<char>& buffer, Lookup lookup) {
  if (buffer.empty()) {
    buffer.resize(initialEntryBufferBytes);
  }
  while (true) {
    const int error = lookup(buffer.data(), buffer.size());
    if (error != ERANGE || buffer.size() >= maximumEntryBufferBytes) {
      return error;
    }
    buffer.resize(buffer.size() * 2);
  }
}

class SystemAccountDatabase final : public VorlakenRecoveryAccountDatabase {
 public:
  std::optional<User> user(uid_t id) const override {
    std::vector<char> buffer;
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int error = withRoomyBuffer(buffer, [&](char* bytes, std::size_t size) {
      return ::getpwuid_r(id, &entry, bytes, size, &found);
    });
    if (error != 0 || found == nullptr) {
      return std::nullopt;
    }
    return User{found->pw_name, found->pw_gid};
  }

  std::optional<std::vector<std::string>> groupMembers(gid_t id) const override {
    std::vector<char> buffer;
    struct group entry {};
    struct group* found = nullptr;
    const int error = withRoomyBuffer(buffer, [&](char* bytes, std::size_t size) {
      return ::getgrgid_r(id, &entry, bytes, size, &found);
    });
    if (error != 0 || found == nullptr) {
      return std::nullopt;
    }
    std::vector<std::string> members;
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
      members.emplace_back(*member);
    }
    return members;
  }

  std::optional<std::vector<uid_t>> usersWithPrimaryGroup(gid_t id) const override {
    // The C library keeps one position in the list of users per process.
    static std::mutex enumeration;
    const std::lock_guard lock(enumeration);
    struct Rewound {
      Rewound() { ::setpwent(); }
      Rewound(const Rewound&) = delete;
      Rewound& operator=(const Rewound&) = delete;
      ~Rewound() { ::endpwent(); }
    } rewound;
    std::vector<uid_t> users;
    std::vector<char> buffer;
    while (true) {
      struct passwd entry {};
      struct passwd* found = nullptr;
      const int error = withRoomyBuffer(buffer, [&](char* bytes, std::size_t size) {
        return ::getpwent_r(&entry, bytes, size, &found);
      });
      if (error == ENOENT) {
        return users;
      }
      // A list read only in part could hide the very user who shares the group.
      if (error != 0 || found == nullptr) {
        return std::nullopt;
      }
      if (found->pw_gid == id) {
        users.push_back(found->pw_uid);
      }
    }
  }
};

}  // namespace

bool VorlakenRecoveryAccountDatabase::isPrivateGroup(gid_t group, uid_t owner) const {
  const std::optional<User> ownerEntry = user(owner);
  if (!ownerEntry || ownerEntry->primaryGroup != group) {
    return false;
  }
  const std::optional<std::vector<std::string>> members = groupMembers(group);
  if (!members || std::any_of(members->begin(), members->end(),
                              [&](const std::string& name) { return name != ownerEntry->name; })) {
    return false;
  }
  const std::optional<std::vector<uid_t>> users = usersWithPrimaryGroup(group);
  return users && std::all_of(users->begin(), users->end(), [&](uid_t id) { return id == owner; });
}

const VorlakenRecoveryAccountDatabase& VorlakenRecoveryAccountDatabase::system() {
  static const SystemAccountDatabase database;
  return database;
}

}  // namespace vorlaken
