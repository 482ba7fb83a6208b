/*
 * Computes SHA-256 digests of bytes in memory and of regular files through OpenSSL's EVP
 * interface. Both digest overloads drive one Hasher: its constructor starts the computation,
 * update adds bytes any number of times and finalize gives the result. The file overload reads in
 * chunks, so its memory use does not grow with the file beyond the requested chunk size.
 */
#include "VorlakenCryptoPrimitives/sha256.h"

#include <openssl/evp.h>

#include "VorlakenCryptoSupport/posix_file.h"

namespace vorlaken {

namespace {

struct MessageDigestContextFree {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

}  // namespace

struct VorlakenSHA256::Hasher::Context {
  std::unique_ptr<EVP_MD_CTX, MessageDigestContextFree> context{EVP_MD_CTX_new()};
};

const char* VorlakenSHA256Error::nameOf(Code code) noexcept {
  switch (code) {
    case Code::invalidReadChunkByteCount:
      return "VorlakenSHA256Error.invalidReadChunkByteCount";
  }
  return "VorlakenSHA256Error";
}

// SHA-256 through EVP cannot fail short of memory exhaustion, which is a broken environment
// rather than an input error; it ends in bad_alloc like any other allocation.
VorlakenSHA256::Hasher::Hasher() : context_(std::make_unique<Context>()) {
  if (!context_->context ||
      EVP_DigestInit_ex(context_->context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

// Context is complete here, as destroying it through a unique_ptr requires. A moved-from Hasher
// has a null context_ and must not be given bytes or finalized.
VorlakenSHA256::Hasher::Hasher(Hasher&&) noexcept = default;
VorlakenSHA256::Hasher& VorlakenSHA256::Hasher::operator=(Hasher&&) noexcept = default;
VorlakenSHA256::Hasher::~Hasher() = default;

void VorlakenSHA256::Hasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty() &&
      EVP_DigestUpdate(context_->context.get(), bytes.data(), bytes.size()) != 1) {
    throw std::bad_alloc();
  }
}

// Ends the computation, so call it once per Hasher: only the constructor initialises the EVP
// context.
std::vector<std::uint8_t> VorlakenSHA256::Hasher::finalize() {
  std::vector<std::uint8_t> result(digestByteCount);
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->context.get(), result.data(), &length) != 1 ||
      length != digestByteCount) {
    throw std::bad_alloc();
  }
  return result;
}

std::vector<std::uint8_t> VorlakenSHA256::digest(std::span<const std::uint8_t> bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::vector<std::uint8_t> VorlakenSHA256::digest(const std::filesystem::path& file,
                                                 std::int64_t readChunkByteCount) {
  // Checked before the file is opened, so a bad chunk size is reported even when the path does not
  // exist.
  if (readChunkByteCount < 1) {
    throw VorlakenSHA256Error(VorlakenSHA256ErrorCode::invalidReadChunkByteCount);
  }
  const auto opened = openRegularFileForReading(file);
  // A chunk never needs to be larger than the file itself (plus one byte to see the end).
  const auto chunkByteCount = static_cast<std::size_t>(std::min<std::uint64_t>(
      static_cast<std::uint64_t>(readChunkByteCount), opened.byteCount + 1));
  // A 3-byte file with a requested chunk of 4096 gets a 4-byte buffer: the first read yields 3,
  // which is below 4, and the loop ends after one pass.
  std::vector<std::uint8_t> chunk(chunkByteCount);
  Hasher hasher;
  for (;;) {
    const std::size_t count = readFully(opened.descriptor.get(), chunk);
    hasher.update(std::span(chunk).first(count));
    if (count < chunk.size()) {
      break;
    }
  }
  return hasher.finalize();
}

}  // namespace vorlaken
