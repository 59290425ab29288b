#include "common/platform.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/civil_time.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(_WIN32)
#include <winsock2.h>  // before windows.h
//
#include <windows.h>
#else
#include <sys/resource.h>

#include <cerrno>
#endif

namespace common {
namespace {

// `t` at the fixed offset `utc_offset`.
LocalTime CivilAt(std::int64_t t, long utc_offset, bool is_dst) {
  LocalTime out;
  out.utc_offset = utc_offset;
  const std::int64_t local = t + utc_offset;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  const auto secs = static_cast<int>(local - days * kSecondsPerDay);
  const CivilDate c = CivilFromDays(days);
  out.tm.tm_year = static_cast<int>(c.year - 1900);
  out.tm.tm_mon = static_cast<int>(c.month) - 1;
  out.tm.tm_mday = static_cast<int>(c.day);
  out.tm.tm_hour = secs / 3600;
  out.tm.tm_min = secs / 60 % 60;
  out.tm.tm_sec = secs % 60;
  out.tm.tm_wday = static_cast<int>(days - FloorDiv(days + 4, 7) * 7 + 4);  // 1970-01-01 was a Thursday
  out.tm.tm_yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1));
  out.tm.tm_isdst = is_dst ? 1 : 0;
#if defined(__GLIBC__)
  out.tm.tm_gmtoff = utc_offset;
#endif
  return out;
}

// Reads a TZ rule the way glibc does, with its sscanf("%hu") number fields.
class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}

  char Peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  void Skip(std::size_t n = 1) { pos_ = std::min(text_.size(), pos_ + n); }
  std::size_t pos() const { return pos_; }
  void Seek(std::size_t pos) { pos_ = pos; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // A "%hu" field at the cursor: optional spaces and sign, then digits. The
  // cursor moves past it only when there is one.
  bool Number(unsigned short& out) {
    std::size_t p = pos_;
    while (p < text_.size() && (text_[p] == ' ' || (text_[p] >= '\t' && text_[p] <= '\r'))) ++p;
    bool negative = false;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) negative = text_[p++] == '-';
    if (p >= text_.size() || !IsDigit(text_[p])) return false;
    std::uint64_t v = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<unsigned long>::max();
    for (; p < text_.size() && IsDigit(text_[p]); ++p) {
      const unsigned digit = static_cast<unsigned>(text_[p] - '0');
      v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;  // strtoul saturates
    }
    if (negative) v = 0 - v;
    out = static_cast<unsigned short>(v);
    pos_ = p;
    return true;
  }

  // sscanf(text, "%hu%n:%hu%n:%hu%n", ...): fields not present keep their
  // value; the cursor ends after the last field read. Returns how many were read.
  int HoursMinutesSeconds(unsigned short& h, unsigned short& m, unsigned short& s) {
    if (!Number(h)) return 0;
    std::size_t after = pos_;
    if (Peek() != ':') return 1;
    Skip();
    if (!Number(m)) {
      Seek(after);
      return 1;
    }
    after = pos_;
    if (Peek() != ':') return 2;
    Skip();
    if (!Number(s)) {
      Seek(after);
      return 2;
    }
    return 3;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A zone name: three or more letters, or three or more of [A-Za-z0-9+-] in <>.
bool ReadZoneName(RuleReader& r) {
  std::size_t n = 0;
  while (RuleReader::IsAlpha(r.Peek(n))) ++n;
  if (n >= 3) {
    r.Skip(n);
    return true;
  }
  if (r.Peek() != '<') return false;
  n = 0;
  for (char c = r.Peek(1); RuleReader::IsAlpha(c) || RuleReader::IsDigit(c) || c == '+' || c == '-';
       c = r.Peek(1 + n)) {
    ++n;
  }
  if (r.Peek(1 + n) != '>' || n < 3) return false;
  r.Skip(n + 2);
  return true;
}

}  // namespace

