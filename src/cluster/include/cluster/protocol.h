#pragma once

// The group's messages on the broker: topics and payloads. Every instance of
// a group speaks them; nothing here does I/O.
//
//   jt808cluster/<name>/instance/<instance>  retained, QoS 1: {"instance","since"} while the
//                                            instance is connected; empty once it is gone
//                                            (its MQTT will, or its clean stop)
//   jt808cluster/<name>/holder/<vehicle>     retained, QoS 1: {"instance","session","at"} of
//                                            the last authentication; empty once released
//   jt808cluster/<name>/command/<instance>   QoS 1: a command for a vehicle that instance holds
//   jt808cluster/<name>/reply/<instance>     QoS 1: the answers to that instance's commands,
//                                            and its own synchronisation marks

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include <nlohmann/json.hpp>

namespace cluster {

inline constexpr std::string_view kTopicRoot = "jt808cluster";

// A name, instance or vehicle id made safe as one topic level: '%', '/', '+',
// '#' and NUL are written as %XX, so that no id can reach another level or
// act as a wildcard.
std::string EscapeSegment(std::string_view text);
// The inverse of EscapeSegment; a malformed escape is kept as it stands.
std::string UnescapeSegment(std::string_view segment);

std::vector<std::string> InstanceTopic(const std::string& group, const std::string& instance);
std::vector<std::string> HolderTopic(const std::string& group, const std::string& vehicle);
std::vector<std::string> CommandTopic(const std::string& group, const std::string& instance);
std::vector<std::string> ReplyTopic(const std::string& group, const std::string& instance);

// Who holds a vehicle: the instance, the session on it, when it was claimed.
struct Holder {
  std::string Instance;
  std::string Session;
  std::int64_t At = 0;  // Unix milliseconds, for people reading the broker; never compared
  bool operator==(const Holder&) const = default;
};

// A platform command sent to the instance that holds the vehicle.
struct CommandRequest {
  std::string Id;      // correlation id, unique per origin
  std::string Origin;  // the instance that waits for the answer
  std::string Table;
  std::string Device;
  std::string SerialNo;
  std::string Body;              // the command as the platform sent it (JSON text)
  std::int64_t DeadlineMs = 0;   // Unix milliseconds by which the origin answers the platform
};

// The holder's answer: the result, or the error text, as the local path gives them.
struct CommandReply {
  std::string Id;
  bool Ok = false;
  nlohmann::json Result;
  std::string Error;
};

std::string EncodeInstance(const std::string& instance, std::int64_t sinceMs);
std::string EncodeHolder(const Holder& holder);
std::string EncodeRequest(const CommandRequest& request);
std::string EncodeReply(const CommandReply& reply);
std::string EncodeSync(const std::string& nonce);

// The instance named by a liveness payload; empty for an empty (deleted) one.
common::Result<std::string> DecodeInstance(std::string_view payload);
// A holder payload; nullopt for an empty (withdrawn) one.
common::Result<std::optional<Holder>> DecodeHolder(std::string_view payload);
common::Result<CommandRequest> DecodeRequest(std::string_view payload);
// What arrives on an instance's reply topic: an answer or a synchronisation mark.
struct ReplyMessage {
  std::optional<CommandReply> Reply;
  std::optional<std::string> SyncNonce;
};
common::Result<ReplyMessage> DecodeReplyMessage(std::string_view payload);

std::int64_t UnixMillis();

}  // namespace cluster
