#pragma once

// Helpers of this module's tests; included by the tests only.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VorlakenRecoveryAppSupport/recovery_account_database.h"

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken::bridge_test {

// A fresh private directory (mode 0700) under the system's temporary directory, removed with its
// contents when the object goes.
class PrivateDirectory {
 public:
  PrivateDirectory() {
    std::string pattern = std::filesystem::temp_directory_path() / "vorlaken-bridge-test.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    path_ = pattern;
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a /bin/sh script with `body` at `path`, with permissions `mode`.
inline void writeScript(const std::filesystem::path& path, std::string_view body,
                        mode_t mode = 0700) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << "#!/bin/sh\n" << body << "\n";
    if (!file) {
      std::abort();
    }
  }
  if (::chmod(path.c_str(), mode) != 0) {
    std::abort();
  }
}

// `path` as one word of a /bin/sh script, whatever characters the temporary directory's name has.
inline std::string shellQuoted(const std::filesystem::path& path) {
  std::string quoted = "'";
  for (const char c : path.string()) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Gives `path` the access control list `text`, written as acl_from_text reads it
// ("u::rwx,u:4242:rwx,g::r-x,m::rwx,o::r-x"; a user or group may be given by its number alone,
// whether or not the machine knows it).
inline void setAccessList(const std::filesystem::path& path, const std::string& text) {
  acl_t list = ::acl_from_text(text.c_str());
  if (list == nullptr || ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, list) != 0) {
    std::perror(("access list " + text + " on " + path.string()).c_str());
    std::abort();
  }
  ::acl_free(list);
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::string textOf(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The names in `directory`, sorted.
inline std::vector<std::string> entriesOf(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Users and groups as a test states them, never the machine's.
class FakeAccountDatabase final : public VorlakenRecoveryAccountDatabase {
 public:
  struct Account {
    uid_t id;
    std::string name;
    gid_t primaryGroup;
  };

  std::optional<User> user(uid_t id) const override {
    for (const Account& account : users) {
      if (account.id == id) {
        return User{account.name, account.primaryGroup};
      }
    }
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> groupMembers(gid_t id) const override {
    if (const auto group = groups.find(id); group != groups.end()) {
      return group->second;
    }
    return std::nullopt;
  }
  std::optional<std::vector<std::vector<std::string>>> listedGroupMemberLists(
      gid_t id) const override {
    if (!listOfGroupsReadable) {
      return std::nullopt;
    }
    std::vector<std::vector<std::string>> lists;
    if (const auto group = groups.find(id); group != groups.end() && !unlisted.contains(id)) {
      lists.push_back(group->second);
    }
    const auto [first, last] = furtherGroups.equal_range(id);
    for (auto group = first; group != last; ++group) {
      lists.push_back(group->second);
    }
    return lists;
  }
  std::optional<std::vector<uid_t>> usersWithPrimaryGroup(gid_t id) const override {
    if (!listOfUsersReadable) {
      return std::nullopt;
    }
    std::vector<uid_t> found;
    for (const Account& account : users) {
      if (account.primaryGroup == id) {
        found.push_back(account.id);
      }
    }
    return found;
  }

  std::vector<Account> users;
  // Each group by its id, with the names it lists as members: what a lookup by the id finds, and
  // the list of groups shows unless the id is in `unlisted`.
  std::map<gid_t, std::vector<std::string>> groups;
  // Groups of `groups` that the list of groups leaves out, as a directory service does that
  // enumerates nothing.
  std::set<gid_t> unlisted;
  // Entries of the group database that reuse the id of one in `groups` (`groupadd -o`), each with
  // the names it lists as members.
  std::multimap<gid_t, std::vector<std::string>> furtherGroups;
  bool listOfUsersReadable = true;
  bool listOfGroupsReadable = true;
};

}  // namespace vorlaken::bridge_test
