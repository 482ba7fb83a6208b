#include "VorlakenRecoveryAppSupport/recovery_account_database.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// What `convert` makes of the entry that `lookup` (getpwuid_r, getgrgid_r) finds by the number
// `id`; nothing when there is none or it can not be looked up.
template <typename Entry, auto lookup, typename Id, typename Convert>
auto lookedUp(Id id, Convert convert) -> std::optional<decltype(convert(std::declval<Entry>()))> {
  std::vector<char> buffer;
  Entry entry{};
  Entry* found = nullptr;
  const int error = withRoomyBuffer(buffer, [&](char* bytes, std::size_t size) {
    return lookup(id, &entry, bytes, size, &found);
  });
  if (error != 0 || found == nullptr) {
    return std::nullopt;
  }
  return convert(*found);
}

// One of the C library's lists (of users, of groups), read from its start to its end. The C
// library keeps one position in each list per process, so each list is read under a lock of its
// own.
template <typename Entry, void (*rewind)(), int (*next)(Entry*, char*, std::size_t, Entry**),
          void (*finish)()>
class WholeList {
 public:
  // Calls `visit` with each entry; false when the list could not be read to its end, as a list
  // read only in part could hide the very user who shares a group.
  template <typename Visit>
  static bool read(Visit visit) {
    const std::lock_guard lock(reading_);
    struct Rewound {
      Rewound() { rewind(); }
      Rewound(const Rewound&) = delete;
      Rewound& operator=(const Rewound&) = delete;
      ~Rewound() { finish(); }
    } rewound;
    std::vector<char> buffer;
    while (true) {
      Entry entry{};
      Entry* found = nullptr;
      const int error = withRoomyBuffer(
          buffer, [&](char* bytes, std::size_t size) { return next(&entry, bytes, size, &found); });
      if (error == ENOENT) {
        return true;
      }
      if (error != 0 || found == nullptr) {
        return false;
      }
      visit(*found);
    }
  }

 private:
  static inline std::mutex reading_;
};

using UserList = WholeList<struct passwd, ::setpwent, ::getpwent_r, ::endpwent>;
using GroupList = WholeList<struct group, ::setgrent, ::getgrent_r, ::endgrent>;

std::vector<std::string> membersOf(const struct group& entry) {
  std::vector<std::string> members;
  for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
    members.emplace_back(*member);
  }
  return members;
}

class SystemAccountDatabase final : public VorlakenRecoveryAccountDatabase {
 public:
  std::optional<User> user(uid_t id) const override {
    return lookedUp<struct passwd, ::getpwuid_r>(id, [](const struct passwd& entry) {
      return User{entry.pw_name, entry.pw_gid};
    });
  }

  std::optional<std::vector<std::string>> groupMembers(gid_t id) const override {
    return lookedUp<struct group, ::getgrgid_r>(id, membersOf);
  }

  // Every entry of the list: getgrgid_r answers with the first entry of the number only, and
  // another entry of the same number may list a member that the first does not.
  std::optional<std::vector<std::vector<std::string>>> listedGroupMemberLists(
      gid_t id) const override {
    std::vector<std::vector<std::string>> lists;
    const bool whole = GroupList::read([&](const struct group& entry) {
      if (entry.gr_gid == id) {
        lists.push_back(membersOf(entry));
      }
    });
    if (!whole) {
      return std::nullopt;
    }
    return lists;
  }

  std::optional<std::vector<uid_t>> usersWithPrimaryGroup(gid_t id) const override {
    std::vector<uid_t> users;
    const bool whole = UserList::read([&](const struct passwd& entry) {
      if (entry.pw_gid == id) {
        users.push_back(entry.pw_uid);
      }
    });
    if (!whole) {
      return std::nullopt;
    }
    return users;
  }
};

}  // namespace

bool VorlakenRecoveryAccountDatabase::isPrivateGroup(gid_t group, uid_t owner) const {
  const std::optional<User> ownerEntry = user(owner);
  if (!ownerEntry || ownerEntry->primaryGroup != group) {
    return false;
  }
  // A user listed by any entry of the number belongs to the group. A directory service may find
  // the group by its number and list no groups at all.
  std::optional<std::vector<std::vector<std::string>>> lists = listedGroupMemberLists(group);
  if (!lists) {
    return false;
  }
  if (std::optional<std::vector<std::string>> lookedUp = groupMembers(group)) {
    lists->push_back(std::move(*lookedUp));
  }
  if (lists->empty()) {
    return false;
  }
  for (const std::vector<std::string>& members : *lists) {
    if (std::any_of(members.begin(), members.end(),
                    [&](const std::string& name) { return name != ownerEntry->name; })) {
      return false;
    }
  }
  const std::optional<std::vector<uid_t>> users = usersWithPrimaryGroup(group);
  return users && std::all_of(users->begin(), users->end(), [&](uid_t id) { return id == owner; });
}

const VorlakenRecoveryAccountDatabase& VorlakenRecoveryAccountDatabase::system() {
  static const SystemAccountDatabase database;
  return database;
}

}  // namespace vorlaken
