#include "VorlakenTestKit/trusted_bundle.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

namespace vorlaken::testkit {
namespace {

using Path = std::filesystem::path;
using std::filesystem::perms;

// A bundle as the build lays one out: a program, and "resources" with the command line and a
// table. The modes are set, not left to the umask.
void layOutBundle(const Path& built) {
  std::filesystem::create_directories(built / "resources" / "bin");
  std::filesystem::create_directories(built / "resources" / "tables");
  for (const Path& directory :
       {built, built / "resources", built / "resources" / "bin", built / "resources" / "tables"}) {
    std::filesystem::permissions(directory, perms(0755));
  }
  writeFile(built / "program", bytesOf("#!/bin/sh\n"));
  writeFile(built / "resources" / "bin" / "tool", bytesOf("#!/bin/sh\nexit 0\n"));
  writeFile(built / "resources" / "tables" / "en.txt", bytesOf("\"Check backup\" = \"Check\";\n"));
  std::filesystem::permissions(built / "program", perms(0755));
  std::filesystem::permissions(built / "resources" / "bin" / "tool", perms(0755));
  std::filesystem::permissions(built / "resources" / "tables" / "en.txt", perms(0644));
}

// A build tree others could replace, through any directory above the bundle, is run from a
// private copy that carries what the bundle needs; one nobody else can touch is run in place.
TEST(TrustedBundle, ABundleOthersCouldReplaceIsRunFromAPrivateCopy) {
  struct Case {
    const char* name;
    perms holderMode;
    bool copied;
  };
  for (const Case& c : {Case{"kept by the user alone", perms(0755), false},
                        Case{"writable by the group", perms(0775), true},
                        Case{"writable by others", perms(0757), true}}) {
    SCOPED_TRACE(c.name);
    const TemporaryDirectory temporary;
    const Path holder = temporary.path() / "build";
    const Path built = holder / "bundle";
    std::filesystem::create_directory(holder);
    layOutBundle(built);
    std::filesystem::permissions(holder, c.holderMode);

    const Path trusted = trustedBundleDirectory(built, {"program"});

    EXPECT_EQ(trusted != built, c.copied) << trusted;
    EXPECT_TRUE(keptByRootAndUserAlone(trusted));
    EXPECT_EQ(readFile(trusted / "resources" / "tables" / "en.txt"),
              readFile(built / "resources" / "tables" / "en.txt"));
    for (const Path& program : {trusted / "program", trusted / "resources" / "bin" / "tool"}) {
      const perms mode = std::filesystem::status(program).permissions();
      EXPECT_NE(mode & perms::owner_exec, perms::none) << program;
      EXPECT_EQ(mode & (perms::group_write | perms::others_write), perms::none) << program;
    }
    // One copy serves the whole process.
    EXPECT_EQ(trustedBundleDirectory(built, {"program"}), trusted);
  }
}

}  // namespace
}  // namespace vorlaken::testkit
