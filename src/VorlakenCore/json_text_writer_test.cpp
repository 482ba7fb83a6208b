/*
 * Checks the writer against nlohmann::json: a tree is walked into writer calls, and the gathered
 * text must equal the tree's own dump(2) byte for byte. Further tests pin the text for non-finite
 * numbers and hexadecimal strings, show that the buffer size changes only how the text is cut into
 * pieces, and expect malformed UTF-8 to be refused both as a key and as a value.
 */
#include "VorlakenCore/json_text_writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorlaken {
namespace {

using Json = nlohmann::json;
using testing::Eq;
using testing::Throws;

// Writes `value` through the writer as the documents' own writers do, member by member; object
// keys come in nlohmann's (ascending) order.
void writeThrough(VorlakenJSONTextWriter& writer, const Json& value) {
  // Recurses into containers, so nesting in the tree becomes matching begin and end calls. A kind
  // without a writer method, such as null, fails the test instead of being skipped silently.
  switch (value.type()) {
    case Json::value_t::object:
      writer.beginObject();
      for (const auto& [name, member] : value.items()) {
        writer.key(name);
        writeThrough(writer, member);
      }
      writer.endObject();
      break;
    case Json::value_t::array:
      writer.beginArray();
      for (const auto& element : value) {
        writeThrough(writer, element);
      }
      writer.endArray();
      break;
    case Json::value_t::string:
      writer.string(value.get<std::string>());
      break;
    case Json::value_t::boolean:
      writer.boolean(value.get<bool>());
      break;
    case Json::value_t::number_integer:
      writer.integer(value.get<std::int64_t>());
      break;
    // Kept apart from the signed case because the largest uint64_t, read as int64_t, would come
    // out as -1.
    case Json::value_t::number_unsigned:
      writer.unsignedInteger(value.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      writer.number(value.get<double>());
      break;
    default:
      ADD_FAILURE() << "no such value in the documents: " << value.type_name();
  }
}

std::string written(const Json& value, std::size_t bufferByteCount = 65'536) {
  std::string text;
  VorlakenJSONTextWriter writer([&](std::string_view piece) { text.append(piece); },
                                bufferByteCount);
  writeThrough(writer, value);
  // Needed before the text is read: with the default buffer of 65,536 bytes a short document
  // reaches the sink only here.
  writer.finish();
  return text;
}

// Every control character, the two characters JSON must escape, "/" and DEL (never escaped),
// and non-ASCII text of one to four bytes per scalar.
std::string awkwardText() {
  std::string text;
  // Starts at NUL, so the text holds an embedded zero byte and must be passed on with its length,
  // not as a C string.
  for (char c = 0; c < 0x20; ++c) {
    text.push_back(c);
  }
  // The space after \x7f ends that escape; without it the letters of "caf" would be read as
  // further hexadecimal digits. The e followed by U+0301 must stay two scalars, since the writer
  // does not normalise.
  text += "\"\\/\x7f caf\u00e9 e\u0301 \u4e2d \U0001F600 All Items/IMG_0001.jpg";
  return text;
}

TEST(VorlakenJSONTextWriter, WritesWhatAPrettyPrintedTreeWouldByteForByte) {
  const double denormal = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char* name;
    Json value;
  };
  const Case cases[] = {
      {"empty object", Json::object()},
      {"empty array", Json::array()},
      {"empty containers as members",
       {{"a", Json::array()}, {"b", Json::object()}, {"c", Json::array({Json::array()})}}},
      {"awkward strings as keys and values",
       {{awkwardText(), awkwardText()}, {"", ""}, {"key with \"quotes\"", "\t"}}},
      {"integers at their limits", Json::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max(),
                                                std::numeric_limits<std::uint64_t>::max()})},
      {"doubles in every form the formatter chooses",
       Json::array({2.5, 1.0 / 3.0, 0.1, 1.0, -0.0, 100.0, 1e16, 1.5e17, 123456789012.0, 1e-4, 1e-5,
                    5e-324, denormal, 1.7976931348623157e308, -2.2250738585072014e-308, 12.5,
                    6.5})},
      {"booleans", Json::array({true, false})},
      {"nesting",
       {{"items",
         Json::array({{{"identifier", "00"}, {"resources", Json::array({{{"x", 1}}, {{"y", 2}}})}},
                      {{"identifier", "01"}, {"resources", Json::array()}}})},
        {"schemaIdentifier", "com.vorlaken.recovery.export-mapping.v1"}}},
      {"a scalar alone", "All Items/x.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dump(2) indents by two spaces per level, the same step as the writer's. The tree iterates
    // its keys in ascending order, which is what key() asserts.
    EXPECT_EQ(written(c.value), c.value.dump(2));
  }
}

