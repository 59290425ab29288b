/*
 * Builds the text of one log record in JSON, key=value or plain form. The caller runs BeginRecord,
 * then AppendFields any number of times, then FinishRecord, all on the same string. Times go
 * through a per-thread cache of the last second, to which the fraction is added for each record.
 * Text values are quoted only when NeedsQuoting finds something that would make them ambiguous or
 * unreadable.
 */
#include "record_format.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "common/json_writer.h"
#include "common/platform.h"

namespace logging::detail {
namespace {

using std::chrono::system_clock;

// Broken-down local time of one second, cached per thread: localtime is the
// costliest part of a record and most records of a thread share their second.
struct LocalSecond {
  // The start value matches no real second, so the first lookup fills the cache.
  std::int64_t epoch = std::numeric_limits<std::int64_t>::min();
  char date[64] = {};      // "2006-01-02T15:04:05"
  char zone[16] = {};      // "Z" or "+08:00"
  char std_form[64] = {};  // "2006/01/02 15:04:05"
};

// The reference points into the thread's cache; the next call on this thread with another second
// overwrites it.
const LocalSecond& LocalAt(std::int64_t epoch) {
  thread_local LocalSecond cache;
  if (cache.epoch == epoch) return cache;
  std::time_t tt = static_cast<std::time_t>(epoch);
  const common::LocalTime local = common::ToLocalTime(tt);
  const std::tm& tm = local.tm;
  const long offset = local.utc_offset;
  std::snprintf(cache.date, sizeof cache.date, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::snprintf(cache.std_form, sizeof cache.std_form, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offset == 0) {
    std::snprintf(cache.zone, sizeof cache.zone, "Z");
  } else {
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off first so that the divisions work on a positive number: -12600 gives 3
    // hours and 30 minutes, "-03:30".
    long a = offset < 0 ? -offset : offset;
    std::snprintf(cache.zone, sizeof cache.zone, "%c%02ld:%02ld", sign, (a / 3600) % 100, (a / 60) % 60);
  }
  // Set last, so the entry matches only once its strings are filled in.
  cache.epoch = epoch;
  return cache;
}

struct Split {
  std::int64_t sec;
  std::int64_t nanos;
};

Split SplitTime(system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a correction: -1 ns becomes second
  // -1 with 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return {sec, rem};
}

// Fills from the right with leading zeros: 7 at width 3 gives "007". Needs a non-negative v and a
// width of at most 16.
void AppendDigits(std::string& out, std::int64_t v, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; ASCII and continuation bytes give 0, so callers handle ASCII
  // before calling.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || b >= 0xF8 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: mask 0x1F for 2 bytes, 0x0F for 3 and 0x07 for 4.
  char32_t v = b & (0x3F >> (n - 1));
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values past the Unicode range. The bytes C0 80 decode
  // to 0, below the 0x80 minimum for two bytes.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  r = v;
  return n;
}

// Non-ASCII code points that are spaces or invisible controls and so are escaped.
bool IsHiddenRune(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || r == 0x205F || r == 0x3000 || r == 0xFEFF;
}

void AppendHex(std::string& out, const char* prefix, unsigned v, int width) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(prefix);
  for (int i = width - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

void AppendTextDouble(std::string& out, double v) {
  // Only NaN differs from itself. These three cases are spelled out here, and finite values share
  // the JSON number format.
  if (v != v) {
    out.append("NaN");
  } else if (v == std::numeric_limits<double>::infinity()) {
    out.append("+Inf");
  } else if (v == -std::numeric_limits<double>::infinity()) {
    out.append("-Inf");
  } else {
    common::AppendJsonDouble(out, v);
  }
}

void AppendJsonField(std::string& out, const Field& f) {
  // The comma can be unconditional because BeginRecord has already written the time, level and msg
  // members.
  out.push_back(',');
  common::AppendJsonString(out, f.key);
  out.push_back(':');
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          common::AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          common::AppendJsonDouble(out, v);
        } else if constexpr (std::is_same_v<T, JsonText>) {
          // Goes out verbatim, so the text must already be valid JSON; an empty one becomes null
          // to keep the record parseable.
          out.append(v.text.empty() ? std::string_view("null") : std::string_view(v.text));
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      f.value);
}

void AppendTextField(std::string& out, const Field& f) {
  out.push_back(' ');
  AppendTextValue(out, f.key);
  out.push_back('=');
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendTextValue(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          AppendTextDouble(out, v);
        } else if constexpr (std::is_same_v<T, JsonText>) {
          // JSON text is quoted like any other string, so {"a":1} comes out as "{\"a\":1}".
          AppendTextValue(out, v.text.empty() ? std::string_view("null") : std::string_view(v.text));
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      f.value);
}

}  // namespace

void AppendTimeNano(std::string& out, system_clock::time_point t) {
  auto [sec, nanos] = SplitTime(t);
  const LocalSecond& l = LocalAt(sec);
  out.append(l.date);
  // Trailing zeros are trimmed: 120000000 ns shrinks to 12 at width 2, giving ".12". Zero must be
  // kept out, because the loop would never end on it.
  if (nanos != 0) {
    int width = 9;
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    out.push_back('.');
    AppendDigits(out, nanos, width);
  }
  out.append(l.zone);
}

void AppendTimeMillis(std::string& out, system_clock::time_point t) {
  auto [sec, nanos] = SplitTime(t);
  const LocalSecond& l = LocalAt(sec);
  out.append(l.date);
  out.push_back('.');
  // Truncates rather than rounds, so 999999999 ns gives 999 and never carries into the next
  // second.
  AppendDigits(out, nanos / 1000000, 3);
  out.append(l.zone);
}

void AppendStdTime(std::string& out, system_clock::time_point t) {
  out.append(LocalAt(SplitTime(t).sec).std_form);
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is written as "" so that the key is not left with nothing after its equals
  // sign.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The first test covers the space and the control characters; '=' is included because it
      // separates key and value. A backslash alone does not cause quoting.
      if (b <= 0x20 || b == 0x7F || b == '"' || b == '=') return true;
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = DecodeRune(s, i, r);
    if (n == 0 || IsHiddenRune(r)) return true;
    i += n;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            AppendHex(out, "\\x", b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // Escapes one byte and resumes at the next, so valid text after a broken sequence is kept.
      AppendHex(out, "\\x", b, 2);
      ++i;
    } else if (IsHiddenRune(r)) {
      AppendHex(out, "\\u", static_cast<unsigned>(r), 4);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

void AppendFields(std::string& out, Format format, std::span<const Field> fields) {
  if (format == Format::kJson) {
    for (const Field& f : fields) AppendJsonField(out, f);
  } else {
    for (const Field& f : fields) AppendTextField(out, f);
  }
}

// Leaves a JSON object open for further fields; FinishRecord adds the closing brace and the
// newline.
void BeginRecord(std::string& out, Format format, system_clock::time_point t, Severity s,
                 std::string_view msg) {
  switch (format) {
    case Format::kJson:
      out.append("{\"time\":\"");
      AppendTimeNano(out, t);
      out.append("\",\"level\":\"");
      out.append(SeverityName(s));
      out.append("\",\"msg\":");
      common::AppendJsonString(out, msg);
      break;
    case Format::kText:
      out.append("time=");
      AppendTimeMillis(out, t);
      out.append(" level=");
      out.append(SeverityName(s));
      out.append(" msg=");
      AppendTextValue(out, msg);
      break;
    case Format::kPlain:
      AppendStdTime(out, t);
      out.push_back(' ');
      out.append(SeverityName(s));
      out.push_back(' ');
      // Plain records take the message as it is, without quotes or escapes.
      out.append(msg);
      break;
  }
}

void FinishRecord(std::string& out, Format format) {
  if (format == Format::kJson) out.push_back('}');
  out.push_back('\n');
}

}  // namespace logging::detail
