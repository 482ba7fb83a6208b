#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <unicode/locid.h>

#include "VorlakenLocalization/localized_string_resource.h"

namespace vorlaken::VorlakenStrings::internal {

// The resource of `key`: the key, the system's current locale now, and the configured bundle.
LocalizedStringResource resource(std::string_view key);

// One key of the catalogue, its accessor's name and the accessor.
struct CatalogueEntry {
  std::string_view key;
  std::string_view accessorName;
  LocalizedStringResource (*accessor)();
};

// Every key in catalogue order (generated from strings_catalogue.txt).
std::span<const CatalogueEntry> catalogueEntries() noexcept;

// The English table as the program was built with it, in the table format (generated from
// en.lproj/strings.txt).
std::string_view builtInEnglishTable() noexcept;

// `format` with its placeholders replaced by `arguments`, each number written in `locale`; nullopt
// unless every placeholder is one of "%d", "%ld", "%lld", their positional forms ("%2$lld") or
// "%%", placeholders are all positional or all not, and each argument is used exactly once.
std::optional<std::string> filledFormat(std::string_view format,
                                        std::span<const std::int64_t> arguments,
                                        const icu::Locale& locale);

}  // namespace vorlaken::VorlakenStrings::internal
