#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logging/config.h"

namespace logging {

// Severity of one record, in increasing order.
enum class Severity : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view SeverityName(Severity s) noexcept;

// The lowest severity written at `level`: 0-2 errors, 3 warnings, 5 debug, anything else info.
Severity getLevel(LogLevel level) noexcept;

// How prominently an error is shown to the operator; 0 or less is not shown.
using Focus = int;
inline constexpr Focus FocusNotice = 1;

// A field value that is already JSON text (written as is in JSON lines).
struct JsonText {
  std::string text;
};

// The value of one attached field.
using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, JsonText>;

// One attached key/value pair.
struct Field {
  std::string key;
  FieldValue value;
};

// Converts a C++ value to a field value: texts, integers, floats, bools,
// errors (their text), JSON documents, and anything fmt can format (as text).
FieldValue ToFieldValue(const nlohmann::json& v);
inline FieldValue ToFieldValue(const common::Error& e) { return e.text(); }
inline FieldValue ToFieldValue(JsonText v) { return v; }
template <typename T>
requires(!std::is_same_v<std::remove_cvref_t<T>, nlohmann::json> &&
         !std::is_same_v<std::remove_cvref_t<T>, common::Error> &&
         !std::is_same_v<std::remove_cvref_t<T>, JsonText>) FieldValue ToFieldValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return fmt::format("{}", std::forward<T>(v));
  }
}

// Destination of finished records. Write takes one whole record (newline
// included) and must not interleave it with another; failures are dropped.
// A sink must not log: the record buffer is the writing thread's own.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view record) = 0;
  // Waits until the records written so far have reached the output; false on timeout.
  virtual bool Flush(std::chrono::milliseconds /*timeout*/) { return true; }
};

// Standard output, or standard error. Records are queued and written by a
// thread of the sink's own, so that no caller waits for the terminal or pipe
// and no lock is held across the write (QueuedSink).
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// Line form of a record writer.
enum class Format {
  kJson,   // {"time":...,"level":...,"msg":...,fields...}
  kText,   // time=... level=... msg=... key=value...
  kPlain,  // 2006/01/02 15:04:05 INFO msg key=value (the form before InitLogger)
};

// A levelled, structured logger. An immutable value, cheap to copy; every
// logger derived from another shares its writer and its threshold.
class Logger final {
 public:
  // Plain text on standard error, information and above, no service identity.
  Logger();
  // A logger of its own threshold writing `format` lines to `sink`.
  Logger(Format format, std::shared_ptr<Sink> sink, Syslog syslog, LogLevel level = InfoLevel);

