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

// The same for cases whose payload is signed, or is two values: a status, or an expected and an
// actual count (0 where the case carries none).
template <typename Derived, typename CodeType>
class VorlakenSignedCodedError : public VorlakenError {
 public:
  using Code = CodeType;

  explicit VorlakenSignedCodedError(Code code, std::int64_t first = 0,
                                    std::int64_t second = 0) noexcept
      : code_(code), first_(first), second_(second) {}

  Code code() const noexcept { return code_; }
  std::int64_t first() const noexcept { return first_; }
  std::int64_t second() const noexcept { return second_; }
  const char* what() const noexcept override { return Derived::nameOf(code_); }

  friend bool operator==(const Derived& a, const Derived& b) noexcept {
    return a.code_ == b.code_ && a.first_ == b.first_ && a.second_ == b.second_;
  }
  friend std::ostream& operator<<(std::ostream& out, const Derived& error) {
    return out << error.what() << "(" << error.first() << ", " << error.second() << ")";
  }

 private:
  Code code_;
  std::int64_t first_;
  std::int64_t second_;
};

}  // namespace vorlaken
