/*
 * Derives a secret key from a passphrase and salt with libsodium's crypto_pwhash, and defines the
 * cost parameters, their JSON form and the errors involved. VorlakenArgon2idParameters checks its
 * limits on construction, and decoding from JSON goes through that same constructor, so deriveKey
 * receives limits that have passed those checks. deriveKey initialises libsodium itself, checks
 * its inputs and then either returns a filled key or throws. Lack of memory is reported as
 * bad_alloc, apart from the other derivation failures.
 */
#include "VorlakenCryptoSupport/argon2id.h"

#include <cerrno>
#include <new>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "VorlakenCryptoSupport/strict_json.h"

namespace vorlaken {

namespace {

using Code = VorlakenArgon2idErrorCode;

constexpr std::int64_t kibibyte = 1024;

// Lets signed byte counts share the error's unsigned fields. The conversion is modulo 2^64, so
// -1024 is carried as 18446744073709550592.
std::uint64_t bitsOf(std::int64_t value) noexcept { return static_cast<std::uint64_t>(value); }

}  // namespace

// Only one length is accepted, so it fills both the minimum and the maximum.
VorlakenArgon2idError VorlakenArgon2idError::invalidSaltLength(std::int64_t expected,
                                                               std::int64_t actual) {
  return {Code::invalidSaltLength, bitsOf(expected), bitsOf(expected), bitsOf(actual)};
}
VorlakenArgon2idError VorlakenArgon2idError::operationsLimitOutOfRange(std::uint64_t minimum,
                                                                       std::uint64_t maximum,
                                                                       std::uint64_t actual) {
  return {Code::operationsLimitOutOfRange, minimum, maximum, actual};
}
VorlakenArgon2idError VorlakenArgon2idError::memoryLimitOutOfRange(std::int64_t minimum,
                                                                   std::int64_t maximum,
                                                                   std::int64_t actual) {
  return {Code::memoryLimitOutOfRange, bitsOf(minimum), bitsOf(maximum), bitsOf(actual)};
}
// There is no range to report for this error, so minimum and maximum are zero; only the actual
// value has meaning.
VorlakenArgon2idError VorlakenArgon2idError::memoryLimitMustBeKiBAligned(std::int64_t actual) {
  return {Code::memoryLimitMustBeKiBAligned, 0, 0, bitsOf(actual)};
}
VorlakenArgon2idError VorlakenArgon2idError::emptyPassphrase() {
  return {Code::emptyPassphrase, 0, 0, 0};
}
VorlakenArgon2idError VorlakenArgon2idError::derivationFailed() {
  return {Code::derivationFailed, 0, 0, 0};
}

const char* VorlakenArgon2idError::what() const noexcept {
  switch (code_) {
    case Code::invalidSaltLength:
      return "VorlakenArgon2idError.invalidSaltLength";
    case Code::operationsLimitOutOfRange:
      return "VorlakenArgon2idError.operationsLimitOutOfRange";
    case Code::memoryLimitOutOfRange:
      return "VorlakenArgon2idError.memoryLimitOutOfRange";
    case Code::memoryLimitMustBeKiBAligned:
      return "VorlakenArgon2idError.memoryLimitMustBeKiBAligned";
    case Code::emptyPassphrase:
      return "VorlakenArgon2idError.emptyPassphrase";
    case Code::derivationFailed:
      return "VorlakenArgon2idError.derivationFailed";
  }
  return "VorlakenArgon2idError";
}

// Prints the three numbers whatever the code is, so errors without a range show zeros there.
std::ostream& operator<<(std::ostream& out, const VorlakenArgon2idError& error) {
  return out << error.what() << "(minimum: " << error.minimum_ << ", maximum: " << error.maximum_
             << ", actual: " << error.actual_ << ")";
}

// The checks run in a fixed order, passes, then memory range, then alignment, and the first that
// fails decides the error. Too many passes together with unaligned memory is therefore reported as
// operationsLimitOutOfRange.
VorlakenArgon2idParameters::VorlakenArgon2idParameters(std::uint64_t operationsLimit,
                                                       std::int64_t memoryLimitBytes)
    : operationsLimit_(operationsLimit), memoryLimitBytes_(memoryLimitBytes) {
  if (operationsLimit < minimumOperationsLimit || operationsLimit > maximumOperationsLimit) {
    throw VorlakenArgon2idError::operationsLimitOutOfRange(minimumOperationsLimit,
                                                           maximumOperationsLimit, operationsLimit);
  }
  if (memoryLimitBytes < minimumMemoryLimitBytes || memoryLimitBytes > maximumMemoryLimitBytes) {
    throw VorlakenArgon2idError::memoryLimitOutOfRange(minimumMemoryLimitBytes,
                                                       maximumMemoryLimitBytes, memoryLimitBytes);
  }
  // libsodium's Argon2 counts memory in whole KiB and drops the remainder, so unaligned limits
  // would name a cost that is not the one used. 67,108,864 is 65,536 KiB exactly and passes;
  // 67,108,865 leaves 1 and is refused.
  if (memoryLimitBytes % kibibyte != 0) {
    throw VorlakenArgon2idError::memoryLimitMustBeKiBAligned(memoryLimitBytes);
  }
}

// Starting from an empty object discards whatever the target held before.
void to_json(nlohmann::json& json, const VorlakenArgon2idParameters& parameters) {
  json = nlohmann::json::object();
  json["operationsLimit"] = parameters.operationsLimit();
  json["memoryLimitBytes"] = parameters.memoryLimitBytes();
}

// A member of the right type but outside the limits throws VorlakenArgon2idError from the
// constructor, not a JSON decoding error. The passes are read first.
VorlakenArgon2idParameters argon2idParametersFromJSON(const nlohmann::json& json) {
  const auto operationsLimit = strictJSONUnsignedInteger(json, "operationsLimit");
  const auto memoryLimitBytes = strictJSONSignedInteger(json, "memoryLimitBytes");
  return VorlakenArgon2idParameters(operationsLimit, memoryLimitBytes);
}

SecretKey32 VorlakenArgon2id::deriveKey(std::span<const std::uint8_t> passphrase,
                                        std::span<const std::uint8_t> salt,
                                        const VorlakenArgon2idParameters& parameters) {
  VorlakenSodiumRuntime::initialize();
  // The passphrase is checked before the salt, so when both are wrong the caller sees
  // emptyPassphrase.
  if (passphrase.empty()) {
    throw VorlakenArgon2idError::emptyPassphrase();
  }
  if (salt.size() != static_cast<std::size_t>(saltByteCount)) {
    throw VorlakenArgon2idError::invalidSaltLength(saltByteCount,
                                                   static_cast<std::int64_t>(salt.size()));
  }
  const auto outputByteCount = static_cast<std::size_t>(derivedKeyByteCount);
  const auto memoryLimit = static_cast<std::size_t>(parameters.memoryLimitBytes());
  // Compares the request with the limits that the linked libsodium itself reports, in addition to
  // the constants checked by the parameters' constructor. A mismatch ends here, before a key
  // object exists.
  if (outputByteCount < crypto_pwhash_bytes_min() || outputByteCount > crypto_pwhash_bytes_max() ||
      parameters.operationsLimit() < crypto_pwhash_opslimit_min() ||
      parameters.operationsLimit() > crypto_pwhash_opslimit_max() ||
      memoryLimit < crypto_pwhash_memlimit_min() || memoryLimit > crypto_pwhash_memlimit_max()) {
    throw VorlakenArgon2idError::derivationFailed();
  }
  // libsodium writes straight into the key's own storage, so this function has no separate buffer
  // of derived bytes to wipe.
  SecretKey32 key;
  auto output = key.mutableBytes();
  // Cleared so that an ENOMEM left by some earlier call cannot be taken for the cause of a failure
  // here.
  errno = 0;
  const int status =
      crypto_pwhash(output.data(), output.size(), reinterpret_cast<const char*>(passphrase.data()),
                    passphrase.size(), salt.data(), parameters.operationsLimit(), memoryLimit,
                    algorithmIdentifier);
  if (status != 0) {
    // Saved at once, because the wipe that follows could change errno.
    const int savedErrno = errno;
    key.wipe();
    // The memory cost could not be had. That is no fault of the passphrase, and must not be
    // reported as one (a person would be told that the right passphrase is wrong).
    if (savedErrno == ENOMEM) {
      throw std::bad_alloc();
    }
    throw VorlakenArgon2idError::derivationFailed();
  }
  return key;
}

const char* VorlakenSodiumRuntimeError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::initializationFailed:
      return "VorlakenSodiumRuntimeError.initializationFailed";
  }
  return "VorlakenSodiumRuntimeError";
}

void VorlakenSodiumRuntime::initialize() {
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure, so repeated calls are fine and only a negative result is an error.
  if (sodium_init() < 0) {
    throw VorlakenSodiumRuntimeError(VorlakenSodiumRuntimeErrorCode::initializationFailed);
  }
}

std::string_view VorlakenSodiumRuntime::versionString() noexcept { return sodium_version_string(); }

}  // namespace vorlaken
