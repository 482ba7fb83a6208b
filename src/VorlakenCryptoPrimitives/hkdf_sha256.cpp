#include "VorlakenCryptoPrimitives/hkdf_sha256.h"

#include <array>
#include <memory>
#include <new>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace vorlaken {

const char* VorlakenHKDFSHA256Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidOutputByteCount:
      return "VorlakenHKDFSHA256Error.invalidOutputByteCount";
    case Code::derivationFailed:
      return "VorlakenHKDFSHA256Error.derivationFailed";
  }
  return "VorlakenHKDFSHA256Error";
}

namespace {

struct KDFFree {
  void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KDFContextFree {
  void operator()(EVP_KDF_CTX* context) const noexcept { EVP_KDF_CTX_free(context); }
};

[[noreturn]] void failDerivation() {
  throw VorlakenHKDFSHA256Error(VorlakenHKDFSHA256ErrorCode::derivationFailed);
}

// OpenSSL's parameter array takes non-const pointers but only reads through them.
void* readOnly(std::span<const std::uint8_t> bytes) noexcept {
  return const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

SecretBytes VorlakenHKDFSHA256::deriveKey(std::span<const std::uint8_t> inputKeyMaterial,
                                          std::span<const std::uint8_t> salt,
                                          std::span<const std::uint8_t> info,
                                          std::size_t outputByteCount) {
  if (outputByteCount == 0 || outputByteCount > maximumOutputByteCount) {
    throw VorlakenHKDFSHA256Error(VorlakenHKDFSHA256ErrorCode::invalidOutputByteCount,
                                  outputByteCount);
  }
  // With the algorithm fixed, only a failed allocation stops these two: bad_alloc, like any
  // other, rather than a verdict on the key material.
  const std::unique_ptr<EVP_KDF, KDFFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) {
    throw std::bad_alloc();
  }
  const std::unique_ptr<EVP_KDF_CTX, KDFContextFree> context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) {
    throw std::bad_alloc();
  }
  // An empty salt means RFC 5869's default (a block of zeros); OpenSSL does the same when the
  // parameter is absent, but refuses a zero-length octet string, so it is left out.
  std::array<char, 7> digestName{'S', 'H', 'A', '2', '5', '6', '\0'};
  std::array<OSSL_PARAM, 5> parameters{};
  std::size_t count = 0;
  parameters[count++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName.data(), 0);
  parameters[count++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, readOnly(inputKeyMaterial), inputKeyMaterial.size());
  if (!salt.empty()) {
    parameters[count++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, readOnly(salt), salt.size());
  }
  parameters[count++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, readOnly(info), info.size());
  parameters[count] = OSSL_PARAM_construct_end();
  SecretBytes output(outputByteCount);
  if (EVP_KDF_derive(context.get(), output.data(), output.size(), parameters.data()) != 1) {
    failDerivation();
  }
  return output;
}

}  // namespace vorlaken