  // This logger with the fields of `ctx` attached.
  Logger WithContext(const common::Context& ctx) const;
  // This logger with an alternating key/value list attached.
  template <typename... Args>
  Logger WithField(Args&&... args) const {
    static_assert(sizeof...(Args) % 2 == 0, "WithField takes alternating keys and values");
    std::vector<Field> fields;
    fields.reserve(sizeof...(Args) / 2);
    AppendPairs(fields, std::forward<Args>(args)...);
    return WithFields(std::move(fields));
  }
  // This logger with `fields` attached in order.
  Logger WithFields(std::vector<Field> fields) const;
  // This logger with the single field "data".
  template <typename T>
  Logger NewData(T&& data) const {
    std::vector<Field> fields;
    fields.push_back(Field{"data", ToFieldValue(std::forward<T>(data))});
    return WithFields(std::move(fields));
  }

  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Severity::kDebug, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Severity::kInfo, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Severity::kInfo, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Severity::kWarn, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Severity::kError, f, fmt::make_format_args(args...));
  }
  // Writes at error severity, then ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) const {
    Logf(Severity::kError, f, fmt::make_format_args(args...));
    Exit();
  }

  template <typename... Args>
  void Debugln(Args&&... args) const {
    if (Enabled(Severity::kDebug)) Logln(Severity::kDebug, args...);
  }
  template <typename... Args>
  void Infoln(Args&&... args) const {
    if (Enabled(Severity::kInfo)) Logln(Severity::kInfo, args...);
  }
  template <typename... Args>
  void Println(Args&&... args) const {
    if (Enabled(Severity::kInfo)) Logln(Severity::kInfo, args...);
  }
  template <typename... Args>
  void Warnln(Args&&... args) const {
    if (Enabled(Severity::kWarn)) Logln(Severity::kWarn, args...);
  }
  template <typename... Args>
  void Errorln(Args&&... args) const {
    if (Enabled(Severity::kError)) Logln(Severity::kError, args...);
  }
  // Writes at error severity, then ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatalln(Args&&... args) const {
    Logln(Severity::kError, args...);
    Exit();
  }

  // The f-variants with the fields of `ctx` attached to this record only.
  template <typename... Args>
  void DebugContext(const common::Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Severity::kDebug)) WithContext(ctx).Logf(Severity::kDebug, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void InfoContext(const common::Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Severity::kInfo)) WithContext(ctx).Logf(Severity::kInfo, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void WarnContext(const common::Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Severity::kWarn)) WithContext(ctx).Logf(Severity::kWarn, f, fmt::make_format_args(args...));
  }
  template <typename... Args>
  void ErrorContext(const common::Context& ctx, fmt::format_string<Args...> f, Args&&... args) const {
    if (Enabled(Severity::kError)) WithContext(ctx).Logf(Severity::kError, f, fmt::make_format_args(args...));
  }

  // Writes one record with an already built message (for adapters of other libraries).
  void Log(Severity s, std::string_view msg) const;

  // Whether a record at getLevel(level) would be written.
  bool IsLevelEnabled(LogLevel level) const noexcept { return Enabled(getLevel(level)); }
  // Sets the threshold shared by this logger and every logger derived alongside it.
  void SetLevel(LogLevel level) const noexcept;
  // Whether records of severity `s` are written.
  bool Enabled(Severity s) const noexcept;

  // The service identity copied into derived loggers.
  const Syslog& syslog() const noexcept;
  Format format() const noexcept;

 private:
  struct Shared;
  struct Attached;

  Logger(std::shared_ptr<const Shared> shared, std::shared_ptr<const Attached> attached)
      : shared_(std::move(shared)), attached_(std::move(attached)) {}

  template <typename K, typename V, typename... Rest>
  static void AppendPairs(std::vector<Field>& out, K&& key, V&& value, Rest&&... rest) {
    out.push_back(Field{std::string(std::string_view(key)), ToFieldValue(std::forward<V>(value))});
    if constexpr (sizeof...(Rest) > 0) AppendPairs(out, std::forward<Rest>(rest)...);
  }
  static void AppendPairs(std::vector<Field>&) {}

  void Logf(Severity s, fmt::string_view f, fmt::format_args args) const {
    if (!Enabled(s)) return;
    fmt::memory_buffer msg;
    fmt::vformat_to(std::back_inserter(msg), f, args);
    Log(s, std::string_view(msg.data(), msg.size()));
  }
  template <typename... Args>
  void Logln(Severity s, const Args&... args) const {
    fmt::memory_buffer msg;
    bool first = true;
    ((first ? (void)(first = false) : msg.push_back(' '),
      fmt::format_to(std::back_inserter(msg), "{}", args)),
     ...);
    Log(s, std::string_view(msg.data(), msg.size()));
  }
  [[noreturn]] static void Exit();

 public:
  // Waits until the records of this logger's sink have been written; false on timeout.
  bool Flush(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<const Attached> attached_;
};

// The line form of the logger `cfg` configures: JSON for "json", text for any other value.
Format FormatOf(const Config& cfg);
// Builds a logger for `cfg` without installing it: JSON or text lines to
// standard output, standard error or the rotating file. A non-null `sink`
// replaces the destination (tests, adapters).
Logger NewLogger(const Config& cfg, std::shared_ptr<Sink> sink = nullptr);
// Builds the logger for `cfg` and makes it the default logger.
void InitLogger(const Config& cfg);
// Makes `logger` the default logger.
void SetDefault(const Logger& logger);
// The default logger.
Logger Default();
// The default logger, by reference: valid for the whole process.
const Logger& DefaultRef() noexcept;
// Sets the default logger's threshold to getLevel(level).
void SetLevel(LogLevel level) noexcept;
// Whether the default logger writes records at getLevel(level).
bool IsLevelEnabled(LogLevel level) noexcept;
// The default logger with the fields of `ctx` attached.
Logger WithContext(const common::Context& ctx);

