/*
 * Checks the parts of an authenticated-data record as it is constructed, then serialises them as
 * one deterministic CBOR array. Both constructors throw on the first part that fails, so encoded()
 * makes no size checks of its own. The two key-envelope domains must carry a binding of three
 * further byte strings, and the other domains must not, which gives arrays of eleven or eight
 * items. An array has no keys, so the order of the items is part of the format.
 */
#include "VorlakenCore/backup_authenticated_data_v1.h"

#include <string>
#include <utility>

#include "VorlakenCore/deterministic_cbor.h"

namespace vorlaken {

namespace {

using Error = VorlakenBackupAuthenticatedDataV1Error;
using ErrorCode = VorlakenBackupAuthenticatedDataV1ErrorCode;

constexpr std::size_t identifierByteCount = 16;
constexpr std::size_t digestByteCount = 32;
constexpr std::string_view aeadAlgorithm = "aes-256-gcm";

void require(bool condition, ErrorCode code) {
  if (!condition) {
    throw Error(code);
  }
}

// Any domain not listed here is refused a binding, so a new envelope domain has to be added before
// its records can carry one.
bool isKeyEnvelopeDomain(VorlakenBackupAADDomainV1 domain) noexcept {
  return domain == VorlakenBackupAADDomainV1::bpmkPassphraseEnvelope ||
         domain == VorlakenBackupAADDomainV1::bpmkRecoveryEnvelope;
}

}  // namespace

// Returns string literals, so nothing is allocated and the caller frees nothing. The return after
// the switch covers a value that matches no case.
const char* VorlakenBackupAuthenticatedDataV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidPackageIdentifier:
      return "VorlakenBackupAuthenticatedDataV1Error.invalidPackageIdentifier";
    case Code::invalidLibraryDomainIdentifier:
      return "VorlakenBackupAuthenticatedDataV1Error.invalidLibraryDomainIdentifier";
    case Code::invalidArtifactIdentifier:
      return "VorlakenBackupAuthenticatedDataV1Error.invalidArtifactIdentifier";
    case Code::invalidHeaderDigest:
      return "VorlakenBackupAuthenticatedDataV1Error.invalidHeaderDigest";
    case Code::invalidKeySlotIdentifier:
      return "VorlakenBackupAuthenticatedDataV1Error.invalidKeySlotIdentifier";
    case Code::invalidKDFParameterDigest:
      return "VorlakenBackupAuthenticatedDataV1Error.invalidKDFParameterDigest";
    case Code::envelopeBindingRequired:
      return "VorlakenBackupAuthenticatedDataV1Error.envelopeBindingRequired";
    case Code::envelopeBindingNotAllowed:
      return "VorlakenBackupAuthenticatedDataV1Error.envelopeBindingNotAllowed";
  }
  return "VorlakenBackupAuthenticatedDataV1Error";
}

VorlakenBackupAuthenticatedDataV1::EnvelopeBinding::EnvelopeBinding(
    std::vector<std::uint8_t> headerDigest, std::vector<std::uint8_t> keySlotIdentifier,
    std::vector<std::uint8_t> kdfParameterDigest)
    : headerDigest_(std::move(headerDigest)),
      keySlotIdentifier_(std::move(keySlotIdentifier)),
      kdfParameterDigest_(std::move(kdfParameterDigest)) {
  // The checks read the members because the parameters have already been moved from. The order
  // decides the error: a 31-byte digest with a 15-byte slot identifier reports the digest.
  require(headerDigest_.size() == digestByteCount, ErrorCode::invalidHeaderDigest);
  require(keySlotIdentifier_.size() == identifierByteCount, ErrorCode::invalidKeySlotIdentifier);
  require(kdfParameterDigest_.size() == digestByteCount, ErrorCode::invalidKDFParameterDigest);
}

VorlakenBackupAuthenticatedDataV1::VorlakenBackupAuthenticatedDataV1(
    VorlakenBackupAADDomainV1 domain, std::vector<std::uint8_t> packageIdentifier,
    std::vector<std::uint8_t> libraryDomainIdentifier, std::vector<std::uint8_t> artifactIdentifier,
    std::uint64_t ordinal, std::optional<EnvelopeBinding> envelopeBinding)
    : domain_(domain),
      packageIdentifier_(std::move(packageIdentifier)),
      libraryDomainIdentifier_(std::move(libraryDomainIdentifier)),
      artifactIdentifier_(std::move(artifactIdentifier)),
      ordinal_(ordinal),
      envelopeBinding_(std::move(envelopeBinding)) {
  require(packageIdentifier_.size() == identifierByteCount, ErrorCode::invalidPackageIdentifier);
  require(libraryDomainIdentifier_.size() == identifierByteCount,
          ErrorCode::invalidLibraryDomainIdentifier);
  require(artifactIdentifier_.size() == identifierByteCount, ErrorCode::invalidArtifactIdentifier);
  // The sizes inside a binding were checked when it was built, so only its presence matters here.
  if (isKeyEnvelopeDomain(domain_)) {
    require(envelopeBinding_.has_value(), ErrorCode::envelopeBindingRequired);
  } else {
    require(!envelopeBinding_.has_value(), ErrorCode::envelopeBindingNotAllowed);
  }
}

std::vector<std::uint8_t> VorlakenBackupAuthenticatedDataV1::encoded() const {
  using Value = VorlakenCBORValue;
  // A reader knows each item by its position. Putting the domain first makes records for different
  // domains differ even when all the other parts match.
  Value::Array items{
      Value::textString(std::string(rawValue(domain_))),
      Value::textString(std::string(VorlakenBackupFormatV1::canonicalFormatIdentifier)),
      Value::unsignedInteger(VorlakenBackupFormatV1::formatVersion),
      Value::textString(std::string(aeadAlgorithm)),
      Value::byteString(packageIdentifier_),
      Value::byteString(libraryDomainIdentifier_),
      Value::byteString(artifactIdentifier_),
      Value::unsignedInteger(ordinal_),
  };
  // These go after the ordinal, so the first eight items keep their positions. The array head
  // holds the item count, so bound and unbound records already differ in their first byte, 0x8B
  // against 0x88.
  if (envelopeBinding_) {
    items.push_back(Value::byteString(envelopeBinding_->headerDigest()));
    items.push_back(Value::byteString(envelopeBinding_->keySlotIdentifier()));
    items.push_back(Value::byteString(envelopeBinding_->kdfParameterDigest()));
  }
  return VorlakenDeterministicCBOR::encode(Value::array(std::move(items)),
                                           VorlakenCBORLimits::authenticatedData);
}

}  // namespace vorlaken
