#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vorlaken {

// The users and groups of the system, as far as the trust walk asks about them (see
// VorlakenRecoveryTrustedFile). The system's database is read through the C library, so every
// source that nsswitch.conf names counts; tests give one of their own.
class VorlakenRecoveryAccountDatabase {
 public:
  struct User {
    std::string name;
    gid_t primaryGroup = 0;
  };

  virtual ~VorlakenRecoveryAccountDatabase() = default;

  // The user `id`; nothing when there is no such user or the database can not be read.
  virtual std::optional<User> user(uid_t id) const = 0;
  // The names listed as members by the entry that looking the group up by its number finds
  // (getgrgid_r). A directory service that lists no groups (sssd and FreeIPA clients by default)
  // still answers this. Nothing when no entry has the number or it can not be looked up.
  virtual std::optional<std::vector<std::string>> groupMembers(gid_t id) const = 0;
  // The names listed as members by every entry of the list of groups whose number is `id`, one
  // list per entry: more than one group name may share a number (`groupadd -o`), and a user listed
  // by any of them belongs to the group. The users whose primary group it is are not among them
  // unless listed too. No list when the list shows no entry of the number; nothing when the list
  // of groups can not be read to its end.
  virtual std::optional<std::vector<std::vector<std::string>>> listedGroupMemberLists(
      gid_t id) const = 0;
  // Every user whose primary group is `id`; nothing when the list of users can not be read to its
  // end.
  virtual std::optional<std::vector<uid_t>> usersWithPrimaryGroup(gid_t id) const = 0;

  // Whether the group `group` holds nobody but `owner`: it is the owner's primary group, neither
  // the entry a lookup by its number finds nor any entry of its number in the list of groups lists
  // a member but the owner, and it is no other user's primary group. A group that only the lookup
  // finds is not thereby shared. Systems that give each user a group of their own (and a umask of
  // 002) make such a group own every file the user makes. False whenever the database can not
  // tell.
  bool isPrivateGroup(gid_t group, uid_t owner) const;

  // The system's database: getpwuid_r, getgrgid_r, getgrent_r and getpwent_r. Safe to use from any
  // thread.
  static const VorlakenRecoveryAccountDatabase& system();
};

}  // namespace vorlaken
