/*
 * Turns integers, fractions, time points, byte counts, durations and "%lld"-style formats into
 * UTF-8 text for a given ICU locale. The functions share no state: each call builds the ICU
 * formatters it needs, and the helpers in the unnamed namespace do the common conversion, rounding
 * and placeholder parsing. ICU errors gather in a status that is checked before the text is used.
 * On failure the number functions fall back to plain digits, dates and durations become an empty
 * string, and a format that does not match its arguments gives nullopt. Zero bytes take a separate
 * path that spells the number out and capitalizes the result.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/nounit.h>
#include <unicode/numberformatter.h>
#include <unicode/rbnf.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "VorlakenLocalization/strings.h"

#include "strings_internal.h"

namespace vorlaken::VorlakenStrings {

namespace {

std::string utf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::string formattedWith(const icu::number::LocalizedNumberFormatter& formatter,
                          std::int64_t value) {
  // One status serves both calls, because ICU functions do nothing once it holds a failure; a
  // single check after toString therefore covers formatInt too.
  UErrorCode status = U_ZERO_ERROR;
  const icu::number::FormattedNumber formatted = formatter.formatInt(value, status);
  icu::UnicodeString text = formatted.toString(status);
  if (U_FAILURE(status)) {
    // ICU fails only without its data; the plain digits still say the number.
    return std::to_string(value);
  }
  return utf8(text);
}

// One placeholder of a format: which argument it takes.
struct Placeholder {
  // Zero-based, so "%2$d" gives 1. Without a written position it stays 0 and is not read;
  // filledFormat counts such placeholders itself.
  std::size_t argument;
  bool positional;
};

// Reads the placeholder after a "%" at `format[index]`; `index` moves past it. nullopt for
// anything but "d", "ld" or "lld", optionally preceded by a position "<n>$".
std::optional<Placeholder> nextPlaceholder(std::string_view format, std::size_t& index) {
  // On nullopt `index` may already have moved part of the way. That does no harm to filledFormat,
  // which gives up on the whole format then.
  Placeholder placeholder{0, false};
  const std::size_t digitsStart = index;
  while (index < format.size() && format[index] >= '0' && format[index] <= '9') {
    ++index;
  }
  if (index != digitsStart) {
    // Digits count only as a position, so a width such as "%5d" is rejected here.
    if (index >= format.size() || format[index] != '$') {
      return std::nullopt;
    }
    std::size_t position = 0;
    const auto [end, error] =
        std::from_chars(format.data() + digitsStart, format.data() + index, position);
    // Position 0 must be refused before the subtraction below, which would wrap to a huge index.
    // Digits too large for size_t arrive here as an error.
    if (error != std::errc() || position == 0) {
      return std::nullopt;
    }
    placeholder = {position - 1, true};
    ++index;
  }
  // Takes at most two "l"; a third one is left in place and fails the check for "d".
  for (int lengthModifiers = 0;
       lengthModifiers < 2 && index < format.size() && format[index] == 'l'; ++lengthModifiers) {
    ++index;
  }
  if (index >= format.size() || format[index] != 'd') {
    return std::nullopt;
  }
  ++index;
  return placeholder;
}

// Uses ICU's rule-based spell-out for the locale and falls back to the digit "0" if its rules
// cannot be loaded.
std::string spelledOutZero(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RuleBasedNumberFormat spellout(icu::URBNF_SPELLOUT, locale, status);
  icu::UnicodeString zero;
  spellout.format(static_cast<std::int32_t>(0), zero);
  return U_SUCCESS(status) ? utf8(zero) : std::string("0");
}

// "0 bytes" with the number spelled out ("Zero bytes"), placed where the locale puts the number.
std::string spelledOutZeroSize(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::number::FormattedNumber formatted = icu::number::NumberFormatter::withLocale(locale)
                                                     .unit(icu::MeasureUnit::getByte())
                                                     .unitWidth(UNUM_UNIT_WIDTH_FULL_NAME)
                                                     .formatInt(0, status);
  icu::UnicodeString text = formatted.toString(status);
  // Formats an ordinary "0 bytes" first and then asks ICU where the integer digits lie, so that
  // the word lands where the locale writes the number. The offsets count UTF-16 units, so the
  // replacement has to happen before the conversion to UTF-8.
  icu::ConstrainedFieldPosition position;
  position.constrainField(UFIELD_CATEGORY_NUMBER, UNUM_INTEGER_FIELD);
  // The second status check is needed because nextPosition can fail itself. With no number field
  // to replace, the text is built from the spelled-out zero and the English word "bytes".
  if (U_FAILURE(status) || !formatted.nextPosition(position, status) || U_FAILURE(status)) {
    return sentenceInitialCapitalized(spelledOutZero(locale) + " bytes", locale);
  }
  icu::UnicodeString zero = icu::UnicodeString::fromUTF8(spelledOutZero(locale));
  text.replace(position.getStart(), position.getLimit() - position.getStart(), zero);
  return sentenceInitialCapitalized(utf8(text), locale);
}

// Round half to even of numerator / denominator, both positive.
std::uint64_t roundedQuotient(std::uint64_t numerator, std::uint64_t denominator) noexcept {
  const std::uint64_t quotient = numerator / denominator;
  const std::uint64_t remainder = numerator % denominator;
  // Comparing the remainder with what is missing to the next multiple avoids doubling it, which
  // could overflow. 5 / 2 leaves 1 against 1 with an even quotient and stays 2; 7 / 2 ties at the
  // odd quotient 3 and becomes 4.
  const std::uint64_t rest = denominator - remainder;
  if (remainder > rest || (remainder == rest && quotient % 2 == 1)) {
    return quotient + 1;
  }
  return quotient;
}

// The skeleton of a style: which fields, in which width; the locale orders and punctuates them.
std::string skeletonOf(const VorlakenDateFormatStyle& style) {
  using DateStyle = VorlakenDateFormatStyle::DateStyle;
  using TimeStyle = VorlakenDateFormatStyle::TimeStyle;
  // Date and time fields are simply joined: abbreviated with shortened gives "yMMMdjmm". "j" asks
  // ICU for the hour in the locale's preferred 12- or 24-hour cycle. With both parts omitted the
  // skeleton stays empty, which formattedDate treats as nothing to show.
  std::string skeleton;
  switch (style.date) {
    case DateStyle::omitted:
      break;
    case DateStyle::numeric:
      skeleton = "yMd";
      break;
    case DateStyle::abbreviated:
      skeleton = "yMMMd";
      break;
    case DateStyle::longForm:
      skeleton = "yMMMMd";
      break;
    case DateStyle::complete:
      skeleton = "yMMMMEEEEd";
      break;
  }
  switch (style.time) {
    case TimeStyle::omitted:
      break;
    case TimeStyle::shortened:
      skeleton += "jmm";
      break;
    case TimeStyle::standard:
      skeleton += "jmmss";
      break;
    case TimeStyle::complete:
      skeleton += "jmmssz";
      break;
  }
  return skeleton;
}

}  // namespace

// Copies literal text and replaces placeholders with localized numbers. Each argument must be used
// exactly once, so "%2$lld of %1$lld" with 3 and 10 gives "10 of 3", while a missing, repeated or
// surplus placeholder gives nullopt.
std::optional<std::string> internal::filledFormat(std::string_view format,
                                                  std::span<const std::int64_t> arguments,
                                                  const icu::Locale& locale) {
  std::vector<bool> used(arguments.size(), false);
  // Unset until the first placeholder decides whether the format is numbered; after that a
  // placeholder of the other kind is refused.
  std::optional<bool> positional;
  std::size_t nextArgument = 0;
  std::string result;
  const auto formatter = icu::number::NumberFormatter::withLocale(locale);
  std::size_t index = 0;
  while (index < format.size()) {
    const std::size_t percent = format.find('%', index);
    // When no "%" is left, `percent` is npos and substr clamps the huge length, so this appends
    // the whole tail before the loop ends.
    result.append(format.substr(index, percent - index));
    if (percent == std::string_view::npos) {
      break;
    }
    index = percent + 1;
    // "%%" has to be handled before nextPlaceholder, which would reject the second "%".
    if (index < format.size() && format[index] == '%') {
      result.push_back('%');
      ++index;
      continue;
    }
    const std::optional<Placeholder> placeholder = nextPlaceholder(format, index);
    if (!placeholder || positional.value_or(placeholder->positional) != placeholder->positional) {
      return std::nullopt;
    }
    positional = placeholder->positional;
    const std::size_t argument = placeholder->positional ? placeholder->argument : nextArgument++;
    if (argument >= arguments.size() || used[argument]) {
      return std::nullopt;
    }
    used[argument] = true;
    result.append(formattedWith(formatter, arguments[argument]));
  }
  // An argument that no placeholder took means the format does not fit the call.
  if (std::find(used.begin(), used.end(), false) != used.end()) {
    return std::nullopt;
  }
  return result;
}

std::string formattedNumber(std::int64_t value, const icu::Locale& locale) {
  return formattedWith(icu::number::NumberFormatter::withLocale(locale), value);
}

std::string formattedNumber(std::uint64_t value, const icu::Locale& locale) {
  // Values that fit the signed type go through the other overload; only the upper half of the
  // range needs the decimal string below.
  if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
    return formattedNumber(static_cast<std::int64_t>(value), locale);
  }
  // The largest 64-bit value has 20 digits, so 24 characters suffice. to_chars writes no
  // terminator, hence the copy into a string before c_str is used.
  std::array<char, 24> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  const std::string plain(digits.data(), end);
  UErrorCode status = U_ZERO_ERROR;
  const icu::number::FormattedNumber formatted =
      icu::number::NumberFormatter::withLocale(locale).formatDecimal(plain.c_str(), status);
  icu::UnicodeString text = formatted.toString(status);
  return U_SUCCESS(status) ? utf8(text) : plain;
}

// Takes a fraction, not a percentage: 0.256 is scaled by 100 to 25.6 and shown as 26 percent, with
// the sign placed by the locale.
std::string formattedPercent(double fraction, const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::number::FormattedNumber formatted = icu::number::NumberFormatter::withLocale(locale)
                                                     .unit(icu::NoUnit::percent())
                                                     .scale(icu::number::Scale::powerOfTen(2))
                                                     .precision(icu::number::Precision::integer())
                                                     .formatDouble(fraction, status);
  icu::UnicodeString text = formatted.toString(status);
  if (U_FAILURE(status)) {
    return std::to_string(std::lround(fraction * 100)) + "%";
  }
  return utf8(text);
}

std::string formattedDate(std::chrono::system_clock::time_point date,
                          const VorlakenDateFormatStyle& style, const icu::Locale& locale) {
  const std::string skeleton = skeletonOf(style);
  if (skeleton.empty()) {
    return "";
  }
  std::unique_ptr<icu::TimeZone> timeZone(
      style.timeZone ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*style.timeZone))
                     // Asked anew each time, so the text follows a change of the system's zone.
                     : icu::TimeZone::detectHostTimeZone());
  UErrorCode status = U_ZERO_ERROR;
  // The calendar takes ownership of the zone, hence release. It carries the zone into the
  // formatter, which has no other way here of learning it.
  auto calendar = std::make_unique<icu::GregorianCalendar>(timeZone.release(), locale, status);
  std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createInstanceForSkeleton(
      icu::UnicodeString::fromUTF8(skeleton), locale, status));
  if (U_FAILURE(status) || formatter == nullptr) {
    return "";
  }
  // Ownership passes to the formatter only after the check above; on the early return the
  // unique_ptr still frees the calendar.
  formatter->adoptCalendar(calendar.release());
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  icu::UnicodeString text;
  // UDate counts milliseconds since 1970 as a double, so finer parts of the time point are cut off
  // beforehand.
  formatter->format(static_cast<UDate>(milliseconds), text);
  return utf8(text);
}

std::string formattedDateTime(std::chrono::system_clock::time_point date,
                              const icu::Locale& locale) {
  return formattedDate(date,
                       {VorlakenDateFormatStyle::DateStyle::abbreviated,
                        VorlakenDateFormatStyle::TimeStyle::shortened, std::nullopt},
                       locale);
}

std::string formattedFileSize(std::int64_t byteCount, const icu::Locale& locale) {
  if (byteCount == 0) {
    return spelledOutZeroSize(locale);
  }
  struct Unit {
    icu::MeasureUnit unit;
    int fractionDigits;
  };
  // Decimal units as file sizes count them; bytes whole, kilobytes whole, megabytes to one
  // fraction digit, larger units to two.
  const std::array<Unit, 6> units{{
      {icu::MeasureUnit::getByte(), 0},
      {icu::MeasureUnit::getKilobyte(), 0},
      {icu::MeasureUnit::getMegabyte(), 1},
      {icu::MeasureUnit::getGigabyte(), 2},
      {icu::MeasureUnit::getTerabyte(), 2},
      {icu::MeasureUnit::getPetabyte(), 2},
  }};
  const double magnitude = std::fabs(static_cast<double>(byteCount));
  std::size_t index = 0;
  double scale = 1;
  // Stops at petabytes, so larger counts stay in that unit with values of 1,000 or more. 1,500
  // bytes move one step to kilobytes, where 1.5 rounds to 2.
  while (index + 1 < units.size() && magnitude >= scale * 1000) {
    scale *= 1000;
    ++index;
  }
  // Rounding can carry into the next unit: 999,999 bytes are "1 MB", not "1,000 kB".
  const auto rounded = [&] {
    const double factor = std::pow(10.0, units[index].fractionDigits);
    return std::round(magnitude / scale * factor) / factor;
  };
  double value = rounded();
  if (value >= 1000 && index + 1 < units.size()) {
    scale *= 1000;
    ++index;
    value = rounded();
  }
  // The sign returns only now, so that unit choice and rounding treat both signs alike.
  if (byteCount < 0) {
    value = -value;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::number::FormattedNumber formatted =
      icu::number::NumberFormatter::withLocale(locale)
          .unit(units[index].unit)
          .unitWidth(index == 0 ? UNUM_UNIT_WIDTH_FULL_NAME : UNUM_UNIT_WIDTH_SHORT)
          .precision(icu::number::Precision::maxFraction(units[index].fractionDigits))
          .formatDouble(value, status);
  icu::UnicodeString text = formatted.toString(status);
  return U_SUCCESS(status) ? utf8(text) : std::to_string(byteCount);
}

std::string formattedDuration(std::chrono::nanoseconds duration, const icu::Locale& locale) {
  constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;
  const std::array<std::uint64_t, 4> unitSeconds{86'400, 3'600, 60, 1};
  const auto count = duration.count();
  // Negating in the unsigned type also works for the smallest 64-bit count, whose positive value
  // does not fit the signed type.
  const std::uint64_t magnitude =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  // The largest unit with a value after rounding leads, and at most one smaller unit follows it;
  // what lies below the last unit shown is rounded into it.
  std::size_t lead = 0;
  std::array<std::uint64_t, 2> values{};
  for (; lead < unitSeconds.size(); ++lead) {
    // Rounding is done in the smaller unit before the split, so a carry reaches the leading one.
    // 3,599.6 seconds are 0 days and 1 hour at the first step, which has no leading value; the
    // next rounds to 60 minutes and splits into 1 hour and 0 minutes. For seconds `last` equals
    // `lead`, so the second value is 0.
    const std::size_t last = std::min(lead + 1, unitSeconds.size() - 1);
    const std::uint64_t lastUnits =
        roundedQuotient(magnitude, unitSeconds[last] * nanosecondsPerSecond);
    const std::uint64_t perLead = unitSeconds[lead] / unitSeconds[last];
    values = {lastUnits / perLead, lastUnits % perLead};
    if (values[0] > 0 || lead + 1 == unitSeconds.size()) {
      break;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  const std::array<icu::MeasureUnit, 4> units{
      icu::MeasureUnit::getDay(), icu::MeasureUnit::getHour(), icu::MeasureUnit::getMinute(),
      icu::MeasureUnit::getSecond()};
  std::vector<icu::Measure> measures;
  for (std::size_t part = 0; part < 2 && lead + part < units.size(); ++part) {
    // Zero parts are left out, except that a duration rounding to nothing keeps its zero seconds,
    // so the list is never empty.
    if (values[part] == 0 && !(part == 0 && values[1] == 0)) {
      continue;
    }
    auto value = static_cast<std::int64_t>(values[part]);
    // Only the first part carries the minus sign: minus 90 seconds become -1 minute and 30
    // seconds.
    if (count < 0 && measures.empty()) {
      value = -value;
    }
    measures.emplace_back(icu::Formattable(value), units[lead + part].clone(), status);
  }
  const icu::MeasureFormat format(locale, UMEASFMT_WIDTH_SHORT, status);
  icu::UnicodeString text;
  icu::FieldPosition position;
  format.formatMeasures(measures.data(), static_cast<std::int32_t>(measures.size()), text, position,
                        status);
  return U_SUCCESS(status) ? utf8(text) : std::string();
}

// Uppercases only the first user-perceived character and leaves the rest as it is. The locale
// matters: in Turkish "i" becomes a dotted capital.
std::string sentenceInitialCapitalized(std::string_view text, const icu::Locale& locale) {
  if (text.empty()) {
    return std::string(text);
  }
  const icu::UnicodeString whole = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(locale, status));
  if (U_FAILURE(status)) {
    return std::string(text);
  }
  characters->setText(whole);
  // The first boundary after the start, in UTF-16 units. A letter followed by combining marks
  // stays in one piece, and so does a character made of two units.
  const std::int32_t end = characters->following(0);
  icu::UnicodeString first = whole.tempSubString(0, end);
  first.toUpper(locale);
  return utf8(first) + utf8(whole.tempSubString(end));
}

}  // namespace vorlaken::VorlakenStrings