Result<PosixTimeZone> PosixTimeZone::Parse(std::string_view rule) {
  // The steps and defaults of glibc's __tzset_parse_tz, so that partial and
  // odd rules come out the same as on Linux.
  RuleReader r(rule);
  PosixTimeZone zone;
  // An offset "[+-]hh[:mm[:ss]]", west of UTC positive, into seconds east.
  auto offset = [&r](bool standard, long& out, long standard_offset) {
    const char c = r.Peek();
    if (standard && c != '+' && c != '-' && !RuleReader::IsDigit(c)) return false;
    long sign = -1;
    if (c == '+' || c == '-') {
      sign = c == '-' ? 1 : -1;
      r.Skip();
    }
    unsigned short h = 0, m = 0, s = 0;
    if (r.HoursMinutesSeconds(h, m, s) > 0) {
      out = sign * (std::min<long>(s, 59) + std::min<long>(m, 59) * 60 + std::min<long>(h, 24) * 3600);
    } else if (standard) {
      return false;
    } else {
      out = standard_offset + 3600;  // summer time defaults to an hour ahead
    }
    return true;
  };
  if (!ReadZoneName(r) || !offset(true, zone.standard_offset_, 0)) {
    return Fail("time zone rule \"" + std::string(rule) + "\" has no standard zone name and offset");
  }
  if (r.Peek() == '\0') {
    zone.summer_offset_ = zone.standard_offset_;  // no summer time
    return zone;
  }
  if (ReadZoneName(r)) {
    (void)offset(false, zone.summer_offset_, zone.standard_offset_);
    // No rules here: glibc takes the changes from its posixrules file, which
    // holds the US rules of today, the same as the defaults below.
  }
  // One change: "Jn", "n" or "Mm.w.d", then an optional "/time"; a missing
  // change is the US one. Like glibc, a change that does not parse keeps the
  // fields read before the fault.
  auto change = [&r](bool starts, Change& c) {
    using Kind = Change::Kind;
    if (r.Peek() == ',') r.Skip();
    if (r.Peek() == 'J' || RuleReader::IsDigit(r.Peek())) {
      c.kind = r.Peek() == 'J' ? Kind::kJulianDay : Kind::kZeroBasedDay;
      if (c.kind == Kind::kJulianDay) {
        r.Skip();
        if (!RuleReader::IsDigit(r.Peek())) return false;
      }
      long day = 0;
      while (RuleReader::IsDigit(r.Peek())) {
        day = std::min(day * 10 + (r.Peek() - '0'), 100000L);
        r.Skip();
      }
      if (day > 365 || (c.kind == Kind::kJulianDay && day == 0)) return false;
      c.day = static_cast<int>(day);
    } else if (r.Peek() == 'M') {
      c.kind = Kind::kMonthWeekDay;
      r.Skip();
      unsigned short m = 0, w = 0, d = 0;
      const bool read = r.Number(m) && r.Peek() == '.' && (r.Skip(), r.Number(w)) && r.Peek() == '.' &&
                        (r.Skip(), r.Number(d));
      c.month = m;  // the fields read stay, as glibc's sscanf leaves them
      c.week = w;
      c.day = d;
      if (!read || m < 1 || m > 12 || w < 1 || w > 5 || d > 6) return false;
    } else if (r.Peek() == '\0') {
      c.kind = Kind::kMonthWeekDay;
      c.month = starts ? 3 : 11;
      c.week = starts ? 2 : 1;
      c.day = 0;
    } else {
      return false;
    }
    if (r.Peek() != '\0' && r.Peek() != '/' && r.Peek() != ',') return false;
    if (r.Peek() != '/') {
      c.time = 2 * 3600;
      return true;
    }
    r.Skip();
    if (r.Peek() == '\0') return false;
    const bool negative = r.Peek() == '-';
    if (negative) r.Skip();
    unsigned short h = 2, m = 0, s = 0;
    r.HoursMinutesSeconds(h, m, s);
    c.time = (negative ? -1L : 1L) * (h * 3600L + m * 60L + s);
    return true;
  };
  if (change(true, zone.summer_starts_)) (void)change(false, zone.summer_ends_);
  return zone;
}

