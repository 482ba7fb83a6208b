#include "VorlakenLocalization/strings.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "VorlakenLocalization/string_table.h"
#include "VorlakenRecoveryAppSupport/recovery_trusted_file.h"

#include "locale_support.h"
#include "strings_internal.h"
#include <unistd.h>

namespace vorlaken::VorlakenStrings {

namespace {

// A configuration with every member set: what one lookup works with from start to end.
struct Context {
  std::optional<std::filesystem::path> resourceBundle;
  std::shared_ptr<VorlakenUserDefaults> userDefaults;
  std::shared_ptr<const VorlakenSystemLanguage> systemLanguage;
};

Context completed(VorlakenStringsConfiguration configuration) {
  Context context{std::move(configuration.resourceBundle), std::move(configuration.userDefaults),
                  std::move(configuration.systemLanguage)};
  if (context.userDefaults == nullptr) {
    context.userDefaults = std::make_shared<VorlakenInMemoryUserDefaults>();
  }
  if (context.systemLanguage == nullptr) {
    context.systemLanguage = std::make_shared<VorlakenEnvironmentSystemLanguage>();
  }
  return context;
}

// The configuration that configure() last set. Each lookup copies it under the lock and works on
// the copy, so the settings and the system are never asked while the lock is held.
struct SharedConfiguration {
  // Lock over all of the members below.
  std::mutex mutex;
  Context context = completed({});
};

SharedConfiguration& sharedConfiguration() {
  static SharedConfiguration shared;
  return shared;
}

Context currentContext() {
  SharedConfiguration& shared = sharedConfiguration();
  const std::lock_guard lock(shared.mutex);
  return shared.context;
}

bool isLaunchLocaleIdentifier(std::string_view identifier) noexcept {
  return std::find(launchLocaleIdentifiers.begin(), launchLocaleIdentifiers.end(), identifier) !=
         launchLocaleIdentifiers.end();
}

// The whole file, when it is a regular file within the table size limit, kept where no other
// user can replace it or any directory above it, and reads back at the size it reported. Another
// user who could swap a table would put any text in the window.
std::optional<std::string> readTableFile(const std::filesystem::path& path) {
  const std::optional<VorlakenRecoveryTrustedFile> file =
      VorlakenRecoveryTrustedFile::open(path, VorlakenRecoveryTrustedFile::Use::read);
  if (!file || file->byteCount() > VorlakenStringTable::maximumByteCount) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(file->byteCount()), '\0');
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t count = ::read(file->descriptor(), bytes.data() + offset, bytes.size() - offset);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return std::nullopt;
    }
    offset += static_cast<std::size_t>(count);
  }
  return bytes;
}

// The table of one language. Only the supported identifiers name a directory, so no stored or
// system value can lead the lookup out of the bundle. A missing or malformed table is none.
std::optional<VorlakenStringTable> openTable(const Context& context, std::string_view identifier) {
  if (!context.resourceBundle || !isLaunchLocaleIdentifier(identifier)) {
    return std::nullopt;
  }
  const std::filesystem::path path = *context.resourceBundle /
                                     (std::string(identifier) + ".lproj") /
                                     std::string(VorlakenStringTable::fileName);
  const std::optional<std::string> bytes = readTableFile(path);
  if (!bytes) {
    return std::nullopt;
  }
  try {
    return VorlakenStringTable::parse(*bytes);
  } catch (const VorlakenStringTableError&) {
    return std::nullopt;
  }
}

VorlakenInterfaceLanguage storedLanguage(const Context& context) {
  return VorlakenInterfaceLanguagePreferenceStore(context.userDefaults).load();
}

std::string chosenLocaleIdentifier(const Context& context) {
  const VorlakenInterfaceLanguage stored = storedLanguage(context);
  if (stored != VorlakenInterfaceLanguage::system) {
    return std::string(stored.rawValue());
  }
  return std::string(resolvedSystemLocaleIdentifier(context.systemLanguage->preferredLanguages()));
}

// The English table the program was built with; none only if it does not parse, which its tests
// rule out.
const std::optional<VorlakenStringTable>& builtInEnglish() {
  static const std::optional<VorlakenStringTable> table =
      []() -> std::optional<VorlakenStringTable> {
    try {
      return VorlakenStringTable::parse(internal::builtInEnglishTable());
    } catch (const VorlakenStringTableError&) {
      return std::nullopt;
    }
  }();
  return table;
}

std::string localizedString(const Context& context, std::string_view key,
                            std::optional<std::string_view> localeIdentifier) {
  const std::optional<VorlakenStringTable> bundledEnglish =
      openTable(context, sourceLocaleIdentifier);
  // A bundle whose English table is missing or refused (a folder above it that others may change)
  // still shows English: a window of catalogue keys leaves the person with nothing to go on.
  const VorlakenStringTable* english = nullptr;
  if (bundledEnglish) {
    english = &*bundledEnglish;
  } else if (context.resourceBundle && builtInEnglish()) {
    english = &*builtInEnglish();
  }
  const std::string_view fallback = english ? english->text(key).value_or(key) : key;
  const std::string chosen =
      localeIdentifier ? std::string(*localeIdentifier) : chosenLocaleIdentifier(context);
  if (chosen == sourceLocaleIdentifier) {
    return std::string(fallback);
  }
  const std::optional<VorlakenStringTable> table = openTable(context, chosen);
  return std::string(table ? table->text(key).value_or(fallback) : fallback);
}

