#pragma once

#include <cstdint>
#include <exception>
#include <ostream>

namespace vorlaken {

// The common base of every error the system throws. Each component derives one error class with
// a closed `Code` enumeration; only the command-line front end turns errors into messages.
class VorlakenError : public std::exception {
 public:
  ~VorlakenError() override = default;
};

// An error made of one case of a closed enumeration and the offending value (a field key, a
// length, a count, an errno, a limit; 0 where the case carries none). The derived class supplies
// `static const char* nameOf(Code) noexcept`, the static text "<Class>.<case>" that what() gives:
//
//   enum class VorlakenCBORErrorCode : std::uint8_t { ... };
//   class VorlakenCBORError final
//       : public VorlakenCodedError<VorlakenCBORError, VorlakenCBORErrorCode> { ... };
template <typename Derived, typename CodeType>
class VorlakenCodedError : public VorlakenError {
 public:
  using Code = CodeType;

  explicit VorlakenCodedError(Code code, std::uint64_t value = 0) noexcept
      : code_(code), value_(value) {}

  Code code() const noexcept { return code_; }
  std::uint64_t value() const noexcept { return value_; }
  const char* what() const noexcept override { return Derived::nameOf(code_); }

  friend bool operator==(const Derived& a, const Derived& b) noexcept {
    return a.code_ == b.code_ && a.value_ == b.value_;
  }
  friend std::ostream& operator<<(std::ostream& out, const Derived& error) {
    return out << error.what() << "(" << error.value() << ")";
  }

 private:
  Code code_;
  std::uint64_t value_;
};

}  // namespace vorlaken
