#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorlaken {

// The program's stored settings, as far as the catalogue uses them: texts under keys. The desktop
// program backs it with its settings file; tests use VorlakenInMemoryUserDefaults. Implementations
// must be safe to call from any thread, since the catalogue takes no lock around them.
class VorlakenUserDefaults {
 public:
  virtual ~VorlakenUserDefaults() = default;

  // The text stored under `key`, or nullopt when there is none (or the value is not a text).
  virtual std::optional<std::string> stringForKey(std::string_view key) const = 0;
  // Stores `value` under `key`, replacing what was there.
  virtual void setString(std::string_view value, std::string_view key) = 0;
};

// Settings that live only as long as the object: for tests and for a program without a settings
// store.
class VorlakenInMemoryUserDefaults final : public VorlakenUserDefaults {
 public:
  std::optional<std::string> stringForKey(std::string_view key) const override;
  void setString(std::string_view value, std::string_view key) override;

 private:
  // Lock over all of the members below.
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace vorlaken
