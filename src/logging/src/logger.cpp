/*
 * Formats records and hands them to a sink, and keeps the process-wide default logger. A logger is
 * a pair of pointers: shared state (format, sink, syslog settings, threshold) and a chain of
 * attached fields and contexts. Deriving a logger adds a node to the chain; Log checks the
 * threshold, walks the chain oldest first into a per-thread buffer and writes the finished record
 * in one call. NewLogger picks the sink from the configuration, and SetDefault publishes a logger
 * that DefaultRef reads without a lock.
 */
#include "logging/logger.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/system.h"
#include "logging/queued_sink.h"
#include "logging/rotating_file.h"
#include "record_format.h"

namespace logging {

// One instance serves a logger, its copies and the loggers derived from it, so SetLevel on one of
// them changes the threshold for them all.
struct Logger::Shared {
  Format format;
  std::shared_ptr<Sink> sink;
  Syslog syslog;
  mutable std::atomic<int> threshold;
};

// What a logger has attached, newest last. A context is kept as is and turned
// into fields only when a record is written, so that deriving a logger for a
// record that the threshold drops costs one allocation.
struct Logger::Attached {
  // Links run from newest to oldest; loggers derived from the same parent share the older nodes.
  std::shared_ptr<const Attached> parent;
  std::variant<std::vector<Field>, common::Context> item;
};

namespace {

// Every logger ever installed as default stays alive for the whole process, so
// that DefaultRef may hand out references without counting.
struct DefaultSlot {
  std::mutex mu;
  // Held through pointers, so growth of the vector does not move the loggers that DefaultRef has
  // handed out.
  std::vector<std::unique_ptr<const Logger>> installed;
  std::atomic<const Logger*> current{nullptr};
};

// The slot is never freed, so logging still works while static objects are destroyed. It starts
// with a plain stderr logger, so current is never null.
DefaultSlot& Slot() {
  static DefaultSlot* slot = [] {
    auto* s = new DefaultSlot();
    s->installed.push_back(std::make_unique<const Logger>());
    s->current.store(s->installed.back().get(), std::memory_order_release);
    return s;
  }();
  return *slot;
}

}  // namespace

std::string_view SeverityName(Severity s) noexcept {
  switch (s) {
    case Severity::kDebug:
      return "DEBUG";
    case Severity::kInfo:
      return "INFO";
    case Severity::kWarn:
      return "WARN";
    case Severity::kError:
      return "ERROR";
  }
  return "INFO";
}

Severity getLevel(LogLevel level) noexcept {
  switch (level) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel:
      return Severity::kError;
    case WarnLevel:
      return Severity::kWarn;
    case DebugLevel:
      return Severity::kDebug;
    default:
      return Severity::kInfo;
  }
}

// Serialises at once: JSON records later take the text verbatim, while text records quote it where
// needed.
FieldValue ToFieldValue(const nlohmann::json& v) {
  common::JsonWriter w;
  w.Json(v);
  return JsonText{w.Take()};
}

namespace {

// The standard sinks live for the whole process (threads may log while it
// ends); what they hold is written out at exit.
std::shared_ptr<Sink>& StdSink(int fd) {
  static std::shared_ptr<Sink>* sinks = [] {
    auto* s = new std::shared_ptr<Sink>[2] {
      std::make_shared<QueuedSink>([](std::string_view r) { WriteAll(1, r); }),
          std::make_shared<QueuedSink>([](std::string_view r) { WriteAll(2, r); }),
    };
    // Registered together with the sinks, on first use, so a process that never touches them gets
    // no exit handler from here.
    std::atexit([] { FlushLogs(); });
    common::AtQuickExit([] { FlushLogs(); });
    return s;
  }();
  return sinks[fd == 1 ? 0 : 1];
}

}  // namespace

std::shared_ptr<Sink> StdoutSink() { return StdSink(1); }

std::shared_ptr<Sink> StderrSink() { return StdSink(2); }

// The timeout applies to each of the three flushes, so the call can take up to three times as
// long. If the default logger writes to a standard sink, that sink is simply flushed twice.
void FlushLogs(std::chrono::milliseconds timeout) {
  DefaultRef().Flush(timeout);
  StdSink(1)->Flush(timeout);
  StdSink(2)->Flush(timeout);
}

bool Logger::Flush(std::chrono::milliseconds timeout) const { return shared_->sink->Flush(timeout); }

Logger::Logger() : Logger(Format::kPlain, StderrSink(), Syslog{}, InfoLevel) {}

Logger::Logger(Format format, std::shared_ptr<Sink> sink, Syslog syslog, LogLevel level) {
  auto shared = std::make_shared<Shared>();
  shared->format = format;
  // A null sink becomes stderr, because Log and Flush dereference the sink without a check.
  shared->sink = sink ? std::move(sink) : StderrSink();
  shared->syslog = std::move(syslog);
  shared->threshold.store(static_cast<int>(getLevel(level)), std::memory_order_relaxed);
  shared_ = std::move(shared);
}

