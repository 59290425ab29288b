#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "common/result.h"

// What differs between the operating systems the driver runs on, in one place:
// local time with its zone offset, and the meaning of socket error numbers.
// Everything else in the code base uses the standard library and asio only.
namespace common {

// A second of local time: its calendar fields and the zone's offset then.
struct LocalTime {
  std::tm tm{};
  long utc_offset = 0;  // seconds east of UTC in force at that second
};

// `t` in the host's local time zone. Safe to call from any thread.
LocalTime ToLocalTime(std::time_t t);

// Offset of the host's local time zone from UTC at `t`, in seconds east.
long LocalUtcOffset(std::time_t t);

// Sets the process's TZ variable (nullptr removes it) and has local time follow
// it from the next call on. Not safe while other threads read the environment.
// Change TZ only through this: what is worked out from TZ is kept until it runs.
//
// The zone TZ gives is the same on every system for the forms glibc reads
// without a zone file: "" (UTC), a POSIX rule such as "CST-8", "<+0330>-3:30"
// or "EST5EDT,M3.2.0,M11.1.0" (see PosixTimeZone), and a leading ':'. On
// Windows, which has no zone files, a handful of zone names (Asia/Shanghai,
// PRC, UTC, Etc/GMT-8, ...) stand for the rule they follow today; any other
// name means UTC, as it does for glibc when the file is missing. A value that
// is a rule and also names a zone file (EST5EDT) is the file on Linux and the
// rule on Windows; the two part only in past years. Without TZ, Linux reads
// /etc/localtime and Windows uses the zone set in the system.
void SetTimeZoneVariable(const char* tz);

// A number that changes each time SetTimeZoneVariable runs, so that what was
// worked out for one zone can be kept until the zone changes. An atomic load;
// reading TZ itself takes a lock (and microseconds on Windows).
std::uint64_t TimeZoneGeneration();

// A time zone written as a POSIX TZ rule: a standard offset, and optionally a
// summer offset with the rules of the two changes (Mm.w.d, Jn or n, each with
// an optional /time). Evaluated exactly as glibc evaluates a rule, including
// two of its habits: a summer zone without rules changes by the US rules
// (M3.2.0,M11.1.0; glibc reads them from its posixrules file, which also holds
// the US rules before 2007), and in years up to 1970 the changes fall on the
// dates they have in 1970.
class PosixTimeZone {
 public:
  // The zone of `rule`, or an error when its standard name and offset do not
  // parse. Summer parts that do not parse are read as glibc reads them.
  static Result<PosixTimeZone> Parse(std::string_view rule);

  // The zone a TZ value gives where there are no zone files, as glibc reads
  // it: "" and what does not parse are UTC, a leading ':' is dropped, and the
  // few zone names SetTimeZoneVariable lists follow their present rule.
  static PosixTimeZone FromTzVariable(std::string_view tz);

  // UTC all year.
  PosixTimeZone() = default;

  // `t` in this zone.
  LocalTime At(std::int64_t t) const;
  // Offset from UTC at `t`, in seconds east.
  long OffsetAt(std::int64_t t) const { return At(t).utc_offset; }

 private:
  // When one change happens each year: the kind of day, the day, and the
  // local time of day (seconds, may be negative or past midnight).
  struct Change {
    enum class Kind { kZeroBasedDay, kJulianDay, kMonthWeekDay } kind = Kind::kZeroBasedDay;
    int month = 0, week = 0, day = 0;
    long time = 0;
  };
  // The instant of `change` in `year`, with `offset` the one in force before it.
  static std::int64_t ChangeIn(const Change& change, long offset, std::int64_t year);

  long standard_offset_ = 0;  // seconds east
  long summer_offset_ = 0;
  Change summer_starts_, summer_ends_;
};

// Whether a failed accept says nothing about the listener itself: the process
// is short of descriptors or memory for a moment, the network blinked, or the
// peer gave up before the accept. The listener carries on after these.
// `error_number` is the operating system's number (errno, or a WSA code), i.e.
// the value of an error_code of asio's system category.
bool IsTemporaryAcceptError(int error_number);

// Hands memory the allocator keeps after large frees back to the system, where
// the allocator can (glibc); elsewhere nothing happens.
void ReleaseFreeMemory();

// How many descriptors (files and sockets) the process may hold open: the
// soft limit where the system has one, else a generous default.
std::size_t DescriptorLimit();

}  // namespace common
