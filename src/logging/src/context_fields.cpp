/*
 * Carries logging attributes in a common::Context and turns them into record fields. The
 * New...Context functions store values under the key objects below and return a derived context;
 * the From...Context functions read them back through the same keys. getFields gathers the values
 * in a fixed order, and Logger::Log calls it for an attached context while it writes a record.
 * Service and project fall back to the default logger's syslog settings when the context holds
 * none. The functions at the end build errors with advice and a captured call stack.
 */
#include <cstdlib>
#include <memory>
#include <string>

#if defined(__GLIBC__)
#include <cxxabi.h>
#include <execinfo.h>
#endif

#include "logging/logger.h"

namespace logging {
namespace {

// One key object each: other parts of the driver cannot collide with them.
const common::ContextKey traceIDKey{"logging.traceID"};
const common::ContextKey userIDKey{"logging.userID"};
const common::ContextKey tagKey{"logging.tag"};
const common::ContextKey stackKey{"logging.stack"};
const common::ContextKey serviceKey{"logging.service"};
const common::ContextKey moduleKey{"logging.module"};
const common::ContextKey projectKey{"logging.project"};
const common::ContextKey tableKey{"logging.table"};
const common::ContextKey groupKey{"logging.group"};
const common::ContextKey suggestKey{"logging.suggest"};
// Read back as a Focus, and stackKey as a common::Error; the other keys are read as std::string. A
// value has to be stored with the type that its reader asks for.
const common::ContextKey focusKey{"logging.focus"};
const common::ContextKey tableDataKey{"logging.tableData"};
const common::ContextKey flowKey{"logging.flow"};
const common::ContextKey detailKey{"logging.detail"};

// Returns a copy; an unset key and a stored empty string both come back as an empty string.
std::string StringAt(const common::Context& ctx, const common::ContextKey& key) {
  const std::string* v = ctx.Value<std::string>(key);
  return v != nullptr ? *v : std::string();
}

void AddString(std::vector<Field>& out, const char* key, const common::Context& ctx,
               const common::ContextKey& ctx_key) {
  const std::string* v = ctx.Value<std::string>(ctx_key);
  if (v != nullptr && !v->empty()) out.push_back(Field{key, *v});
}

// Overload for values already resolved by a fallback, such as the project ID.
void AddString(std::vector<Field>& out, const char* key, std::string v) {
  if (!v.empty()) out.push_back(Field{key, std::move(v)});
}

}  // namespace

// The order of the calls is the order of the fields in the record. The reserve is a starting
// capacity, not a limit: a context with everything set yields 15 fields.
std::vector<Field> getFields(const common::Context& ctx) {
  std::vector<Field> out;
  out.reserve(8);
  AddString(out, "trace_id", ctx, traceIDKey);
  AddString(out, "user_id", ctx, userIDKey);
  AddString(out, "tag", ctx, tagKey);
  if (const common::Error* e = ctx.Value<common::Error>(stackKey)) {
    // Text and stack are joined without a separator; a trace from CaptureStack brings its own
    // leading newline.
    out.push_back(Field{"stack", e->text() + e->stack()});
  }
  // No tracing facility carries spans in this driver's contexts, so there is
  // no "traceId"/"spanId" pair to add.
  std::string service = FromServiceContext(ctx);
  // A context that stores an empty service gets neither field, because FromServiceContext then
  // returns the empty value instead of falling back.
  if (!service.empty()) {
    out.push_back(Field{"logType", std::string("__syslog__")});
    out.push_back(Field{"service", std::move(service)});
  }
  AddString(out, "module", ctx, moduleKey);
  AddString(out, "projectId", FromProjectContext(ctx));
  AddString(out, "table", ctx, tableKey);
  AddString(out, "group", ctx, groupKey);
  AddString(out, "suggest", ctx, suggestKey);
  // Zero counts as unset and is left out. The explicit widening picks the integer alternative of
  // the field value whatever type Focus is.
  if (Focus focus = FromFocusContext(ctx); focus > 0) out.push_back(Field{"focus", std::int64_t{focus}});
  AddString(out, "tableData", ctx, tableDataKey);
  AddString(out, "flow", ctx, flowKey);
  AddString(out, "detail", ctx, detailKey);
  return out;
}

common::Context NewModuleContext(const common::Context& ctx, std::string module) {
  return ctx.WithValue(moduleKey, std::move(module));
}
common::Context NewGroupContext(const common::Context& ctx, std::string group) {
  return ctx.WithValue(groupKey, std::move(group));
}
common::Context NewTableContext(const common::Context& ctx, std::string table) {
  return ctx.WithValue(tableKey, std::move(table));
}
// The device ends up in the "tableData" field, not in one of its own.
common::Context NewTableDataContext(const common::Context& ctx, std::string device) {
  return ctx.WithValue(tableDataKey, std::move(device));
}
common::Context NewDetailContext(const common::Context& ctx, std::string text) {
  return ctx.WithValue(detailKey, std::move(text));
}
common::Context NewSuggestContext(const common::Context& ctx, std::string suggest) {
  return ctx.WithValue(suggestKey, std::move(suggest));
}
common::Context NewFocusContext(const common::Context& ctx, Focus focus) {
  return ctx.WithValue(focusKey, focus);
}

// Same result as NewTableContext, NewTableDataContext and NewModuleContext applied in turn:
// tableId becomes "table" and deviceId becomes "tableData".
common::Context NewTDMContext(const common::Context& ctx, std::string tableId, std::string deviceId,
                              std::string module) {
  return ctx.WithValue(tableKey, std::move(tableId))
      .WithValue(tableDataKey, std::move(deviceId))
      .WithValue(moduleKey, std::move(module));
}

common::Context NewErrorContext(const common::Context& ctx, const common::Error& err) {
  common::Context c = ctx.WithValue(detailKey, err.text());
  // Only advice attached to this error itself counts, not advice on a cause it wraps.
  if (err.is_log_error()) {
    // Naming Focus here fixes the stored type to the one FromFocusContext looks up.
    c = c.WithValue(suggestKey, err.suggest()).WithValue(focusKey, Focus{err.focus()});
  }
  return c;
}

common::Context NewServiceContext(const common::Context& ctx, std::string service) {
  return ctx.WithValue(serviceKey, std::move(service));
}
common::Context NewProjectContext(const common::Context& ctx, std::string project) {
  return ctx.WithValue(projectKey, std::move(project));
}
common::Context NewFlowContext(const common::Context& ctx, std::string flow) {
  return ctx.WithValue(flowKey, std::move(flow));
}
common::Context NewTraceIDContext(const common::Context& ctx, std::string traceId) {
  return ctx.WithValue(traceIDKey, std::move(traceId));
}
common::Context NewUserIDContext(const common::Context& ctx, std::string userId) {
  return ctx.WithValue(userIDKey, std::move(userId));
}
common::Context NewTagContext(const common::Context& ctx, std::string tag) {
  return ctx.WithValue(tagKey, std::move(tag));
}
// Keeps the whole error rather than its text, so that FromStackContext can return it and getFields
// can render it.
common::Context NewStackContext(const common::Context& ctx, common::Error err) {
  return ctx.WithValue(stackKey, std::move(err));
}

// Presence decides, not content: a stored empty string is returned as it is, and the default
// logger is asked only when the key is unset.
std::string FromServiceContext(const common::Context& ctx) {
  if (const std::string* v = ctx.Value<std::string>(serviceKey)) return *v;
  return DefaultRef().syslog().ServiceName;
}
std::string FromProjectContext(const common::Context& ctx) {
  if (const std::string* v = ctx.Value<std::string>(projectKey)) return *v;
  return DefaultRef().syslog().ProjectId;
}
std::string FromModuleContext(const common::Context& ctx) { return StringAt(ctx, moduleKey); }
std::string FromTableContext(const common::Context& ctx) { return StringAt(ctx, tableKey); }
std::string FromGroupContext(const common::Context& ctx) { return StringAt(ctx, groupKey); }
std::string FromSuggestContext(const common::Context& ctx) { return StringAt(ctx, suggestKey); }
std::string FromTableDataContext(const common::Context& ctx) { return StringAt(ctx, tableDataKey); }
std::string FromFlowContext(const common::Context& ctx) { return StringAt(ctx, flowKey); }
std::string FromDetailContext(const common::Context& ctx) { return StringAt(ctx, detailKey); }
std::string FromTraceIDContext(const common::Context& ctx) { return StringAt(ctx, traceIDKey); }
std::string FromUserIDContext(const common::Context& ctx) { return StringAt(ctx, userIDKey); }
std::string FromTagContext(const common::Context& ctx) { return StringAt(ctx, tagKey); }

Focus FromFocusContext(const common::Context& ctx) {
  const Focus* v = ctx.Value<Focus>(focusKey);
  return v != nullptr ? *v : 0;
}

std::optional<common::Error> FromStackContext(const common::Context& ctx) {
  if (const common::Error* e = ctx.Value<common::Error>(stackKey)) return *e;
  return std::nullopt;
}

// Works on a copy, so the caller's error keeps its own advice; a null err starts from a
// default-constructed error.
common::Error NewErrorFocusNotice(std::string suggest, const common::Error* err) {
  common::Error e = err != nullptr ? *err : common::Error();
  // Skipping 2 frames drops CaptureStack itself and this function, so the trace starts at the
  // caller, provided neither call was inlined.
  e.SetAdvice(std::move(suggest), FocusNotice, CaptureStack(2));
  return e;
}

// Repeats the body instead of calling the pointer overload: one more call level would put an extra
// frame in the trace and make the skip count wrong.
common::Error NewErrorFocusNotice(std::string suggest, const common::Error& err) {
  common::Error e = err;
  e.SetAdvice(std::move(suggest), FocusNotice, CaptureStack(2));
  return e;
}

// Returns one entry per frame, each starting with a newline, or an empty string where glibc's
// backtrace is not available. The limit of 32 frames includes the skipped ones, so a skip of 2
// leaves at most 30.
std::string CaptureStack(int skip) {
  std::string out;
#if defined(__GLIBC__)
  void* frames[32];
  int n = ::backtrace(frames, 32);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return out;
  for (int i = skip; i < n; ++i) {
    std::string_view line(symbols[i]);
    out.push_back('\n');
    // "module(mangled+0x1f) [0x...]": show the function demangled when it has a name.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string_view::npos ? 0 : open);
    // For "app(_Z3foov+0x1f)" open is 3 and plus is 11, which gives the 7 characters "_Z3foov". In
    // "app(+0x1f)" plus directly follows open, so there is no name to demangle.
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      std::string mangled(line.substr(open + 1, plus - open - 1));
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        out.append(demangled);
        out.append("\n\t");
      }
      // __cxa_demangle allocates its result with malloc; on failure this frees a null pointer,
      // which does nothing.
      std::free(demangled);
    } else {
      out.append("\t");
    }
    out.append(line);
  }
  // backtrace_symbols returns the array and its strings as one block, so a single free releases
  // them; the views taken in the loop end here too.
  std::free(symbols);
#else
  (void)skip;
#endif
  return out;
}

}  // namespace logging
