#include "VorlakenRecoveryAppSupport/recovery_account_database.h"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_test_support.h"

namespace vorlaken {
namespace {

using bridge_test::FakeAccountDatabase;
using testing::Contains;

constexpr uid_t ann = 1000;
constexpr gid_t annsGroup = 1000;
constexpr gid_t users = 100;

// Ann with a group of her own, as a system that gives each user a private group sets her up; each
// case changes one thing.
FakeAccountDatabase privateGroupSystem() {
  FakeAccountDatabase accounts;
  accounts.users = {{0, "root", 0}, {ann, "ann", annsGroup}, {1001, "bob", 1001}};
  accounts.groups = {{0, {}}, {annsGroup, {}}, {1001, {}}, {users, {"ann", "bob"}}};
  return accounts;
}

TEST(AccountDatabase, APrivateGroupHoldsNobodyButItsOwner) {
  struct Case {
    const char* name;
    std::function<void(FakeAccountDatabase&)> change;
    gid_t group;
    bool isPrivate;
  };
  const std::vector<Case> cases = {
      {"the owner's own group", [](FakeAccountDatabase&) {}, annsGroup, true},
      {"the owner's own group, listing her as member too",
       [](FakeAccountDatabase& a) { a.groups[annsGroup] = {"ann"}; }, annsGroup, true},
      {"root's group", [](FakeAccountDatabase&) {}, 0, false},
      {"a group listing another member",
       [](FakeAccountDatabase& a) {
         a.groups[annsGroup] = {"ann", "bob"};
       },
       annsGroup, false},
      {"a group listing only another member",
       [](FakeAccountDatabase& a) { a.groups[annsGroup] = {"bob"}; }, annsGroup, false},
      {"a group that is also another user's primary group",
       [](FakeAccountDatabase& a) {
         a.users.push_back({1002, "carl", annsGroup});
       },
       annsGroup, false},
      // A user listed by another entry of the same number belongs to the group as well.
      {"a second entry of the group's number that lists another member",
       [](FakeAccountDatabase& a) {
         a.furtherGroups.emplace(annsGroup, std::vector<std::string>{"bob"});
       },
       annsGroup, false},
      {"a second entry of the group's number that lists only the owner",
       [](FakeAccountDatabase& a) {
         a.furtherGroups.emplace(annsGroup, std::vector<std::string>{"ann"});
       },
       annsGroup, true},
      // A directory service with enumeration off finds the group by its number and lists none.
      {"the owner's own group, found only by its number",
       [](FakeAccountDatabase& a) { a.unlisted.insert(annsGroup); }, annsGroup, true},
      {"a group found only by its number that lists another member",
       [](FakeAccountDatabase& a) {
         a.unlisted.insert(annsGroup);
         a.groups[annsGroup] = {"ann", "bob"};
       },
       annsGroup, false},
      {"a group found only by its number, with a listed entry of its number that lists another "
       "member",
       [](FakeAccountDatabase& a) {
         a.unlisted.insert(annsGroup);
         a.furtherGroups.emplace(annsGroup, std::vector<std::string>{"bob"});
       },
       annsGroup, false},
      {"a group shared by all users", [](FakeAccountDatabase&) {}, users, false},
      {"a group without members that is not the owner's primary group",
       [](FakeAccountDatabase& a) { a.groups[users] = {}; }, users, false},
      {"an owner the database does not know",
       [](FakeAccountDatabase& a) { a.users.erase(a.users.begin() + 1); }, annsGroup, false},
      {"a group the database does not know",
       [](FakeAccountDatabase& a) { a.groups.erase(annsGroup); }, annsGroup, false},
      {"a list of users that can not be read to its end",
       [](FakeAccountDatabase& a) { a.listOfUsersReadable = false; }, annsGroup, false},
      {"a list of groups that can not be read to its end",
       [](FakeAccountDatabase& a) { a.listOfGroupsReadable = false; }, annsGroup, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccountDatabase accounts = privateGroupSystem();
    c.change(accounts);
    EXPECT_EQ(accounts.isPrivateGroup(c.group, ann), c.isPrivate);
  }
}

// The machine's group file, read here line by line: every entry it holds for a number, also a
// second one that `groupadd -o` added, is among the system database's lists for that number, and
// so is what a lookup by the number finds.
TEST(AccountDatabase, TheSystemDatabaseListsEveryEntryOfAGroupNumber) {
  std::ifstream file("/etc/group");
  ASSERT_TRUE(file);
  std::multimap<gid_t, std::vector<std::string>> entries;
  for (std::string line; std::getline(file, line);) {
    // name:password:number:member,member,...
    std::vector<std::string> fields;
    std::stringstream fieldsOfLine(line);
    for (std::string field; std::getline(fieldsOfLine, field, ':');) {
      fields.push_back(field);
    }
    if (fields.size() < 3 || fields[2].empty() ||
        fields[2].find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::vector<std::string> members;
    std::stringstream membersOfLine(fields.size() > 3 ? fields[3] : "");
    for (std::string member; std::getline(membersOfLine, member, ',');) {
      members.push_back(member);
    }
    entries.emplace(static_cast<gid_t>(std::stoul(fields[2])), members);
  }
  ASSERT_FALSE(entries.empty());
  for (const auto& [id, members] : entries) {
    SCOPED_TRACE(id);
    const auto lists = VorlakenRecoveryAccountDatabase::system().listedGroupMemberLists(id);
    ASSERT_TRUE(lists);
    EXPECT_THAT(*lists, Contains(members));
    // The lookup by number finds one of them, the first.
    const auto lookedUp = VorlakenRecoveryAccountDatabase::system().groupMembers(id);
    ASSERT_TRUE(lookedUp);
    EXPECT_THAT(*lists, Contains(*lookedUp));
  }
}

}  // namespace
}  // namespace vorlaken