template <typename... Args>
void Debugf(fmt::format_string<Args...> f, Args&&... args) {
  DefaultRef().Debugf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  DefaultRef().Infof(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  DefaultRef().Warnf(f, std::forward<Args>(args)...);
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  DefaultRef().Errorf(f, std::forward<Args>(args)...);
}
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  DefaultRef().Fatalf(f, std::forward<Args>(args)...);
}

// The process's plain standard logger: "2006/01/02 15:04:05 line" in local
// time on standard error, one write per line.
void StdLog(std::string_view line);
template <typename... Args>
void StdLogf(fmt::format_string<Args...> f, Args&&... args) {
  StdLog(fmt::format(f, std::forward<Args>(args)...));
}

// The fields that a context contributes to a record, in their fixed order.
std::vector<Field> getFields(const common::Context& ctx);

// Context builders; each returns a child context, the parent is unchanged.
common::Context NewModuleContext(const common::Context& ctx, std::string module);
common::Context NewGroupContext(const common::Context& ctx, std::string group);
common::Context NewTableContext(const common::Context& ctx, std::string table);
common::Context NewTableDataContext(const common::Context& ctx, std::string device);
common::Context NewDetailContext(const common::Context& ctx, std::string text);
common::Context NewSuggestContext(const common::Context& ctx, std::string suggest);
common::Context NewFocusContext(const common::Context& ctx, Focus focus);
// Sets the table, the device (tableData) and the module, in that order.
common::Context NewTDMContext(const common::Context& ctx, std::string tableId, std::string deviceId,
                              std::string module);
// Sets "detail" to the error's text, plus "suggest" and "focus" when the error carries advice.
common::Context NewErrorContext(const common::Context& ctx, const common::Error& err);
// Keys no part of the driver sets today, for callers that have the value.
common::Context NewServiceContext(const common::Context& ctx, std::string service);
common::Context NewProjectContext(const common::Context& ctx, std::string project);
common::Context NewFlowContext(const common::Context& ctx, std::string flow);
common::Context NewTraceIDContext(const common::Context& ctx, std::string traceId);
common::Context NewUserIDContext(const common::Context& ctx, std::string userId);
common::Context NewTagContext(const common::Context& ctx, std::string tag);
common::Context NewStackContext(const common::Context& ctx, common::Error err);

// Context readers: the stored text, or empty. Service and project fall back to
// the default logger's identity.
std::string FromServiceContext(const common::Context& ctx);
std::string FromProjectContext(const common::Context& ctx);
std::string FromModuleContext(const common::Context& ctx);
std::string FromTableContext(const common::Context& ctx);
std::string FromGroupContext(const common::Context& ctx);
std::string FromSuggestContext(const common::Context& ctx);
std::string FromTableDataContext(const common::Context& ctx);
std::string FromFlowContext(const common::Context& ctx);
std::string FromDetailContext(const common::Context& ctx);
std::string FromTraceIDContext(const common::Context& ctx);
std::string FromUserIDContext(const common::Context& ctx);
std::string FromTagContext(const common::Context& ctx);
// The stored focus, or 0.
Focus FromFocusContext(const common::Context& ctx);
// The stored error, if any.
std::optional<common::Error> FromStackContext(const common::Context& ctx);

// An error carrying operator advice (a "LogError"): suggestion `suggest`,
// focus FocusNotice, the text of `err` (empty when null) and the call stack.
common::Error NewErrorFocusNotice(std::string suggest, const common::Error* err);
common::Error NewErrorFocusNotice(std::string suggest, const common::Error& err);
// A short text of the current call stack (one frame per line), cheap enough for failure paths.
std::string CaptureStack(int skip = 1);

}  // namespace logging
