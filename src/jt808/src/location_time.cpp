#include "jt808/location_time.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/civil_time.h"
#include "common/platform.h"

namespace jt808 {
namespace {

using common::CivilFromDays;
using common::DaysFromCivil;
using common::FloorDiv;
using common::kSecondsPerDay;

constexpr unsigned DaysIn(unsigned month, std::int64_t year) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && common::IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Offset of the host's local zone at `unixSeconds`, from the C library.
std::int32_t LibcLocalOffset(std::int64_t unixSeconds) {
  return static_cast<std::int32_t>(common::LocalUtcOffset(static_cast<std::time_t>(unixSeconds)));
}

// The instant of a local civil time: the offset in force at the civil time read
// as UTC, corrected once when the instant it gives lies under another offset.
// `offset` receives the offset in force at the instant.
std::int64_t LibcLocalToUnix(std::int64_t localSeconds, std::int32_t& offset) {
  std::int32_t guess = LibcLocalOffset(localSeconds);
  std::int64_t unix = localSeconds - guess;
  offset = LibcLocalOffset(unix);
  if (offset != guess) {
    unix = localSeconds - offset;
    offset = LibcLocalOffset(unix);
  }
  return unix;
}

// Reports arrive in bursts from the same hour, and the C library's zone lookup
// takes a lock, so each thread keeps the conversion of the last local hour it
// converted. The cache follows changes of the zone through
// common::SetTimeZoneVariable (tests switch zones).
struct LocalHourCache {
  bool valid = false;
  std::uint64_t zone = 0;  // common::TimeZoneGeneration() then
  std::int64_t hour = 0;
  std::int64_t shift = 0;   // local minus unix
  std::int32_t offset = 0;  // zone offset at the instants of this hour
};

thread_local LocalHourCache tlsLocalHour;

std::int64_t CachedLocalToUnix(std::int64_t localSeconds, std::int32_t& offset) {
  const std::uint64_t zone = common::TimeZoneGeneration();
  LocalHourCache& c = tlsLocalHour;
  std::int64_t hour = FloorDiv(localSeconds, 3600);
  if (c.valid && c.hour == hour && c.zone == zone) {
    offset = c.offset;
    return localSeconds - c.shift;
  }
  std::int64_t unix = LibcLocalToUnix(localSeconds, offset);
  // Cache only an hour whose first and last second convert alike, so that a
  // change of offset inside it is always computed exactly.
  std::int64_t shift = localSeconds - unix;
  auto same = [&](std::int64_t local) {
    std::int32_t o = 0;
    return local - LibcLocalToUnix(local, o) == shift && o == offset;
  };
  if (same(hour * 3600) && same(hour * 3600 + 3599)) {
    c.valid = true;
    c.zone = zone;
    c.hour = hour;
    c.shift = shift;
    c.offset = offset;
  }
  return unix;
}

// Reads exactly `width` decimal digits at `pos`.
bool Digits(std::string_view v, std::size_t& pos, std::size_t width, int& out) {
  if (v.size() - pos < width) return false;
  int n = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = v[pos + i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  pos += width;
  out = n;
  return true;
}

// Reads one or two decimal digits at `pos` (two when two are there).
bool OneOrTwoDigits(std::string_view v, std::size_t& pos, int& out) {
  if (pos >= v.size() || v[pos] < '0' || v[pos] > '9') return false;
  int n = v[pos++] - '0';
  if (pos < v.size() && v[pos] >= '0' && v[pos] <= '9') n = n * 10 + (v[pos++] - '0');
  out = n;
  return true;
}

// Parses `value` by `layout` into civil seconds; false when it does not parse or
// is not a real date and time.
bool ParseCivil(std::string_view layout, std::string_view value, std::int64_t& localSeconds) {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::size_t pos = 0;
  std::size_t i = 0;
  if (layout == kBcdTimeLayout) {
    // The report time layout, read directly: twelve digits in fixed places.
    if (value.size() != 12) return false;
    int f[6];
    for (int k = 0; k < 6; ++k) {
      if (!Digits(value, pos, 2, f[k])) return false;
    }
    year = f[0] + (f[0] >= 69 ? 1900 : 2000);
    month = f[1];
    day = f[2];
    hour = f[3];
    minute = f[4];
    second = f[5];
    if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
    i = layout.size();
  }
  while (i < layout.size()) {
    std::string_view rest = layout.substr(i);
    bool ok = true;
    if (rest.starts_with("2006")) {
      ok = Digits(value, pos, 4, year);
      i += 4;
    } else if (rest.starts_with("06")) {
      ok = Digits(value, pos, 2, year);
      year += year >= 69 ? 1900 : 2000;
      i += 2;
    } else if (rest.starts_with("01")) {
      ok = Digits(value, pos, 2, month) && month >= 1 && month <= 12;
      i += 2;
    } else if (rest.starts_with("02")) {
      ok = Digits(value, pos, 2, day) && day <= 31;
      i += 2;
    } else if (rest.starts_with("15")) {
      ok = OneOrTwoDigits(value, pos, hour) && hour < 24;
      i += 2;
    } else if (rest.starts_with("04")) {
      ok = Digits(value, pos, 2, minute) && minute < 60;
      i += 2;
    } else if (rest.starts_with("05")) {
      ok = Digits(value, pos, 2, second) && second < 60;
      i += 2;
    } else {
      ok = pos < value.size() && value[pos] == layout[i];
      ++pos;
      ++i;
    }
    if (!ok) return false;
  }
  if (pos != value.size()) return false;
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(static_cast<unsigned>(month), year)) return false;
  localSeconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  return true;
}

char* Put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

std::int32_t TimeZone::OffsetAt(std::int64_t unixSeconds) const {
  return local_ ? LibcLocalOffset(unixSeconds) : offset_;
}

std::int64_t TimeZone::ToUnix(std::int64_t localSeconds, std::int32_t& offset) const {
  if (local_) return CachedLocalToUnix(localSeconds, offset);
  offset = offset_;
  return localSeconds - offset_;
}

ZonedTime ConvertStringToTime(std::string_view layout, std::string_view value, const TimeZone& zone) {
  std::int64_t local = 0;
  if (!ParseCivil(layout, value, local)) return Now(zone);
  std::int32_t offset = 0;
  std::int64_t unix = zone.ToUnix(local, offset);
  return ZonedTime{unix, 0, offset};
}

ZonedTime Now(const TimeZone& zone) {
  // The precise real-time clock (timespec_get is missing from Windows' older C runtime).
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const std::int64_t unix = secs.count();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count();
  return ZonedTime{unix, static_cast<std::int32_t>(nanos), zone.OffsetAt(unix)};
}

std::size_t FormatRfc3339To(char* buf, const ZonedTime& t) {
  std::int64_t local = t.UnixSeconds + t.UtcOffset;
  std::int64_t days = FloorDiv(local, kSecondsPerDay);
  auto secs = static_cast<unsigned>(local - days * kSecondsPerDay);
  common::CivilDate c = CivilFromDays(days);
  char* p = buf;
  std::int64_t y = c.year;
  if (y < 0) {
    *p++ = '-';
    y = -y;
  }
  if (y > 9999) {
    std::string digits = std::to_string(y);
    std::memcpy(p, digits.data(), digits.size());
    p += digits.size();
  } else {
    p = Put2(p, static_cast<unsigned>(y / 100));
    p = Put2(p, static_cast<unsigned>(y % 100));
  }
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = 'T';
  p = Put2(p, secs / 3600);
  *p++ = ':';
  p = Put2(p, secs / 60 % 60);
  *p++ = ':';
  p = Put2(p, secs % 60);
  if (t.Nanos != 0) {
    *p++ = '.';
    auto n = static_cast<unsigned>(t.Nanos);
    char frac[9];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    std::memcpy(p, frac, static_cast<std::size_t>(len));
    p += len;
  }
  if (t.UtcOffset == 0) {
    *p++ = 'Z';
  } else {
    std::int32_t off = t.UtcOffset;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = Put2(p, static_cast<unsigned>(off / 3600));
    *p++ = ':';
    p = Put2(p, static_cast<unsigned>(off / 60 % 60));
  }
  return static_cast<std::size_t>(p - buf);
}

void AppendRfc3339(std::string& out, const ZonedTime& t) {
  char buf[kRfc3339MaxSize];
  out.append(buf, FormatRfc3339To(buf, t));
}

std::string FormatRfc3339(const ZonedTime& t) {
  std::string s;
  AppendRfc3339(s, t);
  return s;
}

}  // namespace jt808
