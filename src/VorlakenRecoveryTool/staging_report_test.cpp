#include "staging_report.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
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
    std::string text;
    std::array<char, 4096> block{};
    for (;;) {
      const ssize_t count = ::read(readEnd.get(), block.data(), block.size());
      if (count <= 0) {
        return text;
      }
      text.append(block.data(), static_cast<std::size_t>(count));
    }
  }

  // Fills the pipe with 'x' until it takes no more and gives the number of bytes written.
  std::size_t fill() const {
    const std::string block(4096, 'x');
    std::size_t filled = 0;
    for (const std::size_t size : {block.size(), std::size_t{1}}) {
      ssize_t count = 0;
      while ((count = ::write(writeEnd.get(), block.data(), size)) > 0) {
        filled += static_cast<std::size_t>(count);
      }
    }
    return filled;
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

// A reader that does not read must not hold up the export, however the descriptor came: with no
// room in the pipe, the report is dropped at once and whole, as when the reader has gone.
TEST(StagingReportChannel, DropsTheReportWhenThePipeIsFull) {
  const Pipe pipe;
  const std::size_t filled = pipe.fill();
  // The descriptor as a person or another program may hand it over: blocking.
  ASSERT_EQ(::fcntl(pipe.writeEnd.get(), F_SETFL, 0), 0);
  const int descriptor = ::fcntl(pipe.writeEnd.get(), F_DUPFD_CLOEXEC, 3);
  StagingReportChannel channel = StagingReportChannel::fromText(std::to_string(descriptor).c_str());
  ASSERT_TRUE(channel.isOpen());
  std::future<void> reported = std::async(std::launch::async, [&channel] {
    channel.report({2049, 131075}, name);
  });
  // Generous for a sanitizer build on a busy machine; a report that waits would wait for good.
  if (reported.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the report waits for room in the pipe";
    // Room for the waiting write, so that the test ends.
    pipe.written();
  }
  reported.get();
  EXPECT_FALSE(channel.isOpen());
  const std::string left = pipe.written();
  EXPECT_EQ(left.size(), filled);
  EXPECT_EQ(left.find_first_not_of('x'), std::string::npos) << "a report went into the pipe";
}

}  // namespace
}  // namespace vorlaken
