/*
 * Seals a plaintext into a deterministic CBOR map that carries all that opening needs except the
 * key and the associated data, and opens such a frame again. Sealing with a random nonce only
 * draws the nonce and passes it to the fixture function, which checks, encrypts and encodes.
 * Opening runs the other way: arguments, decoding, fields in a fixed order, then decryption. The
 * caller's maximum bounds the plaintext in both directions and sets the decoder's limits. The
 * order of the checks decides which error is reported when several things are wrong.
 */
#include "VorlakenCryptoPrimitives/aes_gcm_frame_v1.h"

#include <array>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <openssl/evp.h>

#include "VorlakenCore/deterministic_cbor.h"
#include "VorlakenCryptoPrimitives/secure_random.h"

namespace vorlaken {

const char* VorlakenAESGCMFrameV1Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidFrameFieldType:
      return "VorlakenAESGCMFrameV1Error.invalidFrameFieldType";
    case Code::invalidKeyByteCount:
      return "VorlakenAESGCMFrameV1Error.invalidKeyByteCount";
    case Code::invalidNonceByteCount:
      return "VorlakenAESGCMFrameV1Error.invalidNonceByteCount";
    case Code::emptyAuthenticatedData:
      return "VorlakenAESGCMFrameV1Error.emptyAuthenticatedData";
    case Code::invalidPlaintextLimit:
      return "VorlakenAESGCMFrameV1Error.invalidPlaintextLimit";
    case Code::plaintextLimitExceeded:
      return "VorlakenAESGCMFrameV1Error.plaintextLimitExceeded";
    case Code::malformedFrame:
      return "VorlakenAESGCMFrameV1Error.malformedFrame";
    case Code::invalidFrameFieldSet:
      return "VorlakenAESGCMFrameV1Error.invalidFrameFieldSet";
    case Code::unsupportedFrameSchema:
      return "VorlakenAESGCMFrameV1Error.unsupportedFrameSchema";
    case Code::unsupportedAlgorithm:
      return "VorlakenAESGCMFrameV1Error.unsupportedAlgorithm";
    case Code::plaintextLengthMismatch:
      return "VorlakenAESGCMFrameV1Error.plaintextLengthMismatch";
    case Code::authenticationFailed:
      return "VorlakenAESGCMFrameV1Error.authenticationFailed";
  }
  // Only a value outside the enumerators gets here.
  return "VorlakenAESGCMFrameV1Error";
}

namespace {

namespace Frame = VorlakenAESGCMFrameV1;
using Error = VorlakenAESGCMFrameV1Error;
using ErrorCode = VorlakenAESGCMFrameV1ErrorCode;
using Value = VorlakenCBORValue;

// These numbers are written into every frame, so changing one makes existing frames unreadable.
// Each is below 24 and so takes a single byte in CBOR.
enum FrameKey : std::uint64_t {
  schemaKey = 0,
  algorithmKey = 1,
  nonceKey = 2,
  ciphertextKey = 3,
  tagKey = 4,
  // Must stay the highest key: decodeFields proves the whole key set from the count and this last
  // key.
  plaintextLengthKey = 5,
};
// Must match the number of keys above, as a frame with any other count is refused.
constexpr std::size_t frameFieldCount = 6;

// Being noreturn, it lets callers use a pointer after its null check without an else branch. The
// value carries the key number when a field has the wrong type, and is otherwise left at 0.
[[noreturn]] void fail(ErrorCode code, std::uint64_t value = 0) { throw Error(code, value); }

// Releases the context however the owning scope ends, also when a later setup step throws.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Every failure inside the cipher is reported as an authentication failure: the caller cannot
// act on the difference, and a distinct error would only tell an attacker more.
void requireCipher(int status) {
  // Anything but 1 counts as failure, negative results included.
  if (status != 1) {
    fail(ErrorCode::authenticationFailed);
  }
}

// With the cipher fixed and the key and nonce sizes checked before, setting up a context fails
// only when OpenSSL cannot allocate it: that ends in bad_alloc like any other allocation, not in
// a verdict on the frame.
void requireContextStep(int status) {
  if (status != 1) {
    throw std::bad_alloc();
  }
}

// Cipher, nonce length, then key with nonce: the last call reads as many nonce bytes as the length
// set before it, so the steps cannot be swapped.
CipherContext makeContext(bool encrypt, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> nonce) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) {
    throw std::bad_alloc();
  }
  auto* init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  requireContextStep(init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  requireContextStep(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                                         static_cast<int>(nonce.size()), nullptr));
  requireContextStep(init(context.get(), nullptr, nullptr, key.data(), nonce.data()));
  return context;
}

