/*
 * Converts between recovery-key entropy and a phrase of words, each word carrying eleven bits,
 * with one SHA-256 checksum byte after the entropy. Reading a phrase normalizes the text, counts
 * the words, looks each one up, packs the indices into bytes and checks the last byte; writing a
 * phrase runs the packing backwards. Both directions load the word list from disk on each call and
 * accept it only when its hash equals a pinned value. The public functions at the end find the
 * resource directory beside the executable and pass it to the internal ones, which take it as an
 * argument.
 */
#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "VorlakenCore/hex.h"
#include "VorlakenCore/unicode_text.h"
#include "VorlakenCryptoPrimitives/sha256.h"
#include "VorlakenCryptoSupport/posix_file.h"
#include "VorlakenKeyManagement/key_hierarchy_factory.h"

#include "recovery_key_mnemonic_v1_internal.h"
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaken {

const char* VorlakenRecoveryKeyMnemonicV1Error::what() const noexcept {
  switch (code_) {
    case Code::invalidEntropyByteCount:
      return "VorlakenRecoveryKeyMnemonicV1Error.invalidEntropyByteCount";
    case Code::invalidWordCount:
      return "VorlakenRecoveryKeyMnemonicV1Error.invalidWordCount";
    case Code::unknownWord:
      return "VorlakenRecoveryKeyMnemonicV1Error.unknownWord";
    case Code::invalidWordList:
      return "VorlakenRecoveryKeyMnemonicV1Error.invalidWordList";
    case Code::checksumMismatch:
      return "VorlakenRecoveryKeyMnemonicV1Error.checksumMismatch";
  }
  // Reached for a code value outside the enumerators. The switch has no default, so a compiler can
  // still warn when a new enumerator is left out.
  return "VorlakenRecoveryKeyMnemonicV1Error";
}

std::ostream& operator<<(std::ostream& out, const VorlakenRecoveryKeyMnemonicV1Error& error) {
  return out << error.what() << "(expected: " << error.expected_ << ", actual: " << error.actual_
             << ")";
}

namespace {

namespace Mnemonic = VorlakenRecoveryKeyMnemonicV1;
using Error = VorlakenRecoveryKeyMnemonicV1Error;
using Path = std::filesystem::path;

// Working copies of the phrase live only in buffers that zero themselves.
using namespace VorlakenUnicodeText;
using SecretText = std::vector<char, ZeroingAllocator<char>>;

// Eleven bits hold the indices 0 to 2047.
constexpr std::size_t bitsPerWord = 11;
// The extra byte holds the checksum. With 32 bytes of entropy this makes 33 bytes or 264 bits,
// which is exactly 24 words of eleven bits.
constexpr std::size_t packedByteCount = Mnemonic::entropyByteCount + 1;
// The published list is 13,116 bytes; anything far larger cannot match the pin and is not read.
constexpr std::uint64_t maximumVocabularyByteCount = 65'536;

// Zeroes a fixed buffer when the scope ends, whichever way it ends.
template <typename Array>
class WipeOnExit {
 public:
  // Keeps a reference, so the guard must be declared after its array; it is then destroyed first
  // and wipes storage that still exists.
  explicit WipeOnExit(Array& array) noexcept : array_(array) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  // sizeof applied to the reference gives the array's size in bytes, not its element count, so the
  // 16-bit indices are wiped in full. This holds for std::array but not for a container that keeps
  // its elements elsewhere.
  ~WipeOnExit() { VorlakenSecureMemory::wipe(array_.data(), sizeof(array_)); }

 private:
  Array& array_;
};

// A refusal inside ICU is an environment fault, not a property of the phrase.
void requireSuccess(UErrorCode status) {
  if (U_FAILURE(status)) {
    throw std::runtime_error("ICU refused a text operation");
  }
}

// The transformation, or the environment fault of an ICU refusal.
template <typename Transform>
Text transformedOrThrow(Transform transform) {
  auto result = transformed(transform);
  if (!result) {
    throw std::runtime_error("ICU refused a text operation");
  }
  return std::move(*result);
}

Text decodeUTF8(std::string_view utf8) {
  // ICU counts text in signed 32-bit integers, so longer input is refused before its length could
  // be cut short.
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("phrase too long");
  }
  auto decoded = decodeUTF8Replacing(utf8);
  if (!decoded) {
    throw std::runtime_error("ICU refused a text operation");
  }
  return std::move(*decoded);
}

// Takes the half-open range from start to end, counted in UTF-16 units. The first call measures
// and the second writes, so the secret buffer is allocated once at its exact size.
SecretText encodeUTF8(const Text& text, std::int32_t start, std::int32_t end) {
  const UChar* source = text.data() + start;
  const std::int32_t sourceLength = end - start;
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, source, sourceLength, &status);
  // A buffer overflow is the normal outcome of measuring without a buffer and is not treated as an
  // error.
  if (status != U_BUFFER_OVERFLOW_ERROR) {
    requireSuccess(status);
  }
  SecretText result(static_cast<std::size_t>(length));
  // ICU functions do nothing when handed a failed status, so the expected overflow has to be
  // cleared before the real conversion.
  status = U_ZERO_ERROR;
  u_strToUTF8(result.data(), length, &length, source, sourceLength, &status);
  requireSuccess(status);
  return result;
}

