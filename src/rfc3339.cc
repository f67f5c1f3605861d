/*
 * Parses a strict RFC 3339 date-time into seconds since the Unix epoch: Scanner walks the fixed
 * layout field by field, the fields are range-checked, and daysFromCivil turns the date into days
 * before the time and offset are added. A missing part or leftover text gives nothing.
 */
#include <cctype>
#include <cstdint>

#include "rfc3339.h"

namespace dorv {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Shifting January and February to the end of the previous year puts the leap day last, so the
  // day of the year follows one formula; for 1970-01-01 the count before the final subtraction is
  // 719468, giving 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

class Scanner {
 public:
  explicit Scanner(const std::string& t) : text_(t) {}
  // Reads exactly n ASCII digits or fails; n is only 2 or 4 here, so the int cannot overflow.
  bool digits(std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_])))
        return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  bool literal(char a, char b = '\0') {
    if (pos_ < text_.size() && (text_[pos_] == a || (b != '\0' && text_[pos_] == b))) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peekDigit() const {
    return pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]));
  }
  char next() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  bool done() const { return pos_ == text_.size(); }

 private:
  const std::string& text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<double> parseRfc3339(const std::string& text) {
  Scanner s(text);
  int year, month, day, hour, minute, second;
  if (!s.digits(4, year) || !s.literal('-') || !s.digits(2, month) || !s.literal('-') ||
      !s.digits(2, day) || !s.literal('T', 't') || !s.digits(2, hour) || !s.literal(':') ||
      !s.digits(2, minute) || !s.literal(':') || !s.digits(2, second)) {
    return std::nullopt;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // February gets 29 days only in a leap year, so 2023-02-29 is refused.
  if (day > kDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0)) return std::nullopt;
  double fraction = 0;
  if (s.literal('.')) {
    // A dot needs at least one digit after it; .25 adds 0.2 and then 0.05.
    if (!s.peekDigit()) return std::nullopt;
    double scale = 0.1;
    while (s.peekDigit()) {
      fraction += (s.next() - '0') * scale;
      scale /= 10;
    }
  }
  int offset = 0;
  if (!s.literal('Z', 'z')) {
    const char sign = s.next();
    if (sign != '+' && sign != '-') return std::nullopt;
    int oh, om;
    if (!s.digits(2, oh) || !s.literal(':') || !s.digits(2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC: +01:00 gives 3600, so 11:00+01:00 becomes
    // 10:00.
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  if (!s.done()) return std::nullopt;
  const std::int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(seconds) + fraction;
}

}  // namespace dorv
