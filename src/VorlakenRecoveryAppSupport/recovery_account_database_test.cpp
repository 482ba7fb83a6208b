#include "VorlakenRecoveryAppSupport/recovery_account_database.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_test_support.h"

namespace vorlaken {
namespace {

using bridge_test::FakeAccountDatabase;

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
      {"a group shared by all users", [](FakeAccountDatabase&) {}, users, false},
      {"a group without members that is not the owner's primary group",
       [](FakeAccountDatabase& a) { a.groups[users] = {}; }, users, false},
      {"an owner the database does not know",
       [](FakeAccountDatabase& a) { a.users.erase(a.users.begin() + 1); }, annsGroup, false},
      {"a group the database does not know",
       [](FakeAccountDatabase& a) { a.groups.erase(annsGroup); }, annsGroup, false},
      {"a list of users that can not be read to its end",
       [](FakeAccountDatabase& a) { a.listOfUsersReadable = false; }, annsGroup, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccountDatabase accounts = privateGroupSystem();
    c.change(accounts);
    EXPECT_EQ(accounts.isPrivateGroup(c.group, ann), c.isPrivate);
  }
}

}  // namespace
}  // namespace vorlaken
