// The command line's argument grammar. The input is the argument vector after the program name,
// arguments separated by NUL bytes (which no argument can contain).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "VorlakenRecoveryTool/recovery_tool_v1.h"

#include "fuzz_support.h"

using namespace vorlaken;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  for (std::size_t start = 0; !input.empty();) {
    const auto nul = input.find('\0', start);
    arguments.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) {
      break;
    }
    start = nul + 1;
  }
  try {
    (void)VorlakenRecoveryToolV1::parse(arguments);
  } catch (const VorlakenError&) {
  }
  return 0;
}
