/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL, keeping ciphertext and tag apart.
 * Both directions check sizes, build a context, feed the associated data, then the text, and
 * finish; sealing reads the tag after the final step, while opening sets it before. A wrong size
 * is reported with the size found, a failed setup as bad_alloc. Nothing is remembered between
 * calls, so the caller must keep a nonce from being used twice under one key.
 */
#include "VorlakenCryptoPrimitives/aes_256_gcm.h"

#include <limits>
#include <memory>
#include <new>

#include <openssl/evp.h>

namespace vorlaken {

const char* VorlakenAES256GCMError::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidKeyByteCount:
      return "VorlakenAES256GCMError.invalidKeyByteCount";
    case Code::invalidNonceByteCount:
      return "VorlakenAES256GCMError.invalidNonceByteCount";
    case Code::invalidTagByteCount:
      return "VorlakenAES256GCMError.invalidTagByteCount";
    case Code::authenticationFailed:
      return "VorlakenAES256GCMError.authenticationFailed";
  }
  // Reached only by a value outside the enumerators, so the function still returns a valid string.
  return "VorlakenAES256GCMError";
}

namespace {

using Error = VorlakenAES256GCMError;
using ErrorCode = VorlakenAES256GCMErrorCode;
namespace GCM = VorlakenAES256GCM;

// Frees the context on every exit, a throw included.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Every failure inside the cipher is reported as an authentication failure: the caller cannot
// act on the difference, and a distinct error would only tell an attacker more.
void requireCipher(int status) {
  // OpenSSL signals success here with 1; zero and negative results are both failures.
  if (status != 1) {
    throw Error(ErrorCode::authenticationFailed);
  }
}

// EVP updates take an int length. A larger size is refused here, as the cast would otherwise hand
// OpenSSL a wrong length.
int checkedInt(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error(ErrorCode::authenticationFailed);
  }
  return static_cast<int>(size);
}

// The key is checked first, so with both sizes wrong the key is the one reported.
void validateKeyAndNonce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
  if (key.size() != GCM::keyByteCount) {
    throw Error(ErrorCode::invalidKeyByteCount, key.size());
  }
  if (nonce.size() != GCM::nonceByteCount) {
    throw Error(ErrorCode::invalidNonceByteCount, nonce.size());
  }
}

// With the cipher fixed and the key and nonce sizes checked before, setting up a context fails
// only when OpenSSL cannot allocate it: that ends in bad_alloc like any other allocation, not in
// a verdict on the sealed bytes.
void requireContextStep(int status) {
  if (status != 1) {
    throw std::bad_alloc();
  }
}

// The order matters: the cipher is chosen first, then the nonce length, then key and nonce are
// loaded, because loading reads the nonce with the length set by then. A null argument leaves that
// part for a later call.
CipherContext makeContext(bool encrypt, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> nonce) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) {
    throw std::bad_alloc();
  }
  // Both functions share one signature, so a single pointer serves both directions.
  auto* init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  requireContextStep(init(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr));
  requireContextStep(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN,
                                         static_cast<int>(nonce.size()), nullptr));
  requireContextStep(init(context.get(), nullptr, nullptr, key.data(), nonce.data()));
  return context;
}

}  // namespace

GCM::SealedBox VorlakenAES256GCM::seal(std::span<const std::uint8_t> plaintext,
                                       std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> nonce,
                                       std::span<const std::uint8_t> authenticatedData) {
  validateKeyAndNonce(key, nonce);
  auto context = makeContext(/*encrypt=*/true, key, nonce);
  int length = 0;
  // A null output marks the input as associated data, which must come before the text. Skipping an
  // empty span gives the same tag.
  if (!authenticatedData.empty()) {
    requireCipher(EVP_EncryptUpdate(context.get(), nullptr, &length, authenticatedData.data(),
                                    checkedInt(authenticatedData.size())));
  }
  SealedBox box;
  // GCM adds no padding, so the ciphertext is exactly as long as the plaintext and the final step
  // has no bytes to write.
  box.ciphertext.resize(plaintext.size());
  if (!plaintext.empty()) {
    requireCipher(EVP_EncryptUpdate(context.get(), box.ciphertext.data(), &length, plaintext.data(),
                                    checkedInt(plaintext.size())));
  }
  requireCipher(EVP_EncryptFinal_ex(context.get(), nullptr, &length));
  // The tag exists only once the final step has run.
  requireCipher(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG,
                                    static_cast<int>(tagByteCount), box.tag.data()));
  return box;
}

SecretBytes VorlakenAES256GCM::open(std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> tag,
                                    std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> authenticatedData) {
  validateKeyAndNonce(key, nonce);
  if (tag.size() != tagByteCount) {
    throw Error(ErrorCode::invalidTagByteCount, tag.size());
  }
  // Declared outside the try block so that the handler can still reach it to wipe it.
  SecretBytes plaintext(ciphertext.size());
  try {
    auto context = makeContext(/*encrypt=*/false, key, nonce);
    int length = 0;
    if (!authenticatedData.empty()) {
      requireCipher(EVP_DecryptUpdate(context.get(), nullptr, &length, authenticatedData.data(),
                                      checkedInt(authenticatedData.size())));
    }
    if (!ciphertext.empty()) {
      requireCipher(EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                                      checkedInt(ciphertext.size())));
    }
    // The final step compares against this tag, so it must be set first. The cast is needed
    // because the control call takes a mutable pointer, though it only reads the tag here.
    requireCipher(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG,
                                      static_cast<int>(tagByteCount),
                                      const_cast<std::uint8_t*>(tag.data())));
    // This is the verdict: until it succeeds, the bytes in the buffer are unauthenticated.
    requireCipher(EVP_DecryptFinal_ex(context.get(), nullptr, &length));
  } catch (...) {
    // OpenSSL has written unauthenticated plaintext by now; it must not outlive the refusal.
    VorlakenSecureMemory::wipe(plaintext);
    // Rethrowing unchanged keeps bad_alloc distinct from a failed authentication.
    throw;
  }
  return plaintext;
}

}  // namespace vorlaken
