#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VorlakenKeyManagement/recovery_key_mnemonic_v1.h"

// The mnemonic with the resource bundle given explicitly, so that tests can offer a damaged or
// missing word list. The public functions pass resourceBundle().
namespace vorlaken::VorlakenRecoveryKeyMnemonicV1::internal {

// The bundle directory beside the running executable (/proc/self/exe), or nothing when the
// executable cannot be located or the bundle is not a directory there.
std::optional<std::filesystem::path> resourceBundle();

// The checked word list, in file order (which is ascending).
std::vector<std::string> loadVocabulary(const std::optional<std::filesystem::path>& bundle);

SecretKey32 entropy(std::string_view phrase, const std::optional<std::filesystem::path>& bundle);
SecretBytes phrase(std::span<const std::uint8_t> entropy,
                   const std::optional<std::filesystem::path>& bundle);

}  // namespace vorlaken::VorlakenRecoveryKeyMnemonicV1::internal
