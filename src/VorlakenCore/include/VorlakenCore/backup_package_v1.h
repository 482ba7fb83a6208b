#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VorlakenCore/backup_format_header_v1.h"
#include "VorlakenCore/system_calls.h"
#include "VorlakenCryptoSupport/vorlaken_error.h"

namespace vorlaken {

enum class VorlakenBackupPackageV1ErrorCode : std::uint8_t {
  invalidRootEntry,
  invalidPackageExtension,
  destinationAlreadyExists,
  invalidParentDirectory,
  invalidPackageRoot,
  invalidRootEntrySet,
  headerTooLarge,
  nonCanonicalHeader,
};

// Refusals of the package opener and creator. invalidRootEntry carries the entry name; the other
// cases carry nothing (an empty name).
class VorlakenBackupPackageV1Error final : public VorlakenError {
 public:
  using Code = VorlakenBackupPackageV1ErrorCode;

  // A present root entry of the wrong kind or a symbolic link, a name that is not a required
  // directory name, or a format header that is not a regular file.
  static VorlakenBackupPackageV1Error invalidRootEntry(std::string entryName);
  // The last path component does not end in ".vorlaken" with a non-empty stem.
  static VorlakenBackupPackageV1Error invalidPackageExtension();
  // Something (even a dangling symbolic link) stands at the destination or the staging path.
  static VorlakenBackupPackageV1Error destinationAlreadyExists();
  // The destination's parent is not a directory, is a symbolic link or cannot be inspected.
  static VorlakenBackupPackageV1Error invalidParentDirectory();
  // The root is not a directory, is a symbolic link or cannot be inspected; or, during create, a
  // directory synchronisation failed.
  static VorlakenBackupPackageV1Error invalidPackageRoot();
  // The root cannot be listed within its bound, lacks a required entry or holds one not allowed.
  static VorlakenBackupPackageV1Error invalidRootEntrySet();
  // The format header is larger than 4,096 bytes.
  static VorlakenBackupPackageV1Error headerTooLarge();
  // Re-encoding the decoded header does not give the file's bytes.
  static VorlakenBackupPackageV1Error nonCanonicalHeader();

  Code code() const noexcept { return code_; }
  const std::string& entryName() const noexcept { return entryName_; }
  const char* what() const noexcept override;

  friend bool operator==(const VorlakenBackupPackageV1Error& a,
                         const VorlakenBackupPackageV1Error& b) noexcept {
    return a.code_ == b.code_ && a.entryName_ == b.entryName_;
  }
  friend std::ostream& operator<<(std::ostream& out, const VorlakenBackupPackageV1Error& error);

 private:
  VorlakenBackupPackageV1Error(Code code, std::string entryName)
      : code_(code), entryName_(std::move(entryName)) {}

  Code code_;
  std::string entryName_;
};

// The validated handle to a backup package directory: every reader and writer of a package
// receives one, never a bare path. A handle exists only as the result of an open or a create; it
// holds no open file, and its validity is a snapshot taken then.
//
// Root layout (names compared exactly; nothing else, hidden entries included, may stand there):
// format-header.cbor (regular file, at most 4,096 bytes, required), key-envelopes.cbor and HEAD
// (regular files, optional), and the nine directories of requiredDirectoryNames; the strict open
// requires all nine, the read-only recovery open tolerates the absence of the three
// non-authoritative ones. No symbolic link is followed for any of these entries.
class VorlakenBackupPackageV1 {
 public:
  static constexpr std::string_view formatHeaderName = "format-header.cbor";
  static constexpr std::string_view keyEnvelopesName = "key-envelopes.cbor";
  static constexpr std::string_view convenienceHeadName = "HEAD";
  static constexpr std::array<std::string_view, 9> requiredDirectoryNames{
      "commits", "heads",   "snapshots", "manifests", "objects",
      "packs",   "reports", "tmp",       "advisory"};
  static constexpr std::array<std::string_view, 3> nonAuthoritativeDirectoryNames{"reports", "tmp",
                                                                                  "advisory"};
  static constexpr std::uint64_t maximumFormatHeaderByteCount = 4'096;

  // The strict open. `packageURL` is standardised textually (absolute, "." and ".." removed,
  // symbolic links not resolved). Throws VorlakenBackupPackageV1Error in the order
  // invalidPackageExtension, invalidPackageRoot, invalidRootEntrySet, invalidRootEntry,
  // headerTooLarge, nonCanonicalHeader; passes on unchanged VorlakenFileSystemError (a root file
  // that cannot be inspected, opened or read), VorlakenBackupFormatHeaderV1Error and
  // VorlakenCBORError (a header that does not decode).
  static VorlakenBackupPackageV1 open(const std::filesystem::path& packageURL);
  static VorlakenBackupPackageV1 open(const std::filesystem::path& packageURL,
                                      const VorlakenSystemCalls& calls);

  // The same, tolerating the absence of any of nonAuthoritativeDirectoryNames.
  static VorlakenBackupPackageV1 openForReadOnlyRecovery(const std::filesystem::path& packageURL);
  static VorlakenBackupPackageV1 openForReadOnlyRecovery(const std::filesystem::path& packageURL,
                                                         const VorlakenSystemCalls& calls);

  // Builds a new package with format-header.cbor and the nine directories in a hidden staging
  // directory beside `destination`, makes every step durable, moves it into place without ever
  // replacing an entry, and returns the strictly opened result. A failure before the move removes
  // the staging directory this call created (and nothing else); a failure after it (the parent's
  // synchronisation or the final open) leaves the finished package in place. Throws
  // invalidPackageExtension, destinationAlreadyExists (also when an entry appears at the
  // destination just before the move), invalidParentDirectory, invalidPackageRoot (a failed
  // directory synchronisation), the format header's invalidPackageIdentifier before anything is
  // created, and VorlakenFileSystemError for a failing mkdir, write, fsync, close or rename.
  static VorlakenBackupPackageV1 create(const std::filesystem::path& destination,
                                        std::span<const std::uint8_t> packageIdentifier);
  static VorlakenBackupPackageV1 create(const std::filesystem::path& destination,
                                        std::span<const std::uint8_t> packageIdentifier,
                                        const VorlakenSystemCalls& calls);

  // packageURL()/name for one of the nine required directories, without looking at the file
  // system (a tolerated missing directory still has its path). Throws invalidRootEntry(name) for
  // any other name.
  std::filesystem::path directoryURL(std::string_view name) const;

  const std::filesystem::path& packageURL() const noexcept { return packageURL_; }
  const VorlakenBackupFormatHeaderV1& header() const noexcept { return header_; }
  // The exact bytes of format-header.cbor as read: the canonical encoding of header().
  const std::vector<std::uint8_t>& headerData() const noexcept { return headerData_; }

  friend bool operator==(const VorlakenBackupPackageV1&, const VorlakenBackupPackageV1&) = default;

 private:
  VorlakenBackupPackageV1(std::filesystem::path packageURL, VorlakenBackupFormatHeaderV1 header,
                          std::vector<std::uint8_t> headerData)
      : packageURL_(std::move(packageURL)),
        header_(std::move(header)),
        headerData_(std::move(headerData)) {}

  static VorlakenBackupPackageV1 open(const std::filesystem::path& packageURL,
                                      std::span<const std::string_view> toleratedMissingNames,
                                      const VorlakenSystemCalls& calls);

  std::filesystem::path packageURL_;
  VorlakenBackupFormatHeaderV1 header_;
  std::vector<std::uint8_t> headerData_;
};

}  // namespace vorlaken