UChar32 firstScalar(const Text& text, std::int32_t start, std::int32_t end) noexcept {
  return nextScalar(text, start, end);
}

// NFKD, lowercased under "en_US_POSIX", split at every character whose first scalar is white
// space; empty pieces are dropped.
std::vector<SecretText> normalizedWords(std::string_view phrase) {
  const Text decoded = decodeUTF8(phrase);
  // An empty phrase yields no words, which the caller then reports as a wrong word count.
  if (decoded.empty()) {
    return {};
  }
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* compatibility = unorm2_getNFKDInstance(&status);
  requireSuccess(status);
  const Text decomposed =
      transformedOrThrow([&](UChar* destination, std::int32_t capacity, UErrorCode* error) {
        return unorm2_normalize(compatibility, decoded.data(), lengthOf(decoded), destination,
                                capacity, error);
      });
  const Text lowered =
      transformedOrThrow([&](UChar* destination, std::int32_t capacity, UErrorCode* error) {
        return u_strToLower(destination, capacity, decomposed.data(), lengthOf(decomposed),
                            "en_US_POSIX", error);
      });
  std::vector<SecretText> words;
  if (lowered.empty()) {
    return words;
  }
  // The iterator refers to the text in place, so lowered must stay unchanged and outlive it. The
  // order of declaration ensures the latter.
  std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator(
      ubrk_open(UBRK_CHARACTER, "en_US_POSIX", lowered.data(), lengthOf(lowered), &status));
  requireSuccess(status);
  // For "ab", two spaces and "cd", the first space at 2 closes the word from 0 to 2 and moves
  // wordStart to 3. The second space starts at 3, which is not past wordStart, so nothing is
  // added. A combining mark after a space belongs to the same character and is dropped with it.
  std::int32_t wordStart = 0;
  std::int32_t start = ubrk_first(iterator.get());
  for (std::int32_t end = ubrk_next(iterator.get()); end != UBRK_DONE;
       end = ubrk_next(iterator.get())) {
    if (u_isUWhiteSpace(firstScalar(lowered, start, end))) {
      if (start > wordStart) {
        words.push_back(encodeUTF8(lowered, wordStart, start));
      }
      wordStart = end;
    }
    start = end;
  }
  // The last word has no white space after it to close it, so it is added here unless the text
  // ended in a separator.
  if (lengthOf(lowered) > wordStart) {
    words.push_back(encodeUTF8(lowered, wordStart, lengthOf(lowered)));
  }
  return words;
}

