/*
 * Recovers a secret key from the key envelopes stored with a backup package, given a passphrase or
 * a recovery key. Opening loads the package and then its envelope file, and the constructor
 * refuses the pair if their package identifiers differ. Either unlocking method then finds the
 * active entry for its factor, rebuilds the context that entry was sealed under, and passes both
 * to the envelope code with the credential.
 */
#include "VorlakenRecoveryCore/backup_key_envelope_set_reader_v1.h"

#include "VorlakenPortableKeyEnvelope/backup_key_envelope_file_v1.h"

namespace vorlaken {

const char* VorlakenBackupKeyEnvelopeSetReaderV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::factorUnavailable:
      return "VorlakenBackupKeyEnvelopeSetReaderV1Error.factorUnavailable";
    case Code::packageBindingMismatch:
      return "VorlakenBackupKeyEnvelopeSetReaderV1Error.packageBindingMismatch";
  }
  return "VorlakenBackupKeyEnvelopeSetReaderV1Error";
}

namespace {

using Reader = VorlakenBackupKeyEnvelopeSetReaderV1;
using Error = VorlakenBackupKeyEnvelopeSetReaderV1Error;

}  // namespace

VorlakenBackupKeyEnvelopeSetReaderV1::VorlakenBackupKeyEnvelopeSetReaderV1(
    VorlakenBackupPackageV1 package, VorlakenBackupKeyEnvelopeSetV1 envelopeSet,
    std::vector<std::uint8_t> envelopeSetSHA256)
    : package_(std::move(package)),
      envelopeSet_(std::move(envelopeSet)),
      envelopeSetSHA256_(std::move(envelopeSetSHA256)) {
  // Compares the members, because the parameters have already been moved from.
  if (envelopeSet_.packageIdentifier() != package_.header().packageIdentifier()) {
    throw Error(Error::Code::packageBindingMismatch);
  }
}

Reader VorlakenBackupKeyEnvelopeSetReaderV1::open(const std::filesystem::path& packageURL) {
  auto package = VorlakenBackupPackageV1::openForReadOnlyRecovery(packageURL);
  // Has to come before the move below, since the envelope file is read through the package.
  auto read = VorlakenBackupKeyEnvelopeFileV1::readForRecovery(package);
  return Reader(std::move(package), read.envelopeSet(), read.encodedSHA256());
}

VorlakenPortableKeyEnvelopeContextV1 VorlakenBackupKeyEnvelopeSetReaderV1::contextFor(
    const VorlakenBackupKeyEnvelopeEntryV1& entry) const {
  // The header is decoded from the bytes the package was opened with, so the envelope is bound
  // to exactly that file.
  auto header = VorlakenBackupFormatHeaderV1::decode(package_.headerData());
  // Slot, artifact and generation come from the entry, but the library domain comes from the whole
  // set, so an entry placed in a set of another domain fails to authenticate.
  const auto& metadata = entry.metadata();
  return VorlakenPortableKeyEnvelopeContextV1(
      std::move(header), envelopeSet_.libraryDomainIdentifier(), metadata.artifactIdentifier(),
      metadata.keySlotIdentifier(), metadata.generation());
}

SecretKey32 VorlakenBackupKeyEnvelopeSetReaderV1::openWithBackupPassphrase(
    std::span<const std::uint8_t> passphrase) const {
  const auto entry = envelopeSet_.activeEntry(VorlakenPortableKeyFactorV1::backupPassphrase);
  // A set may lack this factor; that is reported by name, apart from the authentication failure a
  // wrong passphrase gives.
  if (!entry) {
    throw Error::factorUnavailable(VorlakenPortableKeyFactorV1::backupPassphrase);
  }
  return VorlakenPortableKeyEnvelopeV1::openWithBackupPassphrase(entry->envelope(), passphrase,
                                                                 contextFor(*entry));
}

SecretKey32 VorlakenBackupKeyEnvelopeSetReaderV1::openWithRecoveryKey(
    std::span<const std::uint8_t> recoveryKey) const {
  const auto entry = envelopeSet_.activeEntry(VorlakenPortableKeyFactorV1::recoveryKey);
  if (!entry) {
    throw Error::factorUnavailable(VorlakenPortableKeyFactorV1::recoveryKey);
  }
  return VorlakenPortableKeyEnvelopeV1::openWithRecoveryKey(entry->envelope(), recoveryKey,
                                                            contextFor(*entry));
}

}  // namespace vorlaken
