/*
 * Keeps string settings in a map in memory, with one mutex around every read and write so that
 * threads can share the object.
 */
#include "VorlakenLocalization/user_defaults.h"

namespace vorlaken {

std::optional<std::string> VorlakenInMemoryUserDefaults::stringForKey(std::string_view key) const {
  const std::lock_guard lock(mutex_);
  const auto found = values_.find(key);
  if (found == values_.end()) {
    return std::nullopt;
  }
  // Copied while the lock is held.
  return found->second;
}

void VorlakenInMemoryUserDefaults::setString(std::string_view value, std::string_view key) {
  const std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::string(value));
}

}  // namespace vorlaken