// OpenSSL takes int lengths. The text is already held to the maximum when it gets here, so in
// effect this limits the associated data.
int checkedInt(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    fail(ErrorCode::authenticationFailed);
  }
  return static_cast<int>(size);
}

// Checks run in the order key, associated data, maximum, and the first fault wins. As unsigned, -1
// becomes 2^64-1, far over the limit. Once this passes, the maximum is not negative, and the
// callers may cast it to unsigned without changing its value.
void validateCommonInputs(std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> authenticatedData,
                          std::int64_t maximumPlaintextByteCount) {
  if (key.size() != Frame::keyByteCount) {
    fail(ErrorCode::invalidKeyByteCount);
  }
  if (authenticatedData.empty()) {
    fail(ErrorCode::emptyAuthenticatedData);
  }
  // Compared as unsigned, so a negative maximum fails as well.
  if (static_cast<std::uint64_t>(maximumPlaintextByteCount) >
      static_cast<std::uint64_t>(Frame::maximumPlaintextLimitByteCount)) {
    fail(ErrorCode::invalidPlaintextLimit);
  }
}

// The decoded frame, a map whose key set, schema and algorithm are verified.
Value decodeFields(std::span<const std::uint8_t> frame, std::int64_t maximum) {
  // A placeholder, since the value is assigned inside the try block and used after it.
  Value value = Value::null();
  try {
    // The limits follow from the caller's maximum, so an oversized frame or byte string stops in
    // the decoder, before its fields are looked at.
    value = VorlakenDeterministicCBOR::decode(frame, VorlakenCBORLimits::sealedFrame(maximum));
  } catch (const VorlakenCBORError&) {
    // Only decoder errors are translated; a failed allocation passes through as it is.
    fail(ErrorCode::malformedFrame);
  }
  // Null when the item is not a map. The pointer refers into the decoded value and is valid only
  // while that lives.
  const auto* map = value.mapValue();
  // Keys are unique and ascending: six keys ending in 5 are exactly 0...5.
  if (map == nullptr || map->size() != frameFieldCount ||
      map->rbegin()->first != plaintextLengthKey) {
    fail(ErrorCode::invalidFrameFieldSet);
  }
  // The key set is proven by now, so at() cannot throw here or in the later field reads.
  const auto* schema = map->at(schemaKey).textStringValue();
  if (schema == nullptr) {
    fail(ErrorCode::invalidFrameFieldType, schemaKey);
  }
  // The schema is settled before the algorithm is read, so a frame of another schema is reported
  // as that, whatever algorithm it names.
  if (*schema != Frame::schemaIdentifier) {
    fail(ErrorCode::unsupportedFrameSchema);
  }
  const auto* algorithm = map->at(algorithmKey).textStringValue();
  if (algorithm == nullptr) {
    fail(ErrorCode::invalidFrameFieldType, algorithmKey);
  }
  if (*algorithm != Frame::algorithmName) {
    fail(ErrorCode::unsupportedAlgorithm);
  }
  // The whole value is returned, because a pointer to its map would dangle once the local is gone.
  return value;
}

// The result refers into the map, so the decoded value must outlive it. A wrong type is reported
// with the key number.
const Value::Bytes& requireBytes(const Value::Map& map, FrameKey key) {
  const auto* bytes = map.at(key).byteStringValue();
  if (bytes == nullptr) {
    fail(ErrorCode::invalidFrameFieldType, key);
  }
  return *bytes;
}

}  // namespace

std::vector<std::uint8_t> VorlakenAESGCMFrameV1::sealDeterministicFixture(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> authenticatedData, std::int64_t maximumPlaintextByteCount,
    std::span<const std::uint8_t> nonce) {
  validateCommonInputs(key, authenticatedData, maximumPlaintextByteCount);
  // The size is checked before the nonce, so an oversized plaintext with a bad nonce reports the
  // plaintext.
  if (plaintext.size() > static_cast<std::uint64_t>(maximumPlaintextByteCount)) {
    fail(ErrorCode::plaintextLimitExceeded);
  }
  if (nonce.size() != nonceByteCount) {
    fail(ErrorCode::invalidNonceByteCount);
  }
  auto context = makeContext(/*encrypt=*/true, key, nonce);
  int length = 0;
  // Needs no check for emptiness, as validateCommonInputs has refused empty associated data.
  requireCipher(EVP_EncryptUpdate(context.get(), nullptr, &length, authenticatedData.data(),
                                  checkedInt(authenticatedData.size())));
  Value::Bytes ciphertext(plaintext.size());
  // An empty vector may give a null pointer, and OpenSSL takes a null output to mean associated
  // data, so the call is skipped.
  if (!plaintext.empty()) {
    requireCipher(EVP_EncryptUpdate(context.get(), ciphertext.data(), &length, plaintext.data(),
                                    checkedInt(plaintext.size())));
  }
  requireCipher(EVP_EncryptFinal_ex(context.get(), nullptr, &length));
  Value::Bytes tag(tagByteCount);
  // Readable only after the final step has computed it.
  requireCipher(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                                    static_cast<int>(tagByteCount), tag.data()));

  Value::Map map;
  map.emplace(schemaKey, Value::textString(std::string(schemaIdentifier)));
  map.emplace(algorithmKey, Value::textString(std::string(algorithmName)));
  map.emplace(nonceKey, Value::byteString(nonce));
  map.emplace(ciphertextKey, Value::byteString(std::move(ciphertext)));
  map.emplace(tagKey, Value::byteString(std::move(tag)));
  // The length comes from the plaintext, because the ciphertext vector has been moved from two
  // lines earlier.
  map.emplace(plaintextLengthKey, Value::unsignedInteger(plaintext.size()));
  // Encodes under the limits that open uses for the same maximum.
  return VorlakenDeterministicCBOR::encode(
      Value::map(std::move(map)), VorlakenCBORLimits::sealedFrame(maximumPlaintextByteCount));
}

