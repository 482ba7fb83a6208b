#include "VorlakenRecoveryApp/recovery_self_test_mode.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include "recovery_test_support.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {
namespace {

using Path = std::filesystem::path;
using testkit::ScopedVariable;

// A bundle whose `vorlaken-recovery` is a shell script, and the two files this process's side of
// the self-test writes into.
class SelfTestBundle {
 public:
  explicit SelfTestBundle(const std::string& body) {
    const Path bin = directory_.path() / "resources" / "bin";
    std::filesystem::create_directories(bin);
    // Not left to the umask: the bridge refuses a program in a directory others may write.
    ::chmod(bin.parent_path().c_str(), 0700);
    ::chmod(bin.c_str(), 0700);
    std::ofstream(bin / "vorlaken-recovery") << "#!/bin/sh\n" << body << "\n";
    ::chmod((bin / "vorlaken-recovery").c_str(), 0700);
  }

  struct Run {
    int status;
    std::string standardOutput;
    std::string standardError;
  };

  Run run() const {
    std::FILE* output = std::tmpfile();
    std::FILE* error = std::tmpfile();
    // The self-test looks up the user's temporary directory, as the desktop program does; here it
    // is the bundle's directory, so the directory a run keeps there goes with the bundle instead
    // of staying in the system's.
    const ScopedVariable runtime("XDG_RUNTIME_DIR", std::nullopt);
    const ScopedVariable temporary("TMPDIR", directory_.path().string());
    const int status = RecoverySelfTestMode::run(
        VorlakenRecoveryBundle::atDirectory(directory_.path()), ::fileno(output), ::fileno(error));
    Run result{status, contents(output), contents(error)};
    std::fclose(output);
    std::fclose(error);
    return result;
  }

  const Path& path() const { return directory_.path(); }

 private:
  static std::string contents(std::FILE* file) {
    std::rewind(file);
    std::string text;
    std::array<char, 4096> block{};
    for (std::size_t count; (count = std::fread(block.data(), 1, block.size(), file)) > 0;) {
      text.append(block.data(), count);
    }
    return text;
  }

  recovery_test::TemporaryDirectory directory_;
};

TEST(SelfTest, IsRequestedOnlyByTheExactArgument) {
  struct Case {
    std::vector<const char*> arguments;
    bool requested;
  };
  const std::vector<Case> cases = {
      {{"vorlaken-recovery-app", "--self-test"}, true},
      {{"vorlaken-recovery-app", "-platform", "offscreen", "--self-test"}, true},
      {{"--self-test"}, true},
      {{"vorlaken-recovery-app"}, false},
      {{"vorlaken-recovery-app", "--self-test=1"}, false},
      {{"vorlaken-recovery-app", "-self-test"}, false},
      {{"vorlaken-recovery-app", "self-test"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(RecoverySelfTestMode::isRequested(c.arguments), c.requested);
  }
}

TEST(SelfTest, CopiesTheChildsOutputsAndEndsAsTheChildEnded) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string standardOutput;
    std::string standardError;
  };
  const std::vector<Case> cases = {
      {"passed", "[ \"$1\" = self-test ] && [ $# -eq 1 ] && printf 'ok\\n'", 0, "ok\n", ""},
      {"failed with a message", "printf 'broken\\n' >&2; exit 4", 4, "", "broken\n"},
      {"both outputs", "printf out; printf err >&2; exit 1", 1, "out", "err"},
      {"nothing read from standard input", "read line && exit 7; exit 0", 0, "", ""},
      // A signal's status as a shell reports it, never a wrapped negative number.
      {"ended by SIGKILL", "printf partial; kill -KILL $$", 128 + 9, "partial", ""},
      {"ended by SIGTERM", "kill -TERM $$", 128 + 15, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SelfTestBundle bundle(c.body);
    const SelfTestBundle::Run run = bundle.run();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.standardOutput, c.standardOutput);
    EXPECT_EQ(run.standardError, c.standardError);
  }
}

// The first line is what callers match; a program that someone else could change adds a line that
// names the folder or file at fault.
TEST(SelfTest, AMissingOrUnsafeProgramFailsWithTheFixedMessage) {
  struct Case {
    const char* name;
    std::function<void(const Path& bin)> spoil;
    std::function<std::string(const Path& bin)> explanation;
  };
  const std::vector<Case> cases = {
      {"no program", [](const Path& bin) { std::filesystem::remove(bin / "vorlaken-recovery"); },
       [](const Path&) { return ""; }},
      {"a program others may write",
       [](const Path& bin) { ::chmod((bin / "vorlaken-recovery").c_str(), 0777); },
       [](const Path& bin) {
         return "The file " + (bin / "vorlaken-recovery").string() +
                " can be changed by any user of this computer, so Vorlaken Recovery will not use "
                "it.\n";
       }},
      {"a folder others may write",
       [](const Path& bin) { ::chmod(bin.parent_path().c_str(), 0757); },
       [](const Path& bin) {
         return "The folder " + bin.parent_path().string() +
                " can be changed by any user of this computer, so Vorlaken Recovery will not use "
                "the program and texts inside it.\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SelfTestBundle bundle("printf never");
    const Path bin = bundle.path() / "resources" / "bin";
    c.spoil(bin);
    const SelfTestBundle::Run run = bundle.run();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, "Vorlaken Recovery app self-test failed.\n" + c.explanation(bin));
  }
}

}  // namespace
}  // namespace vorlaken
