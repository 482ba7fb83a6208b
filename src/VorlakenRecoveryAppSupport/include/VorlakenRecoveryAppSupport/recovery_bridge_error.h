#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <ostream>

namespace vorlaken {

// An error of the process bridge: one case of a closed enumeration and nothing else. The bridge
// drops the platform's error (errno, signal) on purpose: the desktop program shows one alert per
// case and must not depend on details of the machine. The derived class supplies
// `static const char* nameOf(Code) noexcept`, the static text "<Class>.<case>" that what() gives.
template <typename Derived, typename CodeType>
class VorlakenRecoveryBridgeError : public std::exception {
 public:
  using Code = CodeType;

  explicit VorlakenRecoveryBridgeError(Code code) noexcept : code_(code) {}

  Code code() const noexcept { return code_; }
  const char* what() const noexcept override { return Derived::nameOf(code_); }

  friend bool operator==(const Derived& a, const Derived& b) noexcept { return a.code_ == b.code_; }
  friend std::ostream& operator<<(std::ostream& out, const Derived& error) {
    return out << error.what();
  }

 private:
  Code code_;
};

// An operation of the bridge ended, or never started, because its caller asked it to stop.
class VorlakenRecoveryCancellationError final : public std::exception {
 public:
  const char* what() const noexcept override { return "VorlakenRecoveryCancellationError"; }
};

// The hash of a bridge error, which is its case: equal errors hash alike, so each error type can
// be a key of unordered containers through `std::hash<Error>`, derived from this.
template <typename Error>
struct VorlakenRecoveryBridgeErrorHash {
  std::size_t operator()(const Error& error) const noexcept {
    return std::hash<typename Error::Code>{}(error.code());
  }
};

}  // namespace vorlaken
