#include "staging_report.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VorlakenCryptoSupport/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace vorlaken {
namespace {

constexpr std::string_view name = ".vorlaken-recovery-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.tmp";

struct Pipe {
  Pipe() {
    int descriptors[2];
    if (::pipe2(descriptors, O_CLOEXEC | O_NONBLOCK) != 0) {
      std::abort();
    }
    readEnd = UniqueFileDescriptor(descriptors[0]);
    writeEnd = UniqueFileDescriptor(descriptors[1]);
  }

  // Everything written into the pipe so far.
  std::string written() const {
    std::string text(4096, '\0');
    const ssize_t count = ::read(readEnd.get(), text.data(), text.size());
    text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return text;
  }

  UniqueFileDescriptor readEnd;
  UniqueFileDescriptor writeEnd;
};

// Only a pipe's write end above standard error is a channel: a report must never land in the
// documents on standard output or error, in a file, or anywhere a mistyped value points.
TEST(StagingReportChannel, TakesOnlyAPipesWriteEndAboveStandardError) {
  const Pipe pipe;
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int closed = ::dup(pipe.readEnd.get());
  ::close(closed);
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool open;
  };
  const std::vector<Case> cases = {
      {"a pipe's write end", std::to_string(pipe.writeEnd.get()), true},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"not a number", "three", false},
      {"a number and more", std::to_string(pipe.writeEnd.get()) + " ", false},
      {"a sign", "+" + std::to_string(pipe.writeEnd.get()), false},
      {"negative", "-1", false},
      {"standard output", "1", false},
      {"standard error", "2", false},
      {"a pipe's read end", std::to_string(pipe.readEnd.get()), false},
      {"a file", std::to_string(::fileno(file)), false},
      {"nothing open", std::to_string(closed), false},
      {"beyond any descriptor", "99999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that each case owns what it closes.
    std::string value = c.value.value_or("");
    if (c.open) {
      value = std::to_string(::fcntl(pipe.writeEnd.get(), F_DUPFD_CLOEXEC, 3));
    }
    const StagingReportChannel channel =
        StagingReportChannel::fromText(c.value ? value.c_str() : nullptr);
    EXPECT_EQ(channel.isOpen(), c.open);
  }
  std::fclose(file);
}

TEST(StagingReportChannel, ReportsOnceInOneLineAndCloses) {
  const Pipe pipe;
  const int descriptor = ::fcntl(pipe.writeEnd.get(), F_DUPFD_CLOEXEC, 3);
  StagingReportChannel channel = StagingReportChannel::fromText(std::to_string(descriptor).c_str());
  ASSERT_TRUE(channel.isOpen());
  channel.report({2049, 131075}, name);
  EXPECT_FALSE(channel.isOpen());
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
  channel.report({2049, 131076}, name);
  EXPECT_EQ(pipe.written(), "2049 131075 " + std::string(name) + "\n");
}

}  // namespace
}  // namespace vorlaken
