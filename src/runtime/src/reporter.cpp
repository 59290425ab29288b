/*
 * Turns the driver's warnings, events, logs and table updates into JSON documents and sends them
 * to the platform. Warnings, recoveries and log messages are published through mq_, while events,
 * command logs, table updates and device lookups go through client_. The methods check required
 * ids first, and those that use client_ then check that it is set, so a bad argument is reported
 * even without a session. Failures come back as a status or through the done callback, except in
 * Log, which drops them.
 */
#include "runtime/reporter.h"

#include <fmt/format.h>

#include <ctime>

#include "common/json_writer.h"
#include "common/platform.h"
#include "logging/logger.h"
#include "runtime/config.h"
#include "runtime/instance.h"

namespace runtime {
namespace {

// The key is written even when there is no value, with null in its place, so the document keeps
// the same keys whichever settings are present.
void OptionalDouble(common::JsonWriter& w, std::string_view key, const std::optional<double>& v) {
  w.Key(key);
  if (v) {
    w.Double(*v);
  } else {
    w.Null();
  }
}

// The tag's settings, written at the level of the enclosing object.
void TagMembers(common::JsonWriter& w, const Tag& tag) {
  w.Key("id").String(tag.ID);
  w.Key("name").String(tag.Name);
  w.Key("tagValue");
  if (tag.TagValue) {
    w.BeginObject();
    OptionalDouble(w, "minValue", tag.TagValue->MinValue);
    OptionalDouble(w, "maxValue", tag.TagValue->MaxValue);
    OptionalDouble(w, "minRaw", tag.TagValue->MinRaw);
    OptionalDouble(w, "maxRaw", tag.TagValue->MaxRaw);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("fixed");
  if (tag.Fixed) {
    w.Int(*tag.Fixed);
  } else {
    w.Null();
  }
  OptionalDouble(w, "mod", tag.Mod);
  w.Key("range");
  if (!tag.Range) {
    w.Null();
    // The range is the last key, so leaving early skips no other setting; the caller still closes
    // the object.
    return;
  }
  const Range& r = *tag.Range;
  w.BeginObject();
  w.Key("method").String(r.Method);
  OptionalDouble(w, "minValue", r.MinValue);
  OptionalDouble(w, "maxValue", r.MaxValue);
  w.Key("conditions");
  // An empty list is written as null, not as an empty array.
  if (r.Conditions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const RangeCondition& c : r.Conditions) {
      w.BeginObject();
      w.Key("mode").String(c.Mode);
      w.Key("condition").String(c.Condition);
      OptionalDouble(w, "minValue", c.MinValue);
      OptionalDouble(w, "maxValue", c.MaxValue);
      OptionalDouble(w, "value", c.Value);
      w.Key("defaultCondition").Bool(c.DefaultCondition);
      w.Key("invalidType").String(c.InvalidType);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("active").String(r.Active);
  OptionalDouble(w, "fixedValue", r.FixedValue);
  w.Key("invalidAction").String(r.InvalidAction);
  w.EndObject();
}

void WarnTags(common::JsonWriter& w, const std::vector<WarnTag>& tags) {
  w.BeginArray();
  for (const WarnTag& t : tags) {
    w.BeginObject();
    TagMembers(w, t.Tag);
    w.Key("value").Json(t.Value);
    w.EndObject();
  }
  w.EndArray();
}

// Converts through time_t, so fractions of a second do not reach the formatted times.
common::LocalTime Local(std::chrono::system_clock::time_point t) {
  return common::ToLocalTime(std::chrono::system_clock::to_time_t(t));
}

// "2006-01-02 15:04:05" in local time.
std::string LocalDateTime(std::chrono::system_clock::time_point t) {
  const std::tm tm = Local(t).tm;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A unary call that needs a session: fails while none has been made.
common::Error NoSession() { return common::Error("grpc连接未建立"); }

// The outcome of an UpdateTableData call. A success without a result document
// is a success: the platform answers many updates that way.
common::Status UpdateOutcome(const common::Result<std::string>& r) {
  if (!r) return common::Fail(r.error());
  if (r->empty()) return common::Ok();
  auto doc = ParseJson(*r);
  if (!doc) return common::Fail(doc.error());
  if (!doc->is_object() && !doc->is_null()) {
    return common::Fail(
        common::Error("json: cannot unmarshal non-object into Go value of type map[string]interface {}"));
  }
  return common::Ok();
}

std::string TableDataDocument(const std::string& table, const std::string& id, const TableFields& data) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("table").String(table);
  w.Key("id").String(id);
  w.Key("data").BeginObject();
  for (const auto& [k, v] : data) w.Key(k).Json(v);  // std::map: keys come sorted
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// Takes data that is already JSON text and inserts it as it stands, without parsing. The caller
// must pass one complete JSON value, or the whole document becomes invalid.
std::string TableDataDocument(const std::string& table, const std::string& id, std::string_view data) {
  std::string buffer;
  // The fixed keys and punctuation take 28 characters, which the 32 covers. For a 4-character
  // table, a 6-character id and 100 characters of data, 152 are reserved and 138 are used when
  // nothing needs escaping.
  buffer.reserve(32 + 2 * (table.size() + id.size()) + data.size());  // room for escapes in the names
  common::JsonWriter w(std::move(buffer));
  w.BeginObject();
  w.Key("table").String(table);
  w.Key("id").String(id);
  w.Key("data").Raw(data);
  w.EndObject();
  return w.Take();
}

}  // namespace

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const common::LocalTime local = Local(t);
  const std::tm& tm = local.tm;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The offset is in seconds. The sign is taken off first, because dividing a negative number
  // would put a minus into both the hours and the minutes. For -12600 the rest is 12600: 12600 /
  // 3600 is 3 and 12600 / 60 % 60 is 30, giving "-03:30"; 28800 gives "+08:00".
  long off = local.utc_offset;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

// Publishes a warning under a topic made of project, table and device. The caller's context is not
// used, so cancelling it does not stop the publish. A missing time is replaced by the current one.
common::Status Reporter::WriteWarning(const common::Context& /*ctx*/, const Warn& warn) {
  std::string table = warn.TableId;
  if (table.empty()) {
    // Without a table id, the table is looked up by device. Exactly one match is accepted: none,
    // or several, is an error, because the warning could otherwise be filed under the wrong table.
    // This runs before the device id check, so when both ids are empty the lookup's result decides
    // which message is returned.
    auto [found, count] = tables_.Lookup(warn.TableDataId);
    if (count == 0) return common::Fail("传入表id为空且未在配置中找到");
    if (count > 1) return common::Fail("传入表id为空且在配置中找到多个表id");
    table = found;
  }
  if (warn.TableDataId.empty()) return common::Fail("设备id为空");
  if (table.empty()) return common::Fail("表id为空");
  auto when = warn.Time.value_or(std::chrono::system_clock::now());

  common::JsonWriter w;
  w.BeginObject();
  w.Key("id").String(warn.ID);
  // The table id goes into this object; the "table" inside "tableData" is left empty and its
  // "data" is null.
  w.Key("table").BeginObject().Key("id").String(table).EndObject();
  w.Key("tableData").BeginObject();
  w.Key("table").String("");
  w.Key("id").String(warn.TableDataId);
  w.Key("data").Null();
  w.EndObject();
  w.Key("level").String(warn.Level);
  w.Key("ruleid").String(warn.Ruleid);
  w.Key("fields");
  // A missing list is written as null and a present but empty one as [], so the receiver can tell
  // them apart. The warning types below follow the same rule.
  if (warn.Fields) {
    WarnTags(w, *warn.Fields);
  } else {
    w.Null();
  }
  w.Key("type");
  if (warn.WarningType) {
    w.BeginArray();
    for (const auto& t : *warn.WarningType) w.String(t);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("processed").String(warn.Processed);
  w.Key("time").String(Rfc3339Local(when));
  w.Key("alert").Bool(warn.Alert);
  w.Key("status").String(warn.Status);
  w.Key("handle").Bool(warn.Handle);
  w.Key("desc").String(warn.Desc);
  w.EndObject();

  // A fresh context: the publish has its own deadline, whatever the caller's.
  common::Context pub = common::Context().WithTimeout(Cfg().MQ.Timeout);
  std::string payload = w.Take();
  return mq_.Publish(pub, {"warningStorage", Cfg().Project, table, warn.TableDataId},
                     common::AsBytes(payload));
}

// One message can close several warnings, as recovery.ID is a list and must hold at least one id.
// Unlike WriteWarning, the table is not looked up here, so the caller has to supply it.
common::Status Reporter::WriteWarningRecovery(const common::Context& /*ctx*/, const std::string& table,
                                              const std::string& id, const WarnRecovery& recovery) {
  if (table.empty()) return common::Fail("表id为空");
  if (id.empty()) return common::Fail("设备id为空");
  if (recovery.ID.empty()) return common::Fail("报警id为空");
  auto when = recovery.Data.Time.value_or(std::chrono::system_clock::now());

  common::JsonWriter w;
  w.BeginObject();
  w.Key("id").BeginArray();
  for (const auto& warning : recovery.ID) w.String(warning);
  w.EndArray();
  w.Key("data").BeginObject();
  w.Key("recoveryTime").String(Rfc3339Local(when));
  w.Key("recoveryFields");
  if (recovery.Data.Fields) {
    WarnTags(w, *recovery.Data.Fields);
  } else {
    w.Null();
  }
  w.EndObject();
  w.EndObject();

  // A fresh context: the publish has its own deadline, whatever the caller's.
  common::Context pub = common::Context().WithTimeout(Cfg().MQ.Timeout);
  std::string payload = w.Take();
  return mq_.Publish(pub, {"warningUpdate", Cfg().Project, table, id}, common::AsBytes(payload));
}

common::Status Reporter::WriteEvent(const common::Context& ctx, const Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty())
    return common::Fail("表、设备或事件ID为空");
  if (client_ == nullptr) return common::Fail(NoSession());
  common::JsonWriter w;
  w.BeginObject();
  w.Key("table").String(event.Table);
  w.Key("id").String(event.ID);
  w.Key("eventId").String(event.EventID);
  w.Key("time").Int(event.UnixTime);
  w.Key("data").Json(event.Data);
  w.EndObject();
  // The content of a successful answer is dropped; only the error matters to the caller. RunLog
  // treats its answer the same way.
  auto r = client_->Event(ctx, w.Take());
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

common::Status Reporter::RunLog(const common::Context& ctx, const runtime::Log& log) {
  if (log.SerialNo.empty()) return common::Fail("流水号为空");
  if (client_ == nullptr) return common::Fail(NoSession());
  common::JsonWriter w;
  w.BeginObject();
  w.Key("serialNo").String(log.SerialNo);
  w.Key("status").String(log.Status);
  w.Key("time").Int(log.UnixTime);
  w.Key("desc").String(log.Desc);
  w.EndObject();
  auto r = client_->CommandLog(ctx, w.Take());
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

// Waits for the answer. The asynchronous variants below make the same checks and judge the answer
// with the same UpdateOutcome, so all three agree on what counts as success.
common::Status Reporter::UpdateTableData(const common::Context& ctx, const std::string& table,
                                         const std::string& id, const TableFields& data) {
  if (table.empty() || id.empty()) return common::Fail("表或记录id为空");
  if (client_ == nullptr) return common::Fail(NoSession());
  return UpdateOutcome(client_->UpdateTableData(ctx, TableDataDocument(table, id, data)));
}

// When a check fails, done runs on the calling thread before this method returns, so the caller
// must not hold a lock that done also takes. Otherwise done is moved into the handler given to the
// client and gets the judged outcome of the answer.
void Reporter::UpdateTableDataAsync(const common::Context& ctx, const std::string& table,
                                    const std::string& id, const TableFields& data, Done done) {
  if (table.empty() || id.empty()) return done(common::Fail("表或记录id为空"));
  if (client_ == nullptr) return done(common::Fail(NoSession()));
  client_->UpdateTableDataAsync(
      ctx, TableDataDocument(table, id, data),
      [done = std::move(done)](common::Result<std::string> r) { done(UpdateOutcome(r)); });
}

// Same flow for data that is already serialised: the string_view picks the overload that inserts
// the text unparsed. The document is built before the client is called, so the request carries its
// own copy of the text.
void Reporter::UpdateTableDataJsonAsync(const common::Context& ctx, const std::string& table,
                                        const std::string& id, std::string_view data, Done done) {
  if (table.empty() || id.empty()) return done(common::Fail("表或记录id为空"));
  if (client_ == nullptr) return done(common::Fail(NoSession()));
  client_->UpdateTableDataAsync(
      ctx, TableDataDocument(table, id, data),
      [done = std::move(done)](common::Result<std::string> r) { done(UpdateOutcome(r)); });
}

common::Status Reporter::FindDevice(const common::Context& ctx, const std::string& table,
                                    const std::string& id, nlohmann::json& destination) {
  if (id.empty()) return common::Fail("设备ID为空");
  if (client_ == nullptr) return common::Fail(NoSession());
  auto r = client_->FindTableData(ctx, table, id);
  if (!r) return common::Fail(r.error());
  auto doc = ParseJson(*r);
  if (!doc) return common::Fail(common::Errorf("解析请求结果错误: {}", doc.error().text()));
  // Assigned only after the request and the parse have both succeeded, so on failure the caller's
  // destination keeps its old value.
  destination = std::move(*doc);
  return common::Ok();
}

// Does not wait for delivery: the empty callback discards the outcome, so a caller cannot learn
// that a message was lost. The level, table and id travel in the topic, while the body holds just
// the message and a local time without an offset.
void Reporter::Log(std::string_view level, const std::string& table, const std::string& id,
                   const nlohmann::json& message) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("message").Json(message);
  w.Key("time").String(LocalDateTime(std::chrono::system_clock::now()));
  w.EndObject();
  mq_.PublishAsync(common::Context(), {"logs", Cfg().Project, std::string(level), table, id}, w.Take(),
                   [](common::Status) {});
}

}  // namespace runtime
