/*
 * Builds the topic levels and JSON payloads of cluster messages and turns received payloads back
 * into values. The topic functions share one helper that escapes the variable parts, and
 * UnescapeSegment reverses that escaping. Decoders parse first, read fields leniently, then check
 * the identifying fields of instances, holders, requests and replies, so malformed JSON ends in a
 * failed Result rather than an exception.
 */
#include "cluster/protocol.h"

#include <fmt/format.h>

namespace cluster {

namespace {

using nlohmann::json;

std::vector<std::string> Topic(const std::string& group, std::string_view kind, const std::string& last) {
  return {std::string(kTopicRoot), EscapeSegment(group), std::string(kind), EscapeSegment(last)};
}

// Converts the library's parse exceptions into a failed Result, and refuses valid JSON that is not
// an object, such as [1] or 7.
common::Result<json> Parse(std::string_view payload) {
  try {
    auto doc = json::parse(payload.begin(), payload.end());
    if (!doc.is_object()) return common::Fail("not a JSON object");
    return doc;
  } catch (const json::exception& e) {
    return common::Fail(e.what());
  }
}

// A missing key and a value of another type both give an empty string, so callers need only test
// for empty.
std::string Text(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Fractions and quoted numbers count as missing: 1.5 and "15" both give 0.
std::int64_t Number(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// '%' must be escaped too, or a literal "%2F" in a name would come back from UnescapeSegment as
// "/".
std::string EscapeSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '/' || c == '+' || c == '#' || c == '\0') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A '%' not followed by two hex digits is copied unchanged, so "5%" and "%G1" pass through.
std::string UnescapeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int hi = HexValue(segment[i + 1]), lo = HexValue(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the code of '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  return out;
}

std::vector<std::string> InstanceTopic(const std::string& group, const std::string& instance) {
  return Topic(group, "instance", instance);
}
std::vector<std::string> HolderTopic(const std::string& group, const std::string& vehicle) {
  return Topic(group, "holder", vehicle);
}
std::vector<std::string> CommandTopic(const std::string& group, const std::string& instance) {
  return Topic(group, "command", instance);
}
std::vector<std::string> ReplyTopic(const std::string& group, const std::string& instance) {
  return Topic(group, "reply", instance);
}

std::string EncodeInstance(const std::string& instance, std::int64_t sinceMs) {
  return json{{"instance", instance}, {"since", sinceMs}}.dump();
}

std::string EncodeHolder(const Holder& holder) {
  return json{{"instance", holder.Instance}, {"session", holder.Session}, {"at", holder.At}}.dump();
}

// Invalid UTF-8 in a field becomes the replacement character, because dump's strict default would
// throw.
std::string EncodeRequest(const CommandRequest& r) {
  return json{{"id", r.Id},       {"origin", r.Origin},     {"table", r.Table},
              {"device", r.Device}, {"serialNo", r.SerialNo}, {"body", r.Body},
              {"deadline", r.DeadlineMs}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EncodeReply(const CommandReply& r) {
  json doc{{"id", r.Id}, {"ok", r.Ok}};
  if (r.Ok) {
    doc["result"] = r.Result;
  } else {
    doc["error"] = r.Error;
  }
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string EncodeSync(const std::string& nonce) { return json{{"sync", nonce}}.dump(); }

// An empty payload succeeds with an empty string, unlike a JSON object without a usable instance,
// which fails.
common::Result<std::string> DecodeInstance(std::string_view payload) {
  if (payload.empty()) return std::string();
  auto doc = Parse(payload);
  if (!doc) return common::Fail(doc.error());
  std::string instance = Text(*doc, "instance");
  if (instance.empty()) return common::Fail("liveness without an instance");
  return instance;
}

// An empty payload succeeds with nullopt, meaning no holder. In a JSON claim only the instance is
// mandatory; a missing "at" becomes 0.
common::Result<std::optional<Holder>> DecodeHolder(std::string_view payload) {
  if (payload.empty()) return std::optional<Holder>();
  auto doc = Parse(payload);
  if (!doc) return common::Fail(doc.error());
  Holder h{Text(*doc, "instance"), Text(*doc, "session"), Number(*doc, "at")};
  if (h.Instance.empty()) return common::Fail("claim without an instance");
  return std::optional<Holder>(std::move(h));
}

common::Result<CommandRequest> DecodeRequest(std::string_view payload) {
  auto doc = Parse(payload);
  if (!doc) return common::Fail(doc.error());
  CommandRequest r{Text(*doc, "id"),     Text(*doc, "origin"), Text(*doc, "table"),
                   Text(*doc, "device"), Text(*doc, "serialNo"), Text(*doc, "body"),
                   Number(*doc, "deadline")};
  // The other fields may be missing: they decode as empty strings, and the deadline as 0.
  if (r.Id.empty() || r.Origin.empty()) return common::Fail("command without an id or origin");
  return r;
}

common::Result<ReplyMessage> DecodeReplyMessage(std::string_view payload) {
  auto doc = Parse(payload);
  if (!doc) return common::Fail(doc.error());
  ReplyMessage m;
  // The key alone decides, so a message with both "sync" and "id" is read as a sync and its reply
  // fields are ignored.
  if (doc->contains("sync")) {
    m.SyncNonce = Text(*doc, "sync");
    return m;
  }
  CommandReply r;
  r.Id = Text(*doc, "id");
  if (r.Id.empty()) return common::Fail("answer without an id");
  auto ok = doc->find("ok");
  // A missing or non-boolean "ok" counts as a failed command.
  r.Ok = ok != doc->end() && ok->is_boolean() && ok->get<bool>();
  if (r.Ok) {
    auto it = doc->find("result");
    if (it != doc->end()) r.Result = *it;
  } else {
    r.Error = Text(*doc, "error");
  }
  m.Reply = std::move(r);
  return m;
}

// Wall-clock time, so it can jump backwards when the system clock is adjusted.
std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace cluster
