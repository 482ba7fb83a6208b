// The string table of one language. Every entry of a parsed table has a catalogue key and a text
// that is not empty, and the table written out again, one escaped entry a line, parses to the
// same entries.

#include <cstdint>
#include <string>
#include <string_view>

#include "VorlakenLocalization/string_table.h"

#include "fuzz_support.h"

using namespace vorlaken;

namespace {

std::string escaped(std::string_view text) {
  std::string result;
  for (const char c : text) {
    if (c == '\\') {
      result += "\\\\";
    } else if (c == '\n') {
      result += "\\n";
    } else {
      result.push_back(c);
    }
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VorlakenStringTable table;
  try {
    table = VorlakenStringTable::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const VorlakenStringTableError&) {
    return 0;
  }
  std::string written;
  for (const auto& [key, text] : table.entries()) {
    if (!isWellFormedCatalogueKey(key) || text.empty() || table.text(key) != text) {
      fuzz::propertyBroken("every entry has a catalogue key and a text that is not empty");
    }
    written += key + " = " + escaped(text) + "\n";
  }
  try {
    if (VorlakenStringTable::parse(written).entries() != table.entries()) {
      fuzz::propertyBroken("a table written out again parses to the same entries");
    }
  } catch (const VorlakenStringTableError&) {
    fuzz::propertyBroken("a table written out again parses");
  }
  return 0;
}