Logger Logger::WithContext(const common::Context& ctx) const {
  return Logger(shared_, std::make_shared<const Attached>(Attached{attached_, ctx}));
}

Logger Logger::WithFields(std::vector<Field> fields) const {
  // Without this an empty list would add a node that Log has to visit for nothing.
  if (fields.empty()) return *this;
  return Logger(shared_, std::make_shared<const Attached>(Attached{attached_, std::move(fields)}));
}

bool Logger::Enabled(Severity s) const noexcept {
  // Relaxed order is enough: the threshold guards no other data, and a change may reach other
  // threads a little later.
  return static_cast<int>(s) >= shared_->threshold.load(std::memory_order_relaxed);
}

void Logger::SetLevel(LogLevel level) const noexcept {
  shared_->threshold.store(static_cast<int>(getLevel(level)), std::memory_order_relaxed);
}

const Syslog& Logger::syslog() const noexcept { return shared_->syslog; }

Format Logger::format() const noexcept { return shared_->format; }

void Logger::Log(Severity s, std::string_view msg) const {
  if (!Enabled(s)) return;
  auto now = std::chrono::system_clock::now();
  // Reused by the thread's next record, so its capacity is kept. Nothing called from here to the
  // sink's Write may log on the same thread, since that would clear the half-built record.
  thread_local std::string buf;
  buf.clear();
  const Format format = shared_->format;
  detail::BeginRecord(buf, format, now, s, msg);
  if (attached_) {
    // Parents first: fields appear in the order they were attached.
    const Attached* chain[32];
    // Stays unallocated up to 32 attachments. With 40, chain holds the newest 32 and this the
    // oldest 8; both are then read backwards, which gives oldest to newest.
    std::vector<const Attached*> long_chain;
    std::size_t n = 0;
    for (const Attached* a = attached_.get(); a != nullptr; a = a->parent.get()) {
      if (n < std::size(chain)) {
        chain[n++] = a;
      } else {
        long_chain.push_back(a);
      }
    }
    auto emit = [&](const Attached* a) {
      if (const auto* fields = std::get_if<std::vector<Field>>(&a->item)) {
        detail::AppendFields(buf, format, *fields);
      } else {
        detail::AppendFields(buf, format, getFields(std::get<common::Context>(a->item)));
      }
    };
    for (auto it = long_chain.rbegin(); it != long_chain.rend(); ++it) emit(*it);
    for (std::size_t i = n; i > 0; --i) emit(chain[i - 1]);
  }
  detail::FinishRecord(buf, format);
  // The sink gets a view of the reused buffer, so it must copy what it wants to keep.
  shared_->sink->Write(buf);
  // Gives back the memory of an unusually large record instead of holding it for the life of the
  // thread.
  if (buf.capacity() > 64 * 1024) std::string().swap(buf);
}

void Logger::Exit() {
  FlushLogs();
  std::fflush(nullptr);
  // _Exit runs neither exit handlers nor static destructors, hence the explicit flushes before it.
  std::_Exit(1);
}

Format FormatOf(const Config& cfg) { return cfg.Format == "json" ? Format::kJson : Format::kText; }

// A sink passed in wins over cfg.Output. Output "file" without a file name, like an unknown value,
// ends at stdout.
Logger NewLogger(const Config& cfg, std::shared_ptr<Sink> sink) {
  const Format format = FormatOf(cfg);
  if (!sink) {
    if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
      sink = std::make_shared<RotatingFile>(RotationOptionsFromConfig(cfg));
    } else if (cfg.Output == "stderr") {
      sink = StderrSink();
    } else {
      sink = StdoutSink();
    }
  }
  return Logger(format, std::move(sink), cfg.Syslog, cfg.Level);
}

void InitLogger(const Config& cfg) { SetDefault(NewLogger(cfg)); }

void SetDefault(const Logger& logger) {
  DefaultSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  // The logger must be stored before the pointer is published; the release store pairs with the
  // acquire load in DefaultRef. Replaced loggers stay in the list, so each call keeps one more
  // alive.
  slot.installed.push_back(std::make_unique<const Logger>(logger));
  slot.current.store(slot.installed.back().get(), std::memory_order_release);
}

const Logger& DefaultRef() noexcept { return *Slot().current.load(std::memory_order_acquire); }

Logger Default() { return DefaultRef(); }

void SetLevel(LogLevel level) noexcept { DefaultRef().SetLevel(level); }

bool IsLevelEnabled(LogLevel level) noexcept { return DefaultRef().IsLevelEnabled(level); }

Logger WithContext(const common::Context& ctx) { return DefaultRef().WithContext(ctx); }

void StdLog(std::string_view line) {
  std::string out;
  // 21 is the 19 characters of "2006/01/02 15:04:05" plus the space and a newline.
  out.reserve(line.size() + 21);
  detail::AppendStdTime(out, std::chrono::system_clock::now());
  out.push_back(' ');
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  StderrSink()->Write(out);
}

}  // namespace logging