// Measures without writing: overflow means the text is well formed but needs room, while malformed
// bytes give a different failure. The caller's size limit keeps the length well inside 32 bits.
bool isWellFormedUTF8(std::span<const std::uint8_t> bytes) noexcept {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::int32_t>(bytes.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

std::vector<std::uint8_t> readVocabularyFile(const Path& file) {
  VorlakenOpenedRegularFile opened;
  try {
    opened = openRegularFileForReading(file);
  } catch (const VorlakenFileSystemError& error) {
    // Only an absent resource is "no word list"; any other refusal is the file system's own.
    if (error.code() == VorlakenFileSystemErrorCode::open &&
        (error.errnoValue() == ENOENT || error.errnoValue() == ENOTDIR)) {
      throw Error::invalidWordList();
    }
    throw;
  }
  // Reading up to one byte past the limit tells an oversized file from one that fits exactly:
  // 65,536 bytes are accepted here and 65,537 are refused.
  auto bytes = readAtMostOneMore(opened, maximumVocabularyByteCount);
  if (bytes.size() > maximumVocabularyByteCount) {
    throw Error::invalidWordList();
  }
  return bytes;
}

// The binary search needs the ascending order that loadVocabulary enforces. A missing word returns
// 65,535, which the caller recognises because it lies beyond the vocabulary count.
std::uint16_t indexOf(const std::vector<std::string>& vocabulary, const SecretText& word) {
  const std::string_view key(word.data(), word.size());
  const auto found =
      std::lower_bound(vocabulary.begin(), vocabulary.end(), key,
                       [](const std::string& a, std::string_view b) { return a < b; });
  if (found == vocabulary.end() || *found != key) {
    return std::numeric_limits<std::uint16_t>::max();
  }
  return static_cast<std::uint16_t>(found - vocabulary.begin());
}

std::uint8_t checksumOf(std::span<const std::uint8_t> entropy) {
  // The digest derives from the secret entropy, so it is wiped once its first byte has been taken.
  auto digest = VorlakenSHA256::digest(entropy);
  const std::uint8_t checksum = digest[0];
  VorlakenSecureMemory::wipe(digest);
  return checksum;
}

}  // namespace

std::optional<Path> Mnemonic::internal::resourceBundle() {
  // readlink adds no terminating zero, so the returned length marks the end of the path. A result
  // that fills all 4096 bytes may have been cut off and is treated as not found.
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return std::nullopt;
  }
  const Path executable(std::string(target.data(), static_cast<std::size_t>(length)));
  Path bundle = executable.parent_path() / resourceBundleName;
  struct stat status {};
  if (::stat(bundle.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return bundle;
}

std::vector<std::string> Mnemonic::internal::loadVocabulary(const std::optional<Path>& bundle) {
  if (!bundle) {
    throw Error::invalidWordList();
  }
  const auto bytes = readVocabularyFile(*bundle / vocabularyFileName);
  // The hash is checked before the contents are parsed, so a changed list is refused as a whole.
  // The comparison is between text forms, so the pinned value must be lowercase hex.
  if (lowercaseHex(VorlakenSHA256::digest(bytes)) != vocabularySHA256) {
    throw Error::invalidWordList();
  }
  if (!isWellFormedUTF8(bytes)) {
    throw Error::invalidWordList();
  }
  std::vector<std::string> words;
  words.reserve(vocabularyWordCount);
  auto start = bytes.begin();
  // Empty lines are skipped, and a last line without a newline still counts as a word.
  while (start != bytes.end()) {
    const auto end = std::find(start, bytes.end(), std::uint8_t{'\n'});
    if (end != start) {
      words.emplace_back(start, end);
    }
    start = end == bytes.end() ? end : end + 1;
  }
  // Sorted and strictly ascending means distinct too.
  if (words.size() != vocabularyWordCount ||
      std::adjacent_find(words.begin(), words.end(), std::greater_equal<>()) != words.end()) {
    throw Error::invalidWordList();
  }
  return words;
}

SecretKey32 Mnemonic::internal::entropy(std::string_view phrase,
                                        const std::optional<Path>& bundle) {
  // Words are counted before the list is loaded, so a phrase of the wrong length gives the count
  // error even when the word list is absent.
  const auto words = normalizedWords(phrase);
  if (words.size() != wordCount) {
    throw Error::invalidWordCount(static_cast<std::int64_t>(wordCount),
                                  static_cast<std::int64_t>(words.size()));
  }
  const auto vocabulary = loadVocabulary(bundle);
  std::array<std::uint16_t, wordCount> indices{};
  const WipeOnExit wipeIndices(indices);
  for (std::size_t i = 0; i < wordCount; ++i) {
    indices[i] = indexOf(vocabulary, words[i]);
    // The error carries the word's position counted from one, not the word itself, which keeps
    // part of the phrase out of error text.
    if (indices[i] >= vocabularyWordCount) {
      throw Error::unknownWord(static_cast<std::int64_t>(i + 1));
    }
  }
  std::array<std::uint8_t, packedByteCount> packed{};
  const WipeOnExit wipePacked(packed);
  // Packs the highest bit of each index first. The second word begins at bit 11, so its top bit
  // lands in byte 1 under the mask 0x80 shifted right by 3, which is 0x10. Bits that are zero need
  // no write because the array starts zeroed.
  for (std::size_t i = 0; i < wordCount; ++i) {
    for (std::size_t bit = 0; bit < bitsPerWord; ++bit) {
      if ((static_cast<unsigned>(indices[i]) >> (bitsPerWord - 1 - bit)) & 1U) {
        const std::size_t position = i * bitsPerWord + bit;
        packed[position / 8] =
            static_cast<std::uint8_t>(packed[position / 8] | (0x80U >> (position % 8)));
      }
    }
  }
  const std::span<const std::uint8_t, entropyByteCount> entropyBytes(packed.data(),
                                                                     entropyByteCount);
  // The byte after the entropy comes from the last word's low bits and must equal the recomputed
  // checksum. A mistyped word that is itself in the list is usually caught here.
  if (packed[entropyByteCount] != checksumOf(entropyBytes)) {
    throw Error::checksumMismatch();
  }
  // The returned key is constructed before the guards run, so wiping packed does not affect it.
  return SecretKey32(entropyBytes);
}

SecretBytes Mnemonic::internal::phrase(std::span<const std::uint8_t> entropy,
                                       const std::optional<Path>& bundle) {
  // The span has no fixed size, so its length is checked before the copy into the fixed array
  // below.
  if (entropy.size() != entropyByteCount) {
    throw Error::invalidEntropyByteCount(static_cast<std::int64_t>(entropyByteCount),
                                         static_cast<std::int64_t>(entropy.size()));
  }
  const auto vocabulary = loadVocabulary(bundle);
  std::array<std::uint8_t, packedByteCount> packed{};
  const WipeOnExit wipePacked(packed);
  std::copy(entropy.begin(), entropy.end(), packed.begin());
  packed[entropyByteCount] = checksumOf(entropy);
  SecretBytes result;
  // Room for the longest words, so that the phrase is not copied while it grows.
  result.reserve(wordCount * 9);
  for (std::size_t i = 0; i < wordCount; ++i) {
    std::size_t index = 0;
    // Reverses the packing: the second word's first bit is at position 11, read from byte 1 with a
    // right shift of 4, and each later bit moves the index up by one place.
    for (std::size_t bit = 0; bit < bitsPerWord; ++bit) {
      const std::size_t position = i * bitsPerWord + bit;
      index =
          (index << 1) | ((static_cast<unsigned>(packed[position / 8]) >> (7 - position % 8)) & 1U);
    }
    if (i > 0) {
      result.push_back(' ');
    }
    const auto& word = vocabulary[index];
    result.insert(result.end(), word.begin(), word.end());
  }
  return result;
}

SecretKey32 Mnemonic::entropy(std::string_view phrase) {
  return internal::entropy(phrase, internal::resourceBundle());
}

VorlakenRecoveryKeyHandle Mnemonic::recoveryKey(std::string_view phrase) {
  // The key stays in its own secret type until the handle has been built from its bytes.
  const SecretKey32 key = entropy(phrase);
  return VorlakenRecoveryKeyHandle(key.bytes());
}

SecretBytes Mnemonic::phrase(std::span<const std::uint8_t> entropy) {
  return internal::phrase(entropy, internal::resourceBundle());
}

// Returns the phrase and not the entropy behind it. Passing the phrase to recoveryKey yields the
// key for the same bytes.
SecretBytes Mnemonic::generatePhrase() {
  const SecretBytes entropy = VorlakenSystemRandom::bytes(entropyByteCount);
  return phrase(entropy);
}

}  // namespace vorlaken
