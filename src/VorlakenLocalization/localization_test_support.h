#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VorlakenLocalization/string_table.h"
#include "VorlakenLocalization/strings.h"
#include "VorlakenLocalization/system_language.h"
#include "VorlakenLocalization/user_defaults.h"
#include "VorlakenTestKit/test_bytes.h"
#include "VorlakenTestKit/trusted_bundle.h"

#include "locale_support.h"

namespace vorlaken::testing_support {

// A system whose preferred languages and current locale the test states.
class FixedSystemLanguage final : public VorlakenSystemLanguage {
 public:
  FixedSystemLanguage(std::vector<std::string> preferredLanguages, std::string currentLocale)
      : preferredLanguages_(std::move(preferredLanguages)),
        currentLocale_(std::move(currentLocale)) {}

  std::vector<std::string> preferredLanguages() const override { return preferredLanguages_; }
  icu::Locale currentLocale() const override { return localeFromIdentifier(currentLocale_); }

 private:
  std::vector<std::string> preferredLanguages_;
  std::string currentLocale_;
};

// The bundle the build copies beside the test program, as the desktop program finds its own (or a
// private copy of it where others could replace the build tree).
inline std::filesystem::path installedBundle() {
  return VorlakenStrings::resourceBundleDirectory(
      testkit::trustedBundleDirectory(testkit::runningProgramDirectory()));
}

// Sets the catalogue's configuration for one test (settings in memory, the system's languages
// fixed) and puts the default back when it ends.
class ScopedStringsConfiguration {
 public:
  explicit ScopedStringsConfiguration(std::optional<std::filesystem::path> bundle,
                                      std::vector<std::string> preferredLanguages = {"en-US"},
                                      std::string currentLocale = "en_US")
      : userDefaults_(std::make_shared<VorlakenInMemoryUserDefaults>()) {
    VorlakenStrings::configure({std::move(bundle), userDefaults_,
                                std::make_shared<FixedSystemLanguage>(std::move(preferredLanguages),
                                                                      std::move(currentLocale))});
  }
  ScopedStringsConfiguration(const ScopedStringsConfiguration&) = delete;
  ScopedStringsConfiguration& operator=(const ScopedStringsConfiguration&) = delete;
  ~ScopedStringsConfiguration() { VorlakenStrings::configure({}); }

  VorlakenInMemoryUserDefaults& userDefaults() { return *userDefaults_; }
  void storeLanguage(std::string_view value) {
    userDefaults_->setString(value, VorlakenInterfaceLanguagePreferenceStore::defaultStorageKey);
  }

 private:
  std::shared_ptr<VorlakenInMemoryUserDefaults> userDefaults_;
};

// A resource bundle in a temporary directory, filled table by table.
class TemporaryBundle {
 public:
  const std::filesystem::path& path() const noexcept { return directory_.path(); }

  // Writes `text` as the table of the language `identifier`. The modes are set, not left to the
  // umask: a table that group or others may write is refused.
  void writeTable(std::string_view identifier, std::string_view text) const {
    const std::filesystem::path languageDirectory = path() / (std::string(identifier) + ".lproj");
    std::filesystem::create_directories(languageDirectory);
    std::filesystem::permissions(languageDirectory, std::filesystem::perms(0755));
    const std::filesystem::path table =
        languageDirectory / std::string(VorlakenStringTable::fileName);
    testkit::writeFile(table, testkit::bytesOf(text));
    std::filesystem::permissions(table, std::filesystem::perms(0644));
  }

 private:
  testkit::TemporaryDirectory directory_;
};

}  // namespace vorlaken::testing_support
