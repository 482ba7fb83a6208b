#pragma once

// The one way payload files are proven before anything is decrypted: the inspector counts the
// verdicts as evidence and the exporter turns them into reasons a resource was not restored,
// each with its own names for them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "worker_pool.h"

namespace vorlaken {

// Payload files are hashed this many bytes at a time, never loaded whole.
inline constexpr std::size_t payloadFileReadByteCount = 1'048'576;

// What the workers restoring an export may hold of opened payload parts at once. A part being
// opened is in memory three times (its sealed frame as read, its ciphertext as decoded and its
// plaintext), so this lets three of the largest parts (16 MiB) be opened together, and many
// photos; a part waits while it would not fit.
inline constexpr std::size_t payloadPartMemoryBudgetByteCount = 3 * 3 * 16'777'216;

// The pool that examines payload files and restores resources: `workerCount` workers, each
// reading through a buffer of its own of payloadFileReadByteCount bytes, within
// payloadPartMemoryBudgetByteCount.
VorlakenWorkerPool payloadFilePool(std::size_t workerCount = defaultWorkerCount());

enum class VorlakenPayloadFileVerdict : std::uint8_t {
  matching,
  // Nothing at the path.
  missing,
  // The path cannot be examined, or the file cannot be opened without following a symbolic link.
  unopenable,
  // A directory, FIFO, device or socket, or a status that cannot be read through the descriptor.
  notRegularFile,
  // Empty, or of another size than expected; nothing was read.
  wrongSize,
  // A read failed, or the file changed (device, inode, size or modification time) while read.
  unreadable,
  wrongDigest,
};

// Examines `path` without following a symbolic link or blocking, and hashes it through `buffer`
// (at most its size per read), calling `afterEachRead`, when given, after every read of the
// file's bytes; whatever that throws passes through. Other failures are verdicts.
VorlakenPayloadFileVerdict checkPayloadFile(const std::filesystem::path& path,
                                            std::uint64_t expectedByteCount,
                                            std::span<const std::uint8_t> expectedSHA256,
                                            std::span<std::uint8_t> buffer,
                                            const std::function<void()>& afterEachRead = {});

}  // namespace vorlaken
