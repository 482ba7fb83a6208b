/*
 * Runs the path check on real folders and compares the file or the refusal it gives. Each table
 * row gets a new tree that would be accepted, changes its modes, owners, links or access lists, or
 * the fake accounts, and states which entry must be named and why. The accounts are made from the
 * group found on the tree, so the tree comes first, then the accounts, the change and the check.
 * The walk starts at "/", so the folders above the tree must pass as well.
 */
#include "VorlakenRecoveryAppSupport/recovery_trusted_file.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_test_support.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using bridge_test::FakeAccountDatabase;
using bridge_test::PrivateDirectory;
using bridge_test::setAccessList;
using bridge_test::writeScript;
using Path = std::filesystem::path;
using Refusal = VorlakenRecoveryTrustRefusal;
using Reason = Refusal::Reason;
using Entry = Refusal::Entry;
using Use = VorlakenRecoveryTrustedFile::Use;

// Bob's number in the fake accounts and the new owner in the rows that need root; the access lists
// spell it out as u:4242. It must differ from the running user, whom the walk accepts as an owner.
constexpr uid_t someoneElse = 4242;

// An ASSERT leaves only the function it stands in, so after a failed chmod the caller still goes
// on.
void setMode(const Path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

// A program's folders as a user whose umask is 002 makes them: folders 0775, the program 0775,
// its texts 0664, all in the user's group. The modes are set, not left to this process's umask.
struct Tree {
  explicit Tree(const Path& holder)
      : project(holder / "proj"),
        build(project / "build"),
        app(build / "app"),
        program(app / "vorlaken-recovery"),
        table(app / "strings.txt") {
    std::filesystem::create_directories(app);
    for (const Path& directory : {project, build, app}) {
      setMode(directory, 0775);
    }
    writeScript(program, "echo ran", 0775);
    writeScript(table, "not read", 0664);
    // The group is read from the folder instead of the process, because a new folder takes its
    // parent's group when the parent has the set-group-ID bit.
    struct stat status {};
    EXPECT_EQ(::stat(project.c_str(), &status), 0);
    group = status.st_gid;
  }

  // Members are initialised in the order of declaration and each path is built on an earlier one,
  // so this order must stay.
  Path project;
  Path build;
  Path app;
  Path program;
  Path table;
  gid_t group = 0;
};

// The running user, called ann here, whose primary group is the tree's and holds nobody else.
FakeAccountDatabase privateGroupOf(const Tree& tree) {
  FakeAccountDatabase accounts;
  accounts.users = {{::geteuid(), "ann", tree.group}, {someoneElse, "bob", someoneElse + 1}};
  // The member lists are empty although each group has a user: primary membership stands in the
  // user's record, not in the group's list.
  accounts.groups = {{tree.group, {}}, {someoneElse + 1, {}}};
  return accounts;
}

struct WalkCase {
  std::string name;
  std::function<void(const Tree&, FakeAccountDatabase&)> change;
  // The file checked, and how it is to be used.
  Path Tree::*target;
  Use use;
  // Nothing: accepted.
  std::function<std::optional<Refusal>(const Tree&)> refusal;
  // Set for rows that change an owner; without root they are passed over silently.
  bool needsRoot = false;
};

std::function<std::optional<Refusal>(const Tree&)> accepted() {
  return [](const Tree&) { return std::nullopt; };
}

// The place is a pointer to a member because the rows are written before any tree exists; it
// becomes a path once the row's own tree is there.
std::function<std::optional<Refusal>(const Tree&)> refusedAt(Path Tree::*where, Reason reason,
                                                             Entry entry) {
  // Captured by copy, since the lambda is called long after this function has returned.
  return [=](const Tree& tree) { return Refusal{tree.*where, reason, entry}; };
}

TEST(TrustedFile, AGroupThatHoldsOnlyTheOwnerMayWriteAndNoOtherMay) {
  const std::vector<WalkCase> cases = {
      {"a program in folders made under umask 002, in a private group",
       [](const Tree&, FakeAccountDatabase&) {}, &Tree::program, Use::execute, accepted()},
      {"texts in folders made under umask 002, in a private group",
       [](const Tree&, FakeAccountDatabase&) {}, &Tree::table, Use::read, accepted()},
      // The first folder from "/" down that is at fault is the one named.
      {"a group that lists another member",
       [](const Tree& t, FakeAccountDatabase& a) {
         // Ann is the owner, so bob alone makes the group shared. The folders and the program are
         // all group-writable, but the walk stops at the project folder, which it meets first.
         a.groups[t.group] = {"ann", "bob"};
       },
       &Tree::program, Use::execute,
       refusedAt(&Tree::project, Reason::groupWritable, Entry::directory)},
      {"a group that is another user's primary group too",
       [](const Tree& t, FakeAccountDatabase& a) {
         // Carl is in no member list; only his primary group makes him a member, so a look at the
         // list alone would miss him.
         a.users.push_back({4243, "carl", t.group});
       },
       &Tree::table, Use::read, refusedAt(&Tree::project, Reason::groupWritable, Entry::directory)},
      {"a group that is not the owner's primary group",
       [](const Tree& t, FakeAccountDatabase& a) { a.users.front().primaryGroup = t.group + 1; },
       &Tree::table, Use::read, refusedAt(&Tree::project, Reason::groupWritable, Entry::directory)},
      {"a shared group that may write only the program",
       [](const Tree& t, FakeAccountDatabase& a) {
         // At 0755 these folders give their group no write bit, so the walk passes them and
         // reaches the program, which is still 0775.
         for (const Path& directory : {t.project, t.build, t.app}) {
           setMode(directory, 0755);
         }
         a.groups[t.group] = {"bob"};
       },
       &Tree::program, Use::execute, refusedAt(&Tree::program, Reason::groupWritable, Entry::file)},
      {"a folder others may write, in a private group",
       [](const Tree& t, FakeAccountDatabase&) { setMode(t.build, 0777); }, &Tree::program,
       Use::execute, refusedAt(&Tree::build, Reason::othersWritable, Entry::directory)},
      {"texts others may write, in a private group",
       [](const Tree& t, FakeAccountDatabase&) { setMode(t.table, 0666); }, &Tree::table, Use::read,
       refusedAt(&Tree::table, Reason::othersWritable, Entry::file)},
      // The folder a link leads to is named, where it really is.
      {"a link to a folder that a shared group may write",
       [](const Tree& t, FakeAccountDatabase& a) {
         // Only the app folder keeps 0775, so the first fault lies behind the link.
         for (const Path& directory : {t.project, t.build}) {
           setMode(directory, 0755);
         }
         std::filesystem::rename(t.app, t.project / "elsewhere");
         // The target is absolute, so the walk starts again from "/" and reaches the folder by its
         // new name.
         std::filesystem::create_directory_symlink(t.project / "elsewhere", t.app);
         a.groups[t.group] = {"bob"};
       },
       &Tree::program, Use::execute,
       [](const Tree& t) {
         return Refusal{t.project / "elsewhere", Reason::groupWritable, Entry::directory};
       }},
      // With an access list, the mode's group bits are the list's mask; each entry is judged by
      // itself, limited by the mask. The lists name user 4242 and group 4244, which need not
      // exist: an entry's qualifier is only a number.
      {"a folder on the way that an access list lets another user write",
       [](const Tree& t, FakeAccountDatabase&) {
         // The named entry and the mask both allow writing, and 4242 is neither root nor, as the
         // row assumes, the running user. The owning group may write too, but named entries are
         // judged before it.
         setAccessList(t.project, "u::rwx,u:4242:rwx,g::rwx,m::rwx,o::r-x");
       },
       &Tree::program, Use::execute,
       refusedAt(&Tree::project, Reason::accessListWritable, Entry::directory)},
      {"a folder on the way that an access list lets another group write",
       [](const Tree& t, FakeAccountDatabase&) {
         setAccessList(t.app, "u::rwx,g::rwx,g:4244:rwx,m::rwx,o::r-x");
       },
       &Tree::table, Use::read,
       refusedAt(&Tree::app, Reason::accessListWritable, Entry::directory)},
      {"a program that an access list lets another user write",
       [](const Tree& t, FakeAccountDatabase&) {
         // The folders keep their plain modes and private group, so the walk gets as far as the
         // program.
         setAccessList(t.program, "u::rwx,u:4242:rwx,g::rwx,m::rwx,o::r-x");
       },
       &Tree::program, Use::execute,
       refusedAt(&Tree::program, Reason::accessListWritable, Entry::file)},
      {"texts that an access list lets another group write",
       [](const Tree& t, FakeAccountDatabase&) {
         setAccessList(t.table, "u::rw-,g::rw-,g:4244:rw-,m::rw-,o::r--");
       },
       &Tree::table, Use::read, refusedAt(&Tree::table, Reason::accessListWritable, Entry::file)},
      {"an access list whose mask takes writing away from another user",
       [](const Tree& t, FakeAccountDatabase&) {
         // The entry's rwx limited by the mask's r-x leaves r-x, so user 4242 can not write.
         setAccessList(t.build, "u::rwx,u:4242:rwx,g::rwx,m::r-x,o::r-x");
       },
       &Tree::program, Use::execute, accepted()},
      {"an access list that lets another user and group only read",
       [](const Tree& t, FakeAccountDatabase&) {
         // The mask rwx shows up as a group write bit in the mode, yet 4242 and 4244 are each left
         // with r-x; the one group that may write is the private one.
         setAccessList(t.build, "u::rwx,u:4242:r-x,g::rwx,g:4244:r-x,m::rwx,o::r-x");
         setAccessList(t.program, "u::rwx,u:4242:r-x,g::rwx,g:4244:r-x,m::rwx,o::r-x");
       },
       &Tree::program, Use::execute, accepted()},
      {"an access list that names the owner",
       [](const Tree& t, FakeAccountDatabase&) {
         // The walk skips an entry for the running user even when it allows writing, as that user
         // may change the tree anyway.
         setAccessList(t.build,
                       "u::rwx,u:" + std::to_string(::geteuid()) + ":rwx,g::rwx,m::rwx,o::r-x");
       },
       &Tree::program, Use::execute, accepted()},
      // The mask allows more than the owning group's own entry: the group may not write.
      {"a shared group whose entry in the access lists does not allow writing",
       [](const Tree& t, FakeAccountDatabase& a) {
         for (const Path& directory : {t.project, t.build, t.app}) {
           setAccessList(directory, "u::rwx,u:4242:r-x,g::r-x,m::rwx,o::r-x");
         }
         // The program has no list, so its own mode has to take writing away from the shared
         // group.
         setMode(t.program, 0755);
         a.groups[t.group] = {"bob"};
       },
       &Tree::program, Use::execute, accepted()},
      {"a shared group that an access list lets write",
       [](const Tree& t, FakeAccountDatabase& a) {
         // User 4242 may only read and so is no fault; the owning group has rwx under a mask of
         // rwx, and bob makes that group shared.
         setAccessList(t.project, "u::rwx,u:4242:r-x,g::rwx,m::rwx,o::r-x");
         a.groups[t.group] = {"bob"};
       },
       &Tree::program, Use::execute,
       refusedAt(&Tree::project, Reason::groupWritable, Entry::directory)},
      {"no program",
       [](const Tree& t, FakeAccountDatabase&) { std::filesystem::remove(t.program); },
       &Tree::program, Use::execute,
       refusedAt(&Tree::program, Reason::missingOrUnusable, Entry::file)},
      {"a program that may not be executed",
       [](const Tree& t, FakeAccountDatabase&) { setMode(t.program, 0664); }, &Tree::program,
       Use::execute, refusedAt(&Tree::program, Reason::missingOrUnusable, Entry::file)},
      {"a folder where the texts should be",
       [](const Tree& t, FakeAccountDatabase&) {
         // The refusal still says file: it carries what the walk wanted at the last name, not what
         // it found there.
         std::filesystem::remove(t.table);
         std::filesystem::create_directory(t.table);
       },
       &Tree::table, Use::read, refusedAt(&Tree::table, Reason::missingOrUnusable, Entry::file)},
      {"a folder in a private group owned by someone else",
       [](const Tree& t, FakeAccountDatabase&) {
         // A group of -1 leaves the group as it was. The owner is judged before any mode or group,
         // so the private group does not help.
         ASSERT_EQ(::lchown(t.build.c_str(), someoneElse, static_cast<gid_t>(-1)), 0);
       },
       &Tree::program, Use::execute,
       refusedAt(&Tree::build, Reason::anotherOwner, Entry::directory), true},
      {"a link owned by someone else",
       [](const Tree& t, FakeAccountDatabase&) {
         std::filesystem::rename(t.table, t.app / "texts");
         std::filesystem::create_symlink("texts", t.table);
         // lchown changes the link itself, where chown would follow it and give away the texts
         // instead.
         ASSERT_EQ(::lchown(t.table.c_str(), someoneElse, static_cast<gid_t>(-1)), 0);
       },
       &Tree::table, Use::read, refusedAt(&Tree::table, Reason::anotherOwner, Entry::symbolicLink),
       true},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      continue;  // only root can give a file away
    }
    const PrivateDirectory holder;
    const Tree tree(holder.path());
    FakeAccountDatabase accounts = privateGroupOf(tree);
    // A failed ASSERT inside the change ends only that lambda, so the check below still runs and
    // may report a second failure.
    c.change(tree, accounts);
    const std::optional<Refusal> expected = c.refusal(tree);

    // Passing the fake keeps the answers about groups independent of the accounts on the machine
    // that runs the test.
    std::variant<VorlakenRecoveryTrustedFile, Refusal> checked =
        VorlakenRecoveryTrustedFile::check(tree.*c.target, c.use, accounts);
    if (expected) {
      // This has to be an ASSERT, since std::get on the other alternative would throw.
      ASSERT_TRUE(std::holds_alternative<Refusal>(checked));
      EXPECT_EQ(std::get<Refusal>(checked), *expected);
    } else {
      // The streamed refusal is evaluated only when the assertion fails, and then the variant does
      // hold one.
      ASSERT_TRUE(std::holds_alternative<VorlakenRecoveryTrustedFile>(checked))
          << std::get<Refusal>(checked);
      const VorlakenRecoveryTrustedFile& file = std::get<VorlakenRecoveryTrustedFile>(checked);
      // The descriptor must lie above 0, 1 and 2, even if one of those was free when the file was
      // opened.
      EXPECT_GT(file.descriptor(), STDERR_FILENO);
      EXPECT_EQ(file.byteCount(), std::filesystem::file_size(tree.*c.target));
    }
  }
}

// The path is turned down before the walk begins and comes back unchanged, not made absolute.
TEST(TrustedFile, ARelativePathIsRefusedAsItIs) {
  // The parentheses around the expected refusal keep the commas in its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(std::get<Refusal>(VorlakenRecoveryTrustedFile::check("resources/bin/tool", Use::read)),
            (Refusal{"resources/bin/tool", Reason::missingOrUnusable, Entry::file}));
}

}  // namespace
}  // namespace vorlaken