std::int64_t PosixTimeZone::ChangeIn(const Change& change, long offset, std::int64_t year) {
  // glibc's compute_change. Years up to 1970 count their days from
  // 1970-01-01 (its habit of not going before the epoch), so their changes
  // fall on 1970's dates.
  std::int64_t t = year > 1970 ? DaysFromCivil(year, 1, 1) * kSecondsPerDay : 0;
  const bool leap = IsLeapYear(year);
  switch (change.kind) {
    case Change::Kind::kJulianDay:  // 1-365, 29 February not counted
      t += (change.day - 1) * kSecondsPerDay;
      if (change.day >= 60 && leap) t += kSecondsPerDay;
      break;
    case Change::Kind::kZeroBasedDay:  // 0-365
      t += change.day * kSecondsPerDay;
      break;
    case Change::Kind::kMonthWeekDay: {  // day `day` (0 Sunday) of week `week` (5: last) of `month`
      if (change.month < 1 || change.month > 12)
        break;  // from a rule that did not parse (glibc reads past its table)
      static constexpr int kDaysBefore[2][13] = {
          {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
          {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
      const int* before = kDaysBefore[leap ? 1 : 0];
      t += before[change.month - 1] * kSecondsPerDay;
      // Zeller's congruence: the weekday of the month's first day.
      const int m1 = (change.month + 9) % 12 + 1;
      const std::int64_t yy0 = change.month <= 2 ? year - 1 : year;
      const std::int64_t yy1 = yy0 / 100;
      const std::int64_t yy2 = yy0 % 100;
      std::int64_t dow = ((26 * m1 - 2) / 10 + 1 + yy2 + yy2 / 4 + yy1 / 4 - 2 * yy1) % 7;
      if (dow < 0) dow += 7;
      std::int64_t d = change.day - dow;
      if (d < 0) d += 7;
      const int month_days = before[change.month] - before[change.month - 1];
      for (int i = 1; i < change.week; ++i) {
        if (d + 7 >= month_days) break;
        d += 7;
      }
      t += d * kSecondsPerDay;
      break;
    }
  }
  return t - offset + change.time;
}

LocalTime PosixTimeZone::At(std::int64_t t) const {
  const std::int64_t year = CivilFromDays(FloorDiv(t, kSecondsPerDay)).year;  // the UTC year, as glibc
  const std::int64_t starts = ChangeIn(summer_starts_, standard_offset_, year);
  const std::int64_t ends = ChangeIn(summer_ends_, summer_offset_, year);
  // Summer time that ends early in the year is in force around the new year.
  const bool summer = starts > ends ? (t < ends || t >= starts) : (t >= starts && t < ends);
  return CivilAt(t, summer ? summer_offset_ : standard_offset_, summer);
}

namespace {

// The zone names that stand for a rule where there are no zone files: the
// zones of China and its neighbours and the names of UTC, each with the rule
// its zone file ends with (the one in force since 1992 at the latest).
struct NamedZone {
  std::string_view name;
  std::string_view rule;
};
constexpr NamedZone kNamedZones[] = {
    {"Asia/Shanghai", "CST-8"},
    {"Asia/Chongqing", "CST-8"},
    {"Asia/Chungking", "CST-8"},
    {"Asia/Harbin", "CST-8"},
    {"PRC", "CST-8"},
    {"Asia/Urumqi", "<+06>-6"},
    {"Asia/Kashgar", "<+06>-6"},
    {"Asia/Hong_Kong", "HKT-8"},
    {"Hongkong", "HKT-8"},
    {"Asia/Macau", "CST-8"},
    {"Asia/Macao", "CST-8"},
    {"Asia/Taipei", "CST-8"},
    {"ROC", "CST-8"},
    {"UTC", "UTC0"},
    {"Etc/UTC", "UTC0"},
    {"UCT", "UTC0"},
    {"Etc/UCT", "UTC0"},
    {"Universal", "UTC0"},
    {"Etc/Universal", "UTC0"},
    {"Zulu", "UTC0"},
    {"Etc/Zulu", "UTC0"},
    {"GMT", "GMT0"},
    {"Etc/GMT", "GMT0"},
    {"Greenwich", "GMT0"},
    {"Etc/Greenwich", "GMT0"},
};

}  // namespace

PosixTimeZone PosixTimeZone::FromTzVariable(std::string_view tz) {
  if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
  for (const NamedZone& z : kNamedZones) {
    if (z.name == tz) return *Parse(z.rule);
  }
  // Etc/GMT-8 is eight hours east: the sign is the one of a POSIX rule.
  if (tz.starts_with("Etc/GMT") && tz.size() > 8 && tz.size() <= 10 && (tz[7] == '+' || tz[7] == '-')) {
    const std::string_view hours = tz.substr(8);
    if (std::all_of(hours.begin(), hours.end(), RuleReader::IsDigit) &&
        (hours.size() == 1 || hours[0] != '0')) {
      const int h = std::stoi(std::string(hours));
      if (h <= (tz[7] == '-' ? 14 : 12)) return *Parse("<ETC>" + std::string(tz.substr(7)));
    }
  }
  Result<PosixTimeZone> rule = Parse(tz);
  return rule ? *rule : PosixTimeZone{};
}

namespace {

// Counts the calls of SetTimeZoneVariable.
std::atomic<std::uint64_t> zone_generation{1};

}  // namespace

std::uint64_t TimeZoneGeneration() { return zone_generation.load(std::memory_order_acquire); }

#if defined(_WIN32)
namespace {

// The zone set in Windows at `t`, through the zone's rules for the year of
// `t`. The rules of the year are kept per thread, and fetched again after a
// minute so that a change of the system's zone shows.
LocalTime SystemZoneAt(std::int64_t t) {
  constexpr std::int64_t kFrom1601 = 11644473600;  // seconds from 1601-01-01, where FILETIME counts from
  struct YearRules {
    std::int64_t year = std::numeric_limits<std::int64_t>::min();
    ULONGLONG fetched = 0;
    bool ok = false;
    TIME_ZONE_INFORMATION info{};
  };
  thread_local YearRules rules;
  const std::int64_t year = CivilFromDays(FloorDiv(t, kSecondsPerDay)).year;
  const ULONGLONG now = GetTickCount64();
  if (rules.year != year || now - rules.fetched > 60000) {
    DYNAMIC_TIME_ZONE_INFORMATION dynamic{};
    const auto rules_year = static_cast<USHORT>(std::clamp<std::int64_t>(year, 1601, 30827));
    rules.ok = GetDynamicTimeZoneInformation(&dynamic) != TIME_ZONE_ID_INVALID &&
               GetTimeZoneInformationForYear(rules_year, &dynamic, &rules.info);
    rules.year = year;
    rules.fetched = now;
  }
  if (!rules.ok) return CivilAt(t, 0, false);
  const long standard = -(rules.info.Bias + rules.info.StandardBias) * 60L;
  // Outside the years a SYSTEMTIME holds, standard time.
  if (year < 1601 || year > 30826) return CivilAt(t, standard, false);
  const auto ticks = static_cast<ULONGLONG>(t + kFrom1601) * 10000000ULL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(&rules.info, &utc, &local)) {
    return CivilAt(t, standard, false);
  }
  const std::int64_t local_seconds = DaysFromCivil(local.wYear, local.wMonth, local.wDay) * kSecondsPerDay +
                                     local.wHour * 3600 + local.wMinute * 60 + local.wSecond;
  const std::int64_t utc_seconds = DaysFromCivil(utc.wYear, utc.wMonth, utc.wDay) * kSecondsPerDay +
                                   utc.wHour * 3600 + utc.wMinute * 60 + utc.wSecond;
  const long offset = static_cast<long>(local_seconds - utc_seconds);
  return CivilAt(t, offset, offset != standard);
}

}  // namespace
#endif

LocalTime ToLocalTime(std::time_t t) {
#if defined(_WIN32)
  // The C runtime neither reads POSIX rules nor takes instants before 1970,
  // so TZ is read here; without TZ the zone is the system's. Each thread
  // keeps the zone until SetTimeZoneVariable changes it.
  struct Zone {
    std::uint64_t generation = 0;
    bool system = true;
    PosixTimeZone rule;
  };
  thread_local Zone zone;
  const std::uint64_t generation = TimeZoneGeneration();
  if (zone.generation != generation) {
    const char* tz = std::getenv("TZ");
    zone.system = tz == nullptr;
    zone.rule = zone.system ? PosixTimeZone{} : PosixTimeZone::FromTzVariable(tz);
    zone.generation = generation;
  }
  return zone.system ? SystemZoneAt(t) : zone.rule.At(t);
#else
  LocalTime out;
  if (localtime_r(&t, &out.tm) == nullptr) return out;
  out.utc_offset = out.tm.tm_gmtoff;
  return out;
#endif
}

long LocalUtcOffset(std::time_t t) { return ToLocalTime(t).utc_offset; }

void SetTimeZoneVariable(const char* tz) {
#if defined(_WIN32)
  // Windows drops a variable set to "", so "" is kept as ":", which reads the same (UTC).
  _putenv_s("TZ", tz == nullptr ? "" : (*tz == '\0' ? ":" : tz));
  _tzset();
#else
  if (tz != nullptr) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
  zone_generation.fetch_add(1, std::memory_order_acq_rel);
}

bool IsTemporaryAcceptError(int error_number) {
  switch (error_number) {
#if defined(_WIN32)
    case WSAEMFILE:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENOBUFS:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
#else
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EPERM:  // a firewall rule refused this one connection
#if defined(EHOSTDOWN)
    case EHOSTDOWN:
#endif
#if defined(ENONET)
    case ENONET:
#endif
#endif
      return true;
    default:
      return false;
  }
}

std::size_t DescriptorLimit() {
#if defined(__unix__) || defined(__APPLE__)
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<std::size_t>(limit.rlim_cur);
  }
#endif
  return 65536;
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace common
