#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jt808 {

// An instant together with the UTC offset of the zone it was read in, so that
// it can be written back in that zone. The zero value is 0001-01-01T00:00:00Z.
struct ZonedTime {
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  std::int64_t UnixSeconds = kZeroUnixSeconds;  // whole seconds since 1970-01-01T00:00:00Z
  std::int32_t Nanos = 0;                       // 0 to 999999999
  std::int32_t UtcOffset = 0;                   // seconds east of UTC

  // Milliseconds since the Unix epoch.
  std::int64_t UnixMilli() const { return UnixSeconds * 1000 + Nanos / 1000000; }
  // The instant as a system clock time point.
  std::chrono::system_clock::time_point TimePoint() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(UnixSeconds) +
                                                                        std::chrono::nanoseconds(Nanos)));
  }
  friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// The zone in which civil times are read: the host's local zone or a fixed offset.
class TimeZone final {
 public:
  // The host's local zone (TZ, else the system setting), with its daylight-saving rules.
  static TimeZone Local() { return TimeZone(true, 0); }
  // UTC.
  static TimeZone Utc() { return TimeZone(false, 0); }
  // A fixed offset east of UTC in seconds.
  static TimeZone Fixed(std::int32_t offsetSeconds) { return TimeZone(false, offsetSeconds); }

  // Offset east of UTC in force at `unixSeconds`.
  std::int32_t OffsetAt(std::int64_t unixSeconds) const;
  // The instant of the civil time `localSeconds` (seconds since 1970-01-01 as if
  // the zone were UTC), and in `offset` the zone's offset at that instant. A
  // skipped or repeated civil time is resolved as the C library's zone data says.
  std::int64_t ToUnix(std::int64_t localSeconds, std::int32_t& offset) const;

 private:
  TimeZone(bool local, std::int32_t offset) : local_(local), offset_(offset) {}

  bool local_;
  std::int32_t offset_;
};

// The layout of the six BCD time bytes of a location report: yyMMddHHmmss.
inline constexpr std::string_view kBcdTimeLayout = "060102150405";

// Parses `value` by `layout` in `zone` and returns the instant. Layout elements:
// "2006" four-digit year, "06" two-digit year (69-99 are 19xx, 00-68 20xx), "01"
// month, "02" day, "15" hour, "04" minute, "05" second; any other character must
// match itself. A text that does not parse or is not a real date and time gives
// the current time in `zone`; it never fails.
ZonedTime ConvertStringToTime(std::string_view layout, std::string_view value, const TimeZone& zone);

// The current time in `zone`.
ZonedTime Now(const TimeZone& zone);

// Appends `t` as an RFC 3339 date-time in its own offset ("Z" for UTC), with a
// fractional second only when it is not zero, trailing zeros dropped.
void AppendRfc3339(std::string& out, const ZonedTime& t);
// The text of AppendRfc3339.
std::string FormatRfc3339(const ZonedTime& t);
// Room FormatRfc3339To needs.
inline constexpr std::size_t kRfc3339MaxSize = 48;
// Writes the text of AppendRfc3339 to `buf` (kRfc3339MaxSize bytes) and returns its length.
std::size_t FormatRfc3339To(char* buf, const ZonedTime& t);

}  // namespace jt808