std::vector<std::uint8_t> VorlakenAESGCMFrameV1::seal(
    std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
    std::span<const std::uint8_t> authenticatedData, std::int64_t maximumPlaintextByteCount) {
  std::array<std::uint8_t, nonceByteCount> nonce{};
  // A nonce repeated under one key breaks GCM, so every call draws a new one. The arguments are
  // checked only afterwards, in the function below.
  VorlakenSecureRandom::fill(nonce);
  return sealDeterministicFixture(plaintext, key, authenticatedData, maximumPlaintextByteCount,
                                  nonce);
}

SecretBytes VorlakenAESGCMFrameV1::open(std::span<const std::uint8_t> frame,
                                        std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> authenticatedData,
                                        std::int64_t maximumPlaintextByteCount) {
  validateCommonInputs(key, authenticatedData, maximumPlaintextByteCount);
  // Must stay a named local: the nonce, ciphertext and tag below are references into it.
  const Value decoded = decodeFields(frame, maximumPlaintextByteCount);
  // Not null, as decodeFields refuses everything but a map.
  const Value::Map& fields = *decoded.mapValue();
  const auto& nonce = requireBytes(fields, nonceKey);
  if (nonce.size() != nonceByteCount) {
    fail(ErrorCode::invalidNonceByteCount);
  }
  const auto& ciphertext = requireBytes(fields, ciphertextKey);
  const auto& tag = requireBytes(fields, tagKey);
  // The size must be checked here because OpenSSL is told a fixed count below and would read past
  // a shorter tag. It is reported as a failed authentication, not as a field fault.
  if (tag.size() != tagByteCount) {
    fail(ErrorCode::authenticationFailed);
  }
  const auto declaredLength = fields.at(plaintextLengthKey).unsignedValue();
  // Text or a negative number yields no unsigned value and is a type fault.
  if (!declaredLength) {
    fail(ErrorCode::invalidFrameFieldType, plaintextLengthKey);
  }
  // With a maximum of 32 and a 3-byte ciphertext, a declared 33 fails the first test and 4 fails
  // the second. Passing both also holds the ciphertext, and so the buffer below, to the maximum.
  if (*declaredLength > static_cast<std::uint64_t>(maximumPlaintextByteCount) ||
      *declaredLength != ciphertext.size()) {
    fail(ErrorCode::plaintextLengthMismatch);
  }

  // Lives outside the try block so that the handler can wipe it.
  SecretBytes plaintext(ciphertext.size());
  try {
    auto context = makeContext(/*encrypt=*/false, key, nonce);
    int length = 0;
    requireCipher(EVP_DecryptUpdate(context.get(), nullptr, &length, authenticatedData.data(),
                                    checkedInt(authenticatedData.size())));
    if (!ciphertext.empty()) {
      requireCipher(EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                                      checkedInt(ciphertext.size())));
    }
    // Has to precede the final step, which compares the computed tag with this one.
    requireCipher(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                      static_cast<int>(tagByteCount),
                                      const_cast<std::uint8_t*>(tag.data())));
    // Only success here makes the buffer's content authentic; any failure goes through the wipe.
    requireCipher(EVP_DecryptFinal_ex(context.get(), nullptr, &length));
  } catch (...) {
    // OpenSSL has written unauthenticated plaintext by now; it must not outlive the refusal.
    VorlakenSecureMemory::wipe(plaintext);
    throw;
  }
  return plaintext;
}

}  // namespace vorlaken
