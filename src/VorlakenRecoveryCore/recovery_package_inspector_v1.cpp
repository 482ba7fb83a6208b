#include "VorlakenRecoveryCore/recovery_package_inspector_v1.h"

#include <new>

#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"

#include "recovery_package_inspector_v1_internal.h"

namespace vorlaken {

namespace {

namespace Inspector = VorlakenRecoveryPackageInspectorV1;
using Reader = VorlakenBackupKeyEnvelopeSetReaderV1;

// The package and its envelope set, bound to each other. Why it failed is not reported: a
// package that cannot be opened, an envelope file that is missing, unreadable or invalid, and a
// set of another package are all the same answer to the user.
Reader readerForRecovery(const std::filesystem::path& packageURL) {
  try {
    auto package = VorlakenBackupPackageV1::openForReadOnlyRecovery(packageURL);
    const auto read = VorlakenBackupKeyEnvelopeFileV1::readForRecovery(package);
    if (read.envelopeSet().packageIdentifier() != package.header().packageIdentifier()) {
      Inspector::fail(Inspector::ErrorCode::invalidPackage);
    }
    return Reader(std::move(package), read.envelopeSet(), read.encodedSHA256());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    Inspector::fail(Inspector::ErrorCode::invalidPackage);
  }
}

template <typename Unlock>
VorlakenRecoveryPackageInspectionV1 inspectUnlocked(
    const std::filesystem::path& packageURL, VorlakenRecoveryPortableFactorV1 factor,
    const VorlakenRecoveryInspectionLimitsV1& limits, const Unlock& unlock) {
  const Reader reader = readerForRecovery(packageURL);
  // The key zeroes itself when this scope ends, whether the inspection returns or throws.
  SecretKey32 bpmk;
  try {
    bpmk = unlock(reader);
  } catch (const std::bad_alloc&) {
    // Argon2id could not have its memory: that says nothing about the credential.
    throw;
  } catch (...) {
    Inspector::fail(Inspector::ErrorCode::unlockFailed);
  }
  return Inspector::inspect(reader, bpmk.bytes(), factor, limits);
}

}  // namespace

VorlakenRecoveryPackageInspectionV1 VorlakenRecoveryPackageInspectorV1::inspectWithBackupPassphrase(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t> passphrase,
    const VorlakenRecoveryInspectionLimitsV1& limits) {
  return inspectUnlocked(
      packageURL, VorlakenRecoveryPortableFactorV1::backupPassphrase, limits,
      [&](const Reader& reader) { return reader.openWithBackupPassphrase(passphrase); });
}

VorlakenRecoveryPackageInspectionV1 VorlakenRecoveryPackageInspectorV1::inspectWithRecoveryKey(
    const std::filesystem::path& packageURL, std::span<const std::uint8_t, 32> recoveryKey,
    const VorlakenRecoveryInspectionLimitsV1& limits) {
  return inspectUnlocked(
      packageURL, VorlakenRecoveryPortableFactorV1::recoveryKey, limits,
      [&](const Reader& reader) { return reader.openWithRecoveryKey(recoveryKey); });
}

VorlakenRecoveryPackageInspectionV1 VorlakenRecoveryPackageInspectorV1::inspect(
    const Reader& reader, std::span<const std::uint8_t, 32> bpmk,
    VorlakenRecoveryPortableFactorV1 factor, const VorlakenRecoveryInspectionLimitsV1& limits) {
  return inspectPackage(reader.package(), reader.envelopeSet().libraryDomainIdentifier(),
                        reader.envelopeSetSHA256(), bpmk, factor, limits, payloadFilePool());
}

VorlakenRecoveryAuthenticatedSnapshotV1 VorlakenRecoveryPackageInspectorV1::authenticatedSnapshot(
    std::span<const std::uint8_t> commitIdentifier, const Reader& reader,
    std::span<const std::uint8_t, 32> bpmk) {
  return authenticateSnapshot(commitIdentifier, reader.package(),
                              reader.envelopeSet().libraryDomainIdentifier(), bpmk);
}

Reader VorlakenRecoveryPackageInspectorV1::openEnvelopeReader(
    const std::filesystem::path& packageURL) {
  try {
    return Reader::open(packageURL);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fail(ErrorCode::invalidPackage);
  }
}

}  // namespace vorlaken
