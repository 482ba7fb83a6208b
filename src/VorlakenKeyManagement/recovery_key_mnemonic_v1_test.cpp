/*
 * Checks the conversion between 32 bytes of entropy and a 24-word phrase in both directions, along
 * with the refusals on each path. Fixed vectors pin the encoding first; further tables then cover
 * lenient reading, rejected phrases and damaged word lists. The public functions use the installed
 * list, while the internal ones take a bundle directory, which lets a test offer a temporary one
 * with altered contents. Expected errors are compared as whole values, so the order in which the
 * checks run shows in the results.
 */
#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VorlakenTestKit/test_bytes.h"

#include "recovery_key_mnemonic_v1_internal.h"

namespace vorlaken {
namespace {

namespace Mnemonic = VorlakenRecoveryKeyMnemonicV1;
using Error = VorlakenRecoveryKeyMnemonicV1Error;
using testing::Eq;
using testing::Throws;
using testkit::TemporaryDirectory;

using Bytes = std::vector<std::uint8_t>;

// Puts a space after each repetition and none after the last part: repeated("abandon", 23, "art")
// has 24 words and 23 spaces. The count is of repetitions, not words, when the first argument
// holds several.
std::string repeated(const std::string& words, int times, const std::string& last) {
  std::string phrase;
  for (int i = 0; i < times; ++i) {
    phrase += words + " ";
  }
  return phrase + last;
}

std::string text(const SecretBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes plain(const SecretKey32& key) { return Bytes(key.bytes().begin(), key.bytes().end()); }

// Compares the thrown object by value, so an error of the right type but another kind does not
// match.
auto throwsError(const Error& error) { return Throws<Error>(Eq(error)); }

// The first 23 words carry 23 * 11 = 253 zero bits. The last word holds the remaining 3 entropy
// bits and the 8 checksum bits, which is why it differs.
const std::string allZeroPhrase = repeated("abandon", 23, "art");

// The published BIP-39 vectors for 256-bit entropy.
TEST(RecoveryKeyMnemonic, MatchesTheStandardVectorsBothWays) {
  struct Case {
    std::uint8_t byte;
    std::string phrase;
  };
  // Eight words cover 88 bits, exactly 11 bytes, so entropy made of one repeated byte gives the
  // same eight words again and again. Only the 24th word breaks the pattern, because it includes
  // the checksum.
  const Case cases[] = {
      {0x00, allZeroPhrase},
      {0x7f, repeated("legal winner thank year wave sausage worth useful", 2,
                      "legal winner thank year wave sausage worth title")},
      {0x80, repeated("letter advice cage absurd amount doctor acoustic avoid", 2,
                      "letter advice cage absurd amount doctor acoustic bless")},
      {0xff, repeated("zoo", 23, "vote")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    // The parentheses matter: they make 32 copies of the byte, where braces would make a list of
    // two elements.
    const Bytes entropy(32, c.byte);
    EXPECT_EQ(text(Mnemonic::phrase(entropy)), c.phrase);
    EXPECT_EQ(plain(Mnemonic::entropy(c.phrase)), entropy);
  }
}

TEST(RecoveryKeyMnemonic, ReadsSpacingCaseAndCompatibilityFormsLeniently) {
  const Bytes vocabularyIndexOfFiber = [] {
    const auto words = Mnemonic::internal::loadVocabulary(Mnemonic::internal::resourceBundle());
    // If the word were absent, the position would be 2048, both bytes below would become 0 and the
    // phrase would start with "abandon", which the assertion on the prefix catches.
    const auto position = std::find(words.begin(), words.end(), "fiber") - words.begin();
    // The first word's 11 bits are the top of the entropy.
    Bytes entropy(32, 0);
    // Splits the 11-bit index into its upper 8 and lower 3 bits. Index 10 would give 10 >> 3 = 1
    // and (10 & 7) << 5 = 64, so the entropy would start with 01 40.
    entropy[0] = static_cast<std::uint8_t>(position >> 3);
    entropy[1] = static_cast<std::uint8_t>((position & 7) << 5);
    return entropy;
  }();
  const std::string fiberPhrase = text(Mnemonic::phrase(vocabularyIndexOfFiber));
  // The ligature case cuts two characters off this phrase and puts the single character U+FB01 in
  // their place, which is right only if the phrase begins with "fi".
  ASSERT_EQ(fiberPhrase.rfind("fiber ", 0), 0U);

  struct Case {
    const char* name;
    std::string phrase;
    Bytes entropy;
  };
  // The no-break case still has 24 words: 11 pairs, then a pair joined by an ideographic space.
  const Case cases[] = {
      {"capitals", repeated("ABANDON", 23, "Art"), Bytes(32, 0)},
      {"tabs, several spaces and line breaks",
       "abandon\tabandon  abandon\nabandon\r\nabandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon art",
       Bytes(32, 0)},
      {"leading and trailing white space", " \t" + allZeroPhrase + "\n\n ", Bytes(32, 0)},
      {"no-break and ideographic spaces between words",
       repeated("abandon\u00A0abandon", 11, "abandon\u3000art"), Bytes(32, 0)},
      {"full-width letters", repeated("\uFF41\uFF42\uFF41\uFF4E\uFF44\uFF4F\uFF4E", 23, "art"),
       Bytes(32, 0)},
      {"a ligature", "\uFB01" + fiberPhrase.substr(2), vocabularyIndexOfFiber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(Mnemonic::entropy(c.phrase)), c.entropy);
  }
}

TEST(RecoveryKeyMnemonic, RefusesWrongCountsUnknownWordsAndChecksums) {
  struct Case {
    const char* name;
    std::string phrase;
    Error expected;
  };
  // Word positions count from one. The case with both an unknown word and a bad checksum shows
  // that the word is reported first, and the accented one that an accent is not folded away as
  // full-width forms are.
  const Case cases[] = {
      {"23 words", repeated("abandon", 22, "art"), Error::invalidWordCount(24, 23)},
      {"25 words", repeated("abandon", 24, "art"), Error::invalidWordCount(24, 25)},
      {"empty", "", Error::invalidWordCount(24, 0)},
      {"only white space", " \n\t ", Error::invalidWordCount(24, 0)},
      {"a comma attached to a word",
       "abandon abandon abandon abandon, " + repeated("abandon", 19, "art"), Error::unknownWord(4)},
      {"third word outside the list, checksum wrong too",
       "abandon abandon abandonment " + repeated("abandon", 20, "abandon"), Error::unknownWord(3)},
      {"accent on a list word", "ab\u00E1ndon " + repeated("abandon", 22, "art"),
       Error::unknownWord(1)},
      {"text that is not UTF-8", repeated("abandon", 23, "ar\xFF"), Error::unknownWord(24)},
      {"24 list words with the wrong checksum", repeated("abandon", 23, "abandon"),
       Error::checksumMismatch()},
      {"last word changed", repeated("zoo", 23, "wrong"), Error::checksumMismatch()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { Mnemonic::entropy(c.phrase); }, throwsError(c.expected));
  }
  // BIP-39 also defines 16-byte entropy with 12 words, but this format takes 32 bytes only.
  EXPECT_THAT([] { Mnemonic::phrase(Bytes(16, 0)); },
              throwsError(Error::invalidEntropyByteCount(32, 16)));
}

TEST(RecoveryKeyMnemonic, AcceptsOnlyThePinnedWordList) {
  const auto installed = Mnemonic::internal::resourceBundle();
  ASSERT_TRUE(installed.has_value()) << "the word list is installed beside the test program";
  const Bytes original = testkit::readFile(*installed / "bip39-english-v1.txt");

  const auto changedByte = [&] {
    Bytes bytes = original;
    // Flips a single bit, so the file keeps its length and only a check of its contents can
    // notice.
    bytes[100] = static_cast<std::uint8_t>(bytes[100] ^ 0x20);
    return bytes;
  }();
  const auto crlf = [&] {
    Bytes bytes;
    for (const auto byte : original) {
      if (byte == '\n') {
        bytes.push_back('\r');
      }
      bytes.push_back(byte);
    }
    return bytes;
  }();
  // Four bytes are the three letters of the last word and one line end.
  const auto withoutLastWord = Bytes(original.begin(), original.end() - 4);
  const auto oversized = [&] {
    Bytes bytes = original;
    // Pads with line ends, so the whole genuine list is still there at the start.
    bytes.resize(70'000, '\n');
    return bytes;
  }();

  struct Case {
    const char* name;
    std::optional<Bytes> file;
  };
  const Case cases[] = {
      {"no word-list file in the bundle", std::nullopt},
      {"one byte changed", changedByte},
      {"CR LF line ends", crlf},
      {"last word missing", withoutLastWord},
      {"far larger than the list", oversized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's file from being found by the next.
    const TemporaryDirectory bundle;
    if (c.file) {
      testkit::writeFile(bundle.path() / "bip39-english-v1.txt", *c.file);
    }
    EXPECT_THAT([&] { Mnemonic::internal::entropy(allZeroPhrase, bundle.path()); },
                throwsError(Error::invalidWordList()));
    EXPECT_THAT([&] { Mnemonic::internal::phrase(Bytes(32, 0), bundle.path()); },
                throwsError(Error::invalidWordList()));
  }

  EXPECT_THAT([] { Mnemonic::internal::entropy(allZeroPhrase, std::nullopt); },
              throwsError(Error::invalidWordList()));
  // A phrase of the wrong length is refused before the word list is looked for.
  EXPECT_THAT([] { Mnemonic::internal::entropy(repeated("abandon", 11, "about"), std::nullopt); },
              throwsError(Error::invalidWordCount(24, 12)));

  // The counterpart to the refusals: unchanged bytes in a temporary directory are accepted, so the
  // cases above fail for their contents and not for their location.
  const TemporaryDirectory copy;
  testkit::writeFile(copy.path() / "bip39-english-v1.txt", original);
  EXPECT_EQ(plain(Mnemonic::internal::entropy(allZeroPhrase, copy.path())), Bytes(32, 0));
}

TEST(RecoveryKeyMnemonic, GeneratedPhrasesAndHandlesRoundTrip) {
  const SecretBytes phrase = Mnemonic::generatePhrase();
  // The view borrows the phrase's memory, so the phrase must outlive it.
  const std::string_view phraseText(reinterpret_cast<const char*>(phrase.data()), phrase.size());
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 23);
  const SecretKey32 entropy = Mnemonic::entropy(phraseText);
  EXPECT_EQ(text(Mnemonic::phrase(entropy.bytes())), text(phrase));
  const auto handle = Mnemonic::recoveryKey(phraseText);
  EXPECT_EQ(plain(handle.copyKey()), plain(entropy));
  // Two independent 256-bit draws coincide with negligible probability, so equal phrases would
  // mean the generator repeats itself.
  EXPECT_NE(text(Mnemonic::generatePhrase()), text(phrase));
}

}  // namespace
}  // namespace vorlaken