// The text of `key` filled with `arguments`: in the interface language, else in English, else
// `builtIn()`.
template <typename BuiltIn>
std::string filledText(std::string_view key, std::span<const std::int64_t> arguments,
                       BuiltIn builtIn) {
  const Context context = currentContext();
  const std::string text = localizedString(context, key, std::nullopt);
  const icu::Locale locale = storedLanguage(context).locale(*context.systemLanguage);
  if (auto filled = internal::filledFormat(text, arguments, locale)) {
    return std::move(*filled);
  }
  const std::string english = localizedString(context, key, sourceLocaleIdentifier);
  if (auto filled = internal::filledFormat(english, arguments, locale)) {
    return std::move(*filled);
  }
  return builtIn(locale);
}

}  // namespace

std::filesystem::path resourceBundleDirectory(const std::filesystem::path& programDirectory) {
  return programDirectory / "resources" / std::string(resourceBundleName);
}

void configure(VorlakenStringsConfiguration configuration) {
  Context context = completed(std::move(configuration));
  SharedConfiguration& shared = sharedConfiguration();
  const std::lock_guard lock(shared.mutex);
  std::swap(shared.context, context);
}

LocalizedStringResource internal::resource(std::string_view key) {
  const Context context = currentContext();
  return LocalizedStringResource(std::string(key), context.systemLanguage->currentLocale(),
                                 context.resourceBundle);
}

std::string localized(const LocalizedStringResource& resource) {
  return localizedString(currentContext(), resource.key(), std::nullopt);
}

std::string resolved(const LocalizedStringResource& resource, std::string_view localeIdentifier) {
  return localizedString(currentContext(), resource.key(), localeIdentifier);
}

VorlakenInterfaceLanguage currentInterfaceLanguage() { return storedLanguage(currentContext()); }

std::string interfaceLocaleIdentifier() { return chosenLocaleIdentifier(currentContext()); }

icu::Locale currentFormattingLocale() {
  const Context context = currentContext();
  return storedLanguage(context).locale(*context.systemLanguage);
}

std::string_view resolvedSystemLocaleIdentifier(std::span<const std::string> preferredLanguages) {
  for (const std::string& entry : preferredLanguages) {
    const icu::Locale locale = localeFromIdentifier(entry);
    const std::string_view language = locale.getLanguage();
    if (language.empty()) {
      continue;
    }
    if (language == "zh") {
      const std::string_view region = locale.getCountry();
      const bool traditional = std::string_view(locale.getScript()) == "Hant" || region == "HK" ||
                               region == "MO" || region == "TW";
      return traditional ? "zh-Hant" : "zh-Hans";
    }
    if (language == "pt") {
      return "pt-BR";
    }
    const auto found =
        std::find(launchLocaleIdentifiers.begin(), launchLocaleIdentifiers.end(), language);
    if (found != launchLocaleIdentifiers.end()) {
      return *found;
    }
  }
  return sourceLocaleIdentifier;
}

std::vector<LocalizedStringResource> interfaceResources() {
  // The published list only: the program's own keys after it are left out.
  const std::span<const internal::CatalogueEntry> entries =
      internal::catalogueEntries().first(interfaceResourceCount);
  std::vector<LocalizedStringResource> resources;
  resources.reserve(entries.size());
  for (const internal::CatalogueEntry& entry : entries) {
    resources.push_back(entry.accessor());
  }
  return resources;
}

std::string viewerPosition(std::int64_t current, std::int64_t total) {
  const std::array<std::int64_t, 2> arguments{current, total};
  return filledText(viewerPositionFormat().key(), arguments, [&](const icu::Locale& locale) {
    return formattedProgress(current, total, locale);
  });
}

std::string recoveryCompletedWithIssues(std::int64_t restoredItemCount, std::int64_t totalItemCount,
                                        std::int64_t restoredResourceCount,
                                        std::int64_t totalResourceCount) {
  const std::array<std::int64_t, 4> arguments{restoredItemCount, totalItemCount,
                                              restoredResourceCount, totalResourceCount};
  return filledText(
      recoveryCompletedWithIssuesBody().key(), arguments, [&](const icu::Locale& locale) {
        return "Items restored: " + formattedProgress(restoredItemCount, totalItemCount, locale) +
               ". Files restored: " +
               formattedProgress(restoredResourceCount, totalResourceCount, locale) +
               ". The recovery report lists the rest.";
      });
}

}  // namespace vorlaken::VorlakenStrings
