// The local key envelope: a database, resource or backup package master key sealed under the
// library master key. Input parts: the context (one byte choosing the context's kind and the
// opener's, the 16-byte library domain identifier, the 16-byte key identifier), the 32-byte
// library master key, the envelope. An envelope that opens must seal again, with its own nonce,
// to exactly its bytes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenKeyManagement/local_key_envelope_v1.h"

#include "fuzz_support.h"
#include "local_key_envelope_v1_internal.h"

using namespace vorlaken;

namespace {

using Domain = VorlakenLocalKeyEnvelopeDomainV1;
namespace Envelope = VorlakenLocalKeyEnvelopeV1;

constexpr std::size_t contextByteCount = 1 + 16 + 16;
constexpr std::uint64_t nonceKey = 3;

SecretKey32 open(Domain opener, fuzz::ByteView envelope,
                 const VorlakenLibraryMasterKeyHandle& masterKey,
                 const VorlakenLocalKeyEnvelopeContextV1& context) {
  switch (opener) {
    case Domain::databaseKey:
      return Envelope::openDatabaseKey(envelope, masterKey, context).copyKey();
    case Domain::resourceKey:
      return Envelope::openResourceKey(envelope, masterKey, context).copyKey();
    case Domain::backupPackageMasterKey:
      return Envelope::openBackupPackageMasterKey(envelope, masterKey, context).copyKey();
  }
  fuzz::propertyBroken("the harness names a domain");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::splitParts(fuzz::ByteView(data, size));
  if (parts.size() != 3 || parts[0].size() != contextByteCount ||
      parts[1].size() != VorlakenSecretKeyStorage::keyByteCount) {
    return 0;
  }
  const auto kinds = allLocalKeyEnvelopeDomains.size();
  const VorlakenLocalKeyEnvelopeContextV1 context{
      allLocalKeyEnvelopeDomains[parts[0][0] % kinds],
      VorlakenLibraryDomainIdentifier(parts[0].subspan(1, 16)),
      VorlakenLocalKeyIdentifier(parts[0].subspan(17, 16))};
  const Domain opener = allLocalKeyEnvelopeDomains[parts[0][0] / kinds % kinds];
  const VorlakenLibraryMasterKeyHandle masterKey(parts[1]);
  const auto envelope = parts[2];

  SecretKey32 key;
  try {
    key = open(opener, envelope, masterKey, context);
  } catch (const VorlakenLocalKeyEnvelopeV1Error&) {
    return 0;
  }
  const auto decoded = VorlakenDeterministicCBOR::decode(envelope, Envelope::limits);
  const auto& nonce = *decoded.mapValue()->at(nonceKey).byteStringValue();
  const VorlakenSecretKeyStorage storage(key.bytes());
  const auto sealed = VorlakenLocalKeyEnvelopeV1Internal::seal(
      storage, *masterKey.storage(), context, opener,
      [&](std::size_t) { return SecretBytes(nonce.begin(), nonce.end()); });
  if (!std::equal(sealed.begin(), sealed.end(), envelope.begin(), envelope.end())) {
    fuzz::propertyBroken("an envelope that opens seals again, with its nonce, to its bytes");
  }
  return 0;
}