TEST(VorlakenJSONTextWriter, NaNAndTheInfinitiesAreNull) {
  const Json values = Json::array({std::nan(""), std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(written(values), values.dump(2));
  // Spells the text out as well, so the test does not rest only on both sides agreeing.
  EXPECT_EQ(written(values), "[\n  null,\n  null,\n  null\n]");
}

TEST(VorlakenJSONTextWriter, HexStringsAreTwoLowercaseDigitsPerByte) {
  std::string text;
  VorlakenJSONTextWriter writer([&](std::string_view piece) { text.append(piece); });
  writer.beginArray();
  // 0x0f shows that the leading zero is kept, and 0x0f beside 0xa0 that the high half of a byte
  // comes first.
  writer.hexString(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff});
  writer.hexString(std::vector<std::uint8_t>{});
  writer.endArray();
  writer.finish();
  EXPECT_EQ(text, "[\n  \"000fa0ff\",\n  \"\"\n]");
}

TEST(VorlakenJSONTextWriter, ASmallBufferGivesTheSameTextInMorePieces) {
  Json document = {{"names", Json::array()}};
  for (int i = 0; i < 200; ++i) {
    // The 32 control characters alone take 172 bytes once escaped (5 × 2 + 27 × 6), so each string
    // passes the 64-byte threshold by itself and causes at least one flush. That puts the 200
    // strings well above the 100 pieces expected below.
    document["names"].push_back(awkwardText() + std::to_string(i));
  }
  std::vector<std::string> pieces;
  // Each piece is copied into a string because the view refers to the writer's buffer, which is
  // cleared as soon as the sink returns.
  VorlakenJSONTextWriter writer([&](std::string_view piece) { pieces.emplace_back(piece); },
                                /*bufferByteCount=*/64);
  writeThrough(writer, document);
  writer.finish();
  EXPECT_GT(pieces.size(), 100U);
  std::string text;
  for (const auto& piece : pieces) {
    text += piece;
  }
  EXPECT_EQ(text, document.dump(2));
}

TEST(VorlakenJSONTextWriter, TextThatIsNotUTF8IsRefusedAsKeyOrValue) {
  const std::vector<std::string> malformed{"\xff", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80",
                                           "\xf4\x90\x80\x80"};
  for (const auto& text : malformed) {
    SCOPED_TRACE(testing::PrintToString(text));
    // Each refusal gets a new writer, since a refused text leaves its separator behind in the
    // buffer. Neither writer is closed or finished afterwards.
    VorlakenJSONTextWriter writer([](std::string_view) {});
    writer.beginObject();
    // The expected error carries the byte length of the refused text as well as the code, and the
    // comparison covers the whole error.
    EXPECT_THAT([&] { writer.key(text); },
                Throws<VorlakenJSONTextWriterError>(Eq(VorlakenJSONTextWriterError(
                    VorlakenJSONTextWriterErrorCode::notUTF8, text.size()))));
    VorlakenJSONTextWriter valueWriter([](std::string_view) {});
    valueWriter.beginArray();
    EXPECT_THAT([&] { valueWriter.string(text); },
                Throws<VorlakenJSONTextWriterError>(Eq(VorlakenJSONTextWriterError(
                    VorlakenJSONTextWriterErrorCode::notUTF8, text.size()))));
  }
}

}  // namespace
}  // namespace vorlaken
