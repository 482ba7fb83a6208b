/*
 * Pins down the text table format through parse(), text() and the key grammar. One test reads a
 * good table and checks the stored texts, one feeds in broken tables and compares the thrown error
 * with the expected code and number, and the last tries keys directly against
 * isWellFormedCatalogueKey().
 */
#include "VorlakenLocalization/string_table.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlaken {
namespace {

using Code = VorlakenStringTableError::Code;
using testing::Eq;
using testing::Throws;

TEST(StringTable, ReadsEntriesCommentsAndEscapes) {
  // Two of the six lines, the comment and the blank one, make no entry. The doubled backslashes
  // are C++ escapes: the table itself holds a backslash and an n. The last line has no newline and
  // must still be read.
  const VorlakenStringTable table = VorlakenStringTable::parse(
      "# Interface texts\n"
      "\n"
      "vorlaken.recovery.inspect.action = Check backup\n"
      "vorlaken.recovery.credential.body = First line\\nsecond line, a \\\\ and a #\n"
      "vorlaken.recovery.fact.items =  two spaces = kept\n"
      "vorlaken.viewer.position-format = %1$lld \u00B7 %2$lld \u2014 \u65E5\u672C");
  EXPECT_EQ(table.entries().size(), 4U);
  EXPECT_EQ(table.text("vorlaken.recovery.inspect.action"), "Check backup");
  EXPECT_EQ(table.text("vorlaken.recovery.credential.body"),
            "First line\nsecond line, a \\ and a #");
  // Only the three characters of the first separator go; the second blank after the equals sign is
  // part of the text.
  EXPECT_EQ(table.text("vorlaken.recovery.fact.items"), " two spaces = kept");
  EXPECT_EQ(table.text("vorlaken.viewer.position-format"),
            "%1$lld \u00B7 %2$lld \u2014 \u65E5\u672C");
  // The beginning of a stored key is not a match.
  EXPECT_EQ(table.text("vorlaken.recovery.inspect"), std::nullopt);
  EXPECT_TRUE(VorlakenStringTable::parse("").entries().empty());
}

TEST(StringTable, RefusesTheFirstLineThatBreaksTheFormat) {
  struct Case {
    const char* name;
    std::string bytes;
    VorlakenStringTableError error;
  };
  // The NUL row gives its length, 19 bytes (12 for the key, 3 for the separator, 4 for the rest),
  // because a string built from the pointer alone would end at the NUL. The too-large row is one
  // long comment line, valid but for its size, and its error carries the byte count instead of a
  // line number.
  const Case cases[] = {
      {"no separator", "vorlaken.a.b Text\n", {Code::malformedLine, 1}},
      {"separator without blanks", "# ok\nvorlaken.a.b=Text\n", {Code::malformedLine, 2}},
      {"nothing after the separator", "vorlaken.a.b =\n", {Code::malformedLine, 1}},
      {"empty text", "vorlaken.a.b = \n", {Code::emptyText, 1}},
      {"upper-case key", "vorlaken.A.b = Text\n", {Code::malformedKey, 1}},
      {"indented key", " vorlaken.a.b = Text\n", {Code::malformedKey, 1}},
      {"key without its prefix", "recovery.a.b = Text\n", {Code::malformedKey, 1}},
      {"key with one segment", "vorlaken.a = Text\n", {Code::malformedKey, 1}},
      {"key with too many segments", "vorlaken.a.b.c.d.e.f = Text\n", {Code::malformedKey, 1}},
      {"unknown escape", "vorlaken.a.b = Tab\\there\n", {Code::invalidEscape, 1}},
      {"escape at the end", "vorlaken.a.b = Text\\\n", {Code::invalidEscape, 1}},
      {"carriage return", "vorlaken.a.b = Text\r\n", {Code::controlCharacter, 1}},
      {"tab", "vorlaken.a.b = A\tB\n", {Code::controlCharacter, 1}},
      {"NUL", std::string("vorlaken.a.b = A\0B\n", 19), {Code::controlCharacter, 1}},
      {"C1 control", "vorlaken.a.b = A\u0085B\n", {Code::controlCharacter, 1}},
      {"overlong UTF-8", "vorlaken.a.b = \xC0\xAF\n", {Code::invalidUTF8, 1}},
      {"surrogate in UTF-8", "# \xED\xA0\x80\n", {Code::invalidUTF8, 1}},
      {"truncated UTF-8", "vorlaken.a.b = \xE6\x97", {Code::invalidUTF8, 1}},
      {"byte order mark", "\xEF\xBB\xBFvorlaken.a.b = Text\n", {Code::malformedKey, 1}},
      {"duplicate key",
       "vorlaken.a.b = One\nvorlaken.a.c = Two\nvorlaken.a.b = Three\n",
       {Code::duplicateKey, 3}},
      {"too large",
       std::string(VorlakenStringTable::maximumByteCount + 1, '#'),
       {Code::tooLarge, VorlakenStringTable::maximumByteCount + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { VorlakenStringTable::parse(c.bytes); },
                Throws<VorlakenStringTableError>(Eq(c.error)));
  }
}

TEST(StringTable, KnowsTheKeyGrammar) {
  for (const char* key :
       {"vorlaken.brand.display-name", "vorlaken.settings.auto-lock.30-seconds",
        "vorlaken.backup.setup.provider.on-device.warning", "vorlaken.a.b.c.d.e"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(isWellFormedCatalogueKey(key));
  }
  // "vorlaken" lacks the dot of the prefix, "vorlaken.brand" has two segments where three are
  // needed, and the key ending in f has seven, one over the limit.
  for (const char* key : {"", "vorlaken", "vorlaken.", "vorlaken.brand", "vorlaken.brand.",
                          "vorlaken..brand.name", "vorlaken.brand.-name", "vorlaken.brand.name-",
                          "vorlaken.brand.display--name", "vorlaken.brand.display_name",
                          "Vorlaken.brand.name", "vorlaken.a.b.c.d.e.f", "other.brand.name"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(isWellFormedCatalogueKey(key));
  }
}

}  // namespace
}  // namespace vorlaken
