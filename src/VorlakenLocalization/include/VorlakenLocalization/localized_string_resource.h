#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <unicode/locid.h>

namespace vorlaken {

// One interface text, named by its catalogue key, as the catalogue's accessors hand it out: the
// key, the current locale when the resource was made and the resource bundle it was made for. It
// holds no text; VorlakenStrings::localized() turns it into text, looking at the key only.
class LocalizedStringResource {
 public:
  LocalizedStringResource(std::string key, icu::Locale locale,
                          std::optional<std::filesystem::path> bundleURL)
      : key_(std::move(key)), locale_(std::move(locale)), bundleURL_(std::move(bundleURL)) {}

  const std::string& key() const noexcept { return key_; }
  const icu::Locale& locale() const noexcept { return locale_; }
  // The resource bundle's directory, or nullopt when the program configured none.
  const std::optional<std::filesystem::path>& bundleURL() const noexcept { return bundleURL_; }

  friend bool operator==(const LocalizedStringResource& a,
                         const LocalizedStringResource& b) noexcept {
    return a.key_ == b.key_ && a.locale_ == b.locale_ && a.bundleURL_ == b.bundleURL_;
  }

 private:
  std::string key_;
  icu::Locale locale_;
  std::optional<std::filesystem::path> bundleURL_;
};

}  // namespace vorlaken
