/*
 * Builds the Config from command-line flags, environment variables, a YAML file and built-in
 * defaults, in that order of precedence. ParseCommandLine yields the flags and the directory to
 * search, ReadConfigFile flattens the file there into lower-case dotted keys, and DecodeConfig
 * walks the table in Keys(), picks one source for each key and converts it into its field. Checks
 * across several fields run last, on the finished values. LoadConfig reports failures to its
 * caller, while LoadProcessConfig prints them, ends the process, and on success stores the result
 * in Cfg().
 */
#include "runtime/config_loader.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <type_traits>

#include "logging/logger.h"
#include "runtime/duration.h"

namespace runtime {
namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF, which a plain char above 127 may become.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Returns a view into the caller's text, so the result must not outlive that text.
std::string_view Trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The declared flags: name, default, help text. Listed in the usage in this order.
struct FlagSpec {
  // Matched exactly, case included. DecodeConfig later joins it to a key of the table by its
  // lower-case form.
  std::string_view name;
  // Shown by Usage only. Changing it here does not change the value a setting gets.
  std::string_view default_value;
  std::string_view help;
};
// All but "config" are also keys in Keys(); "config" only selects the directory and is read by
// CommandLine::ConfigDir.
constexpr FlagSpec kFlags[] = {
    {"config", kDefaultConfigDir, "配置文件"},
    {"groupId", "", "组id"},
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
};

// The pointer refers to the static table and stays valid for the whole run; null means the name is
// not declared.
const FlagSpec* FindFlag(std::string_view name) {
  for (const FlagSpec& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Extensions tried, in this order, before "config" without extension. The
// content is read as YAML whatever the extension says.
constexpr std::string_view kExtensions[] = {"yaml", "yml",        "json",  "toml", "hcl", "tfvars",
                                            "ini",  "properties", "props", "prop", "env", "dotenv"};

// ---- conversion of one value into a field ----

std::string_view KindName(FileValue::Kind k) {
  switch (k) {
    case FileValue::Kind::kList:
      return "a list";
    case FileValue::Kind::kMap:
      return "a map";
    default:
      return "nothing";
  }
}

// For non-scalar values only: KindName has no word for a scalar and would call it "nothing".
common::Status NotScalar(const FileValue& v, std::string_view what) {
  return common::Fail(common::Errorf("expected {}, got {}", what, KindName(v.kind)));
}

// The text is taken as it is, without trimming, unlike the boolean, integer and duration
// conversions.
common::Status Convert(const FileValue& v, std::string& out) {
  if (v.kind != FileValue::Kind::kScalar) return NotScalar(v, "a text");
  out = v.text;
  return common::Ok();
}

// Case and surrounding blanks are ignored, so " Yes " is true. Empty text is false, and a number
// other than 0 or 1, such as "2", is an error that leaves out unchanged.
common::Status Convert(const FileValue& v, bool& out) {
  if (v.kind != FileValue::Kind::kScalar) return NotScalar(v, "a boolean");
  const std::string t = Lower(Trim(v.text));
  if (t.empty() || t == "0" || t == "f" || t == "false" || t == "n" || t == "no" || t == "off") {
    out = false;
  } else if (t == "1" || t == "t" || t == "true" || t == "y" || t == "yes" || t == "on") {
    out = true;
  } else {
    return common::Fail(common::Errorf("cannot parse \"{}\" as a boolean", v.text));
  }
  return common::Ok();
}

// Parses sign and magnitude separately, with the magnitude in 64 unsigned bits, then checks it
// against the range of T. Decimal and 0x forms are accepted: "-0x10" gives -16, and "010" is
// decimal 10, not octal. On failure out keeps its old value.
template <std::integral T>
requires(!std::is_same_v<T, bool>) common::Status Convert(const FileValue& v, T& out) {
  if (v.kind != FileValue::Kind::kScalar) return NotScalar(v, "an integer");
  std::string_view t = Trim(v.text);
  if (t.empty()) {  // an empty text is the zero value, as for texts
    out = 0;
    return common::Ok();
  }
  // The sign is taken off by hand because std::from_chars rejects a plus sign, and a minus sign
  // too when the target is unsigned.
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails below at the
  // "x".
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  const auto bad = [&] { return common::Fail(common::Errorf("cannot parse \"{}\" as an integer", v.text)); };
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  // Refuses a lone sign, a second sign as in "+-5", trailing characters as in "12ab", and a
  // magnitude too large even for 64 bits.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return bad();
  if (negative) {
    if constexpr (std::is_unsigned_v<T>) {
      // "-0" is still accepted for an unsigned field.
      if (magnitude != 0) return common::Fail(common::Errorf("\"{}\" is negative", v.text));
      out = 0;
    } else {
      // A signed type reaches one further below zero than above: for 16 bits the limit is 32767 +
      // 1 = 32768.
      const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (magnitude > limit) return common::Fail(common::Errorf("\"{}\" is out of range", v.text));
      // Negating magnitude - 1 and then subtracting 1 avoids overflow at the lowest value: 32768
      // becomes -32767 - 1 = -32768. For magnitude 0 the subtraction wraps, the cast gives -1, and
      // the result is 1 - 1 = 0.
      out = static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    }
  } else {
    // Refuses rather than truncates: "70000" for a 16-bit unsigned field exceeds 65535.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return common::Fail(common::Errorf("\"{}\" is out of range", v.text));
    }
    out = static_cast<T>(magnitude);
  }
  return common::Ok();
}

common::Status Convert(const FileValue& v, std::chrono::milliseconds& out) {
  if (v.kind != FileValue::Kind::kScalar) return NotScalar(v, "a duration");
  // The accepted syntax is that of ParseDuration, whose error is passed on; DecodeConfig puts the
  // key name in front of it.
  auto d = ParseDuration(Trim(v.text));
  if (!d) return common::Fail(d.error());
  out = *d;
  return common::Ok();
}

common::Status Convert(const FileValue& v, std::vector<std::string>& out) {
  if (v.kind == FileValue::Kind::kList) {
    // Flatten sets nested when an item is itself a list or a map. Without this test such items
    // would be missing from the result with no message.
    if (v.nested) return common::Fail(common::Error("expected a list of texts, got a list of records"));
    out = v.items;
    return common::Ok();
  }
  if (v.kind != FileValue::Kind::kScalar) return NotScalar(v, "a list of texts");
  // A text (from the environment or a flag) is a comma-separated list.
  out.clear();
  // Blank items are dropped and the others trimmed: "a, b,,c" gives a, b and c. Empty text gives
  // an empty list, replacing any default.
  std::string_view rest = v.text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = Trim(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    // Needed to end the loop: npos + 1 wraps to 0, so nothing would be removed and the last item
    // would be added forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return common::Ok();
}

template <typename T>
common::Status Convert(const FileValue& v, std::optional<T>& out) {
  // Converts into a temporary so that a failure leaves the optional as it was. On success it is
  // set even when the text was empty, which lets a caller tell "given as zero" from "not given".
  T value{};
  auto st = Convert(v, value);
  if (!st) return st;
  out = std::move(value);
  return common::Ok();
}

// ---- how a field's kind and built-in value are documented ----

std::string_view TypeName(const std::string&) { return "string"; }
std::string_view TypeName(const bool&) { return "boolean"; }
std::string_view TypeName(const std::chrono::milliseconds&) { return "duration"; }
std::string_view TypeName(const std::vector<std::string>&) { return "list of strings"; }
template <std::integral T>
requires(!std::is_same_v<T, bool>) std::string_view TypeName(const T&) {
  return std::is_unsigned_v<T> ? "unsigned integer" : "integer";
}
template <typename T>
std::string_view TypeName(const std::optional<T>&) {
  // An optional is documented as the type it holds, so a default-made T is passed to pick that
  // overload.
  return TypeName(T{});
}

std::string ValueText(const std::string& v) { return v; }
std::string ValueText(bool v) { return v ? "true" : "false"; }
std::string ValueText(std::chrono::milliseconds v) { return FormatDuration(v); }
// Joined with commas, the form that Convert splits again, so a documented default can be given
// back as text.
std::string ValueText(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }
template <std::integral T>
requires(!std::is_same_v<T, bool>) std::string ValueText(T v) { return std::to_string(v); }
template <typename T>
std::string ValueText(const std::optional<T>& v) {
  // An unset optional is documented as empty text.
  return v ? ValueText(*v) : std::string();
}

// ---- the key table ----

struct Key {
  // Kept as a view, so it must refer to storage that lives as long as the table, such as the
  // string literals in Keys().
  std::string_view name;  // as documented; matched in lower case
  // Also steers DecodeConfig: with true, the environment is consulted even if the file does not
  // mention the key.
  bool has_default;       // a built-in default is registered for it
  // Converts a raw value and stores it in the field of the given Config.
  std::function<common::Status(Config&, const FileValue&)> set;
  // Produces the documentation entry from a freshly built Config.
  std::function<KeyInfo()> describe;
};

// Turns one accessor into both directions of a key. Since get returns a reference to the field,
// set can write through it, and the field's type selects the matching Convert, TypeName and
// ValueText at compile time.
template <typename Get>
Key Bind(std::string_view name, bool has_default, Get get) {
  return Key{name, has_default, [get](Config& c, const FileValue& v) { return Convert(v, get(c)); },
             [name, has_default, get] {
               // The documented default is read from a default-built Config, so it follows the
               // field's initializer without a second list to maintain.
               Config defaults;
               const auto& field = get(defaults);
               return KeyInfo{name, TypeName(field), has_default, ValueText(field)};
             }};
}

// Settings of the outgoing links that cannot work together, refused at load
// with the key that is wrong rather than found out at the first connect.
common::Status CheckTLS(std::string_view prefix, const common::TLSConfig& tls) {
  // True when exactly one of the two is set. Both empty passes, as no client certificate is in
  // use; the test does not depend on Enable.
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return common::Fail(common::Errorf("{}.tls: certFile and keyFile go together (a client certificate needs its key)",
                                       prefix));
  }
  return {};
}

// Runs on the finished Config and reports the first problem found. The checks do not depend on
// mq.type, so a bad Kafka setting stops loading even when another connector is chosen, and the
// default values must pass them too.
common::Status CheckLinks(const Config& cfg) {
  // MQTT 3.1 and 3.1.1 forbid a password without a user name; brokers close
  // such a connection with an unclear reason.
  if (cfg.MQ.MQTT.Username.empty() && !cfg.MQ.MQTT.Password.empty()) {
    return common::Fail(common::Error("mq.mqtt.password: a password needs a user name (mq.mqtt.username)"));
  }
  if (auto st = CheckTLS("driverGrpc", cfg.DriverGrpc.TLS); !st) return st;
  if (auto st = CheckTLS("mq.mqtt", cfg.MQ.MQTT.TLS); !st) return st;
  if (auto st = CheckTLS("mq.rabbit", cfg.MQ.Rabbit.TLS); !st) return st;
  if (auto st = CheckTLS("mq.kafka", cfg.MQ.Kafka.TLS); !st) return st;
  const mq::KafkaConfig& k = cfg.MQ.Kafka;
  // The protocol is compared without regard to case, but the message quotes the spelling that was
  // given.
  const std::string protocol = Lower(k.SecurityProtocol);
  if (protocol != "plaintext" && protocol != "ssl" && protocol != "sasl_plaintext" && protocol != "sasl_ssl") {
    return common::Fail(common::Errorf(
        "mq.kafka.securityProtocol: \"{}\" is not plaintext, ssl, sasl_plaintext or sasl_ssl", k.SecurityProtocol));
  }
  // The SASL settings matter only to the two sasl protocols; with plaintext or ssl they are left
  // unchecked.
  if (protocol.starts_with("sasl")) {
    const std::string& m = k.SASL.Mechanism;
    // Unlike the protocol, the mechanism must match in case: "plain" is refused.
    if (m != "PLAIN" && m != "SCRAM-SHA-256" && m != "SCRAM-SHA-512") {
      return common::Fail(
          common::Errorf("mq.kafka.sasl.mechanism: \"{}\" is not PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512", m));
    }
    if (k.SASL.Username.empty()) {
      return common::Fail(
          common::Errorf("mq.kafka.sasl.username: the {} protocol needs a user name", k.SecurityProtocol));
    }
  }
  return {};
}

// A group of instances lives on the MQTT broker: its claims are retained
// messages and an instance's end is its connection's will, which the other
// connectors do not offer.
common::Status CheckCluster(const Config& cfg) {
  // An empty name means the instance runs alone, so the other cluster settings are not checked.
  if (cfg.Cluster.Name.empty()) return {};
  if (Lower(cfg.MQ.Type) != "mqtt") {
    return common::Fail(common::Errorf(
        "cluster.name: a group of instances needs mq.type mqtt (retained messages and a will on the "
        "connection), not \"{}\"",
        cfg.MQ.Type));
  }
  if (cfg.Cluster.Secret.empty()) {
    return common::Fail(common::Error(
        "cluster.secret: a group of instances needs a shared secret (the same on every instance) to sign its "
        "messages"));
  }
  // Zero is allowed for both durations.
  if (cfg.Cluster.ClaimWait.count() < 0 || cfg.Cluster.OfflineGrace.count() < 0) {
    return common::Fail(common::Error("cluster.claimWait and cluster.offlineGrace must not be negative"));
  }
  return {};
}

// The single list of settings: decoding and KnownKeys both walk it, in this order, so the first
// bad key in the table is the one reported. It is built once, on the first call. A new setting
// needs one row here, with a name that stays unique in lower case. The accessors spell out "->
// auto&" because plain deduction would return a copy, which Convert could not write back to the
// field.
const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      Bind(
          "serviceId", false, [](Config & c) -> auto& { return c.ServiceID; }),
      Bind(
          "groupId", false, [](Config & c) -> auto& { return c.GroupID; }),
      Bind(
          "project", false, [](Config & c) -> auto& { return c.Project; }),
      Bind(
          "driver.id", false, [](Config & c) -> auto& { return c.Driver.ID; }),
      Bind(
          "driver.name", false, [](Config & c) -> auto& { return c.Driver.Name; }),
      Bind(
          "driver.timeout", true, [](Config & c) -> auto& { return c.Driver.Timeout; }),
      Bind(
          "driverGrpc.host", true, [](Config & c) -> auto& { return c.DriverGrpc.Host; }),
      Bind(
          "driverGrpc.port", true, [](Config & c) -> auto& { return c.DriverGrpc.Port; }),
      Bind(
          "driverGrpc.health.requestTime", true,
          [](Config & c) -> auto& { return c.DriverGrpc.Health.RequestTime; }),
      Bind(
          "driverGrpc.health.retry", true, [](Config & c) -> auto& { return c.DriverGrpc.Health.Retry; }),
      Bind(
          "driverGrpc.waitTime", true, [](Config & c) -> auto& { return c.DriverGrpc.WaitTime; }),
      Bind(
          "driverGrpc.timeout", true, [](Config & c) -> auto& { return c.DriverGrpc.Timeout; }),
      Bind(
          "driverGrpc.limit", true, [](Config & c) -> auto& { return c.DriverGrpc.Limit; }),
      Bind(
          "driverGrpc.updates.http2", true, [](Config & c) -> auto& { return c.DriverGrpc.Updates.Http2; }),
      Bind(
          "driverGrpc.updates.pingInterval", true,
          [](Config & c) -> auto& { return c.DriverGrpc.Updates.PingInterval; }),
      Bind(
          "driverGrpc.updates.pingTimeout", true,
          [](Config & c) -> auto& { return c.DriverGrpc.Updates.PingTimeout; }),
      Bind(
          "driverGrpc.tls.enable", true, [](Config & c) -> auto& { return c.DriverGrpc.TLS.Enable; }),
      Bind(
          "driverGrpc.tls.caFile", true, [](Config & c) -> auto& { return c.DriverGrpc.TLS.CAFile; }),
      Bind(
          "driverGrpc.tls.certFile", true, [](Config & c) -> auto& { return c.DriverGrpc.TLS.CertFile; }),
      Bind(
          "driverGrpc.tls.keyFile", true, [](Config & c) -> auto& { return c.DriverGrpc.TLS.KeyFile; }),
      Bind(
          "driverGrpc.tls.serverName", true, [](Config & c) -> auto& { return c.DriverGrpc.TLS.ServerName; }),
      Bind(
          "driverGrpc.tls.insecureSkipVerify", true, [](Config & c) -> auto& { return c.DriverGrpc.TLS.InsecureSkipVerify; }),
      Bind(
          "log.level", true, [](Config & c) -> auto& { return c.Log.Level; }),
      Bind(
          "log.format", true, [](Config & c) -> auto& { return c.Log.Format; }),
      Bind(
          "log.output", true, [](Config & c) -> auto& { return c.Log.Output; }),
      Bind(
          "log.outputFile", false, [](Config & c) -> auto& { return c.Log.OutputFile; }),
      Bind(
          "log.maxAge", false, [](Config & c) -> auto& { return c.Log.MaxAge; }),
      Bind(
          "log.rotationTime", false, [](Config & c) -> auto& { return c.Log.RotationTime; }),
      Bind(
          "log.rotationSize", false, [](Config & c) -> auto& { return c.Log.RotationSize; }),
      Bind(
          "log.rotationCount", false, [](Config & c) -> auto& { return c.Log.RotationCount; }),
      Bind(
          "mq.type", true, [](Config & c) -> auto& { return c.MQ.Type; }),
      Bind(
          "mq.timeout", true, [](Config & c) -> auto& { return c.MQ.Timeout; }),
      Bind(
          "mq.mqtt.host", true, [](Config & c) -> auto& { return c.MQ.MQTT.Host; }),
      Bind(
          "mq.mqtt.port", true, [](Config & c) -> auto& { return c.MQ.MQTT.Port; }),
      Bind(
          "mq.mqtt.username", true, [](Config & c) -> auto& { return c.MQ.MQTT.Username; }),
      Bind(
          "mq.mqtt.password", false, [](Config & c) -> auto& { return c.MQ.MQTT.Password; }),
      Bind(
          "mq.mqtt.keepAlive", true, [](Config & c) -> auto& { return c.MQ.MQTT.KeepAlive; }),
      Bind(
          "mq.mqtt.connectTimeout", true, [](Config & c) -> auto& { return c.MQ.MQTT.ConnectTimeout; }),
      Bind(
          "mq.mqtt.protocolVersion", true, [](Config & c) -> auto& { return c.MQ.MQTT.ProtocolVersion; }),
      Bind(
          "mq.mqtt.qos", true, [](Config & c) -> auto& { return c.MQ.MQTT.Qos; }),
      Bind(
          "mq.mqtt.gatherWindow", true, [](Config & c) -> auto& { return c.MQ.MQTT.GatherWindow; }),
      Bind(
          "mq.mqtt.tls.enable", true, [](Config & c) -> auto& { return c.MQ.MQTT.TLS.Enable; }),
      Bind(
          "mq.mqtt.tls.caFile", true, [](Config & c) -> auto& { return c.MQ.MQTT.TLS.CAFile; }),
      Bind(
          "mq.mqtt.tls.certFile", true, [](Config & c) -> auto& { return c.MQ.MQTT.TLS.CertFile; }),
      Bind(
          "mq.mqtt.tls.keyFile", true, [](Config & c) -> auto& { return c.MQ.MQTT.TLS.KeyFile; }),
      Bind(
          "mq.mqtt.tls.serverName", true, [](Config & c) -> auto& { return c.MQ.MQTT.TLS.ServerName; }),
      Bind(
          "mq.mqtt.tls.insecureSkipVerify", true, [](Config & c) -> auto& { return c.MQ.MQTT.TLS.InsecureSkipVerify; }),
      Bind(
          "mq.rabbit.host", true, [](Config & c) -> auto& { return c.MQ.Rabbit.Host; }),
      Bind(
          "mq.rabbit.port", true, [](Config & c) -> auto& { return c.MQ.Rabbit.Port; }),
      Bind(
          "mq.rabbit.username", true, [](Config & c) -> auto& { return c.MQ.Rabbit.Username; }),
      Bind(
          "mq.rabbit.password", false, [](Config & c) -> auto& { return c.MQ.Rabbit.Password; }),
      Bind(
          "mq.rabbit.vHost", false, [](Config & c) -> auto& { return c.MQ.Rabbit.VHost; }),
      Bind(
          "mq.rabbit.exchange", false, [](Config & c) -> auto& { return c.MQ.Rabbit.Exchange; }),
      Bind(
          "mq.rabbit.queue", false, [](Config & c) -> auto& { return c.MQ.Rabbit.Queue; }),
      Bind(
          "mq.rabbit.confirm", true, [](Config & c) -> auto& { return c.MQ.Rabbit.Confirm; }),
      Bind(
          "mq.rabbit.tls.enable", true, [](Config & c) -> auto& { return c.MQ.Rabbit.TLS.Enable; }),
      Bind(
          "mq.rabbit.tls.caFile", true, [](Config & c) -> auto& { return c.MQ.Rabbit.TLS.CAFile; }),
      Bind(
          "mq.rabbit.tls.certFile", true, [](Config & c) -> auto& { return c.MQ.Rabbit.TLS.CertFile; }),
      Bind(
          "mq.rabbit.tls.keyFile", true, [](Config & c) -> auto& { return c.MQ.Rabbit.TLS.KeyFile; }),
      Bind(
          "mq.rabbit.tls.serverName", true, [](Config & c) -> auto& { return c.MQ.Rabbit.TLS.ServerName; }),
      Bind(
          "mq.rabbit.tls.insecureSkipVerify", true, [](Config & c) -> auto& { return c.MQ.Rabbit.TLS.InsecureSkipVerify; }),
      Bind(
          "mq.kafka.brokers", true, [](Config & c) -> auto& { return c.MQ.Kafka.Brokers; }),
      Bind(
          "mq.kafka.version", false, [](Config & c) -> auto& { return c.MQ.Kafka.Version; }),
      Bind(
          "mq.kafka.groupID", false, [](Config & c) -> auto& { return c.MQ.Kafka.GroupID; }),
      Bind(
          "mq.kafka.clientID", false, [](Config & c) -> auto& { return c.MQ.Kafka.ClientID; }),
      Bind(
          "mq.kafka.maxOpenRequests", false, [](Config & c) -> auto& { return c.MQ.Kafka.MaxOpenRequests; }),
      Bind(
          "mq.kafka.balancer", false, [](Config & c) -> auto& { return c.MQ.Kafka.Balancer; }),
      Bind(
          "mq.kafka.partition", false, [](Config & c) -> auto& { return c.MQ.Kafka.Partition; }),
      Bind(
          "mq.kafka.autoCommit", false, [](Config & c) -> auto& { return c.MQ.Kafka.AutoCommit; }),
      Bind(
          "mq.kafka.acks", true, [](Config & c) -> auto& { return c.MQ.Kafka.Acks; }),
      Bind(
          "mq.kafka.securityProtocol", true, [](Config & c) -> auto& { return c.MQ.Kafka.SecurityProtocol; }),
      Bind(
          "mq.kafka.sasl.mechanism", true, [](Config & c) -> auto& { return c.MQ.Kafka.SASL.Mechanism; }),
      Bind(
          "mq.kafka.sasl.username", true, [](Config & c) -> auto& { return c.MQ.Kafka.SASL.Username; }),
      Bind(
          "mq.kafka.sasl.password", false, [](Config & c) -> auto& { return c.MQ.Kafka.SASL.Password; }),
      Bind(
          "mq.kafka.tls.caFile", true, [](Config & c) -> auto& { return c.MQ.Kafka.TLS.CAFile; }),
      Bind(
          "mq.kafka.tls.certFile", true, [](Config & c) -> auto& { return c.MQ.Kafka.TLS.CertFile; }),
      Bind(
          "mq.kafka.tls.keyFile", true, [](Config & c) -> auto& { return c.MQ.Kafka.TLS.KeyFile; }),
      Bind(
          "mq.kafka.tls.insecureSkipVerify", true, [](Config & c) -> auto& { return c.MQ.Kafka.TLS.InsecureSkipVerify; }),
      Bind(
          "pprof.enable", true, [](Config & c) -> auto& { return c.Pprof.Enable; }),
      Bind(
          "pprof.host", false, [](Config & c) -> auto& { return c.Pprof.Host; }),
      Bind(
          "pprof.port", false, [](Config & c) -> auto& { return c.Pprof.Port; }),
      Bind(
          "server.host", true, [](Config & c) -> auto& { return c.Server.Host; }),
      Bind(
          "server.port", true, [](Config & c) -> auto& { return c.Server.Port; }),
      Bind(
          "server.idleTimeout", true, [](Config & c) -> auto& { return c.Server.IdleTimeout; }),
      Bind(
          "server.maxConnections", true, [](Config & c) -> auto& { return c.Server.MaxConnections; }),
      Bind(
          "server.ioThreads", true, [](Config & c) -> auto& { return c.Server.IoThreads; }),
      Bind(
          "server.authTimeout", true, [](Config & c) -> auto& { return c.Server.AuthTimeout; }),
      Bind(
          "server.writeTimeout", true, [](Config & c) -> auto& { return c.Server.WriteTimeout; }),
      Bind(
          "attachments.dir", true, [](Config & c) -> auto& { return c.Attachments.Dir; }),
      Bind(
          "attachments.idleTimeout", true, [](Config & c) -> auto& { return c.Attachments.IdleTimeout; }),
      Bind(
          "attachments.maxFileSize", true, [](Config & c) -> auto& { return c.Attachments.MaxFileSize; }),
      Bind(
          "attachments.maxPendingBytes", true,
          [](Config & c) -> auto& { return c.Attachments.MaxPendingBytes; }),
      Bind(
          "cluster.name", true, [](Config & c) -> auto& { return c.Cluster.Name; }),
      Bind(
          "cluster.instance", true, [](Config & c) -> auto& { return c.Cluster.Instance; }),
      Bind(
          "cluster.secret", true, [](Config & c) -> auto& { return c.Cluster.Secret; }),
      Bind(
          "cluster.claimWait", true, [](Config & c) -> auto& { return c.Cluster.ClaimWait; }),
      Bind(
          "cluster.offlineGrace", true, [](Config & c) -> auto& { return c.Cluster.OfflineGrace; }),
  };
  return keys;
}

// ---- the YAML file ----

void Flatten(const YAML::Node& map, const std::string& prefix, std::map<std::string, FileValue>& out) {
  // Stores an entry for each scalar key and then descends into maps: "Server: {Port: 9000}" gives
  // "server" as a map and "server.port" as the scalar "9000". Keeping the map entry lets Convert
  // report "got a map" where a plain value was expected.
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;  // complex keys name no setting
    // Lower-casing makes the file's keys case-insensitive, since DecodeConfig looks them up in
    // lower case.
    const std::string key =
        prefix.empty() ? Lower(entry.first.Scalar()) : prefix + "." + Lower(entry.first.Scalar());
    const YAML::Node& node = entry.second;
    FileValue v;
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        v.kind = FileValue::Kind::kScalar;
        v.text = node.Scalar();
        break;
      case YAML::NodeType::Sequence:
        v.kind = FileValue::Kind::kList;
        // Null items are skipped. A list or map item is not stored but marks the whole value as
        // nested, which the list conversion refuses.
        for (const auto& item : node) {
          if (item.IsScalar()) {
            v.items.push_back(item.Scalar());
          } else if (!item.IsNull()) {
            v.nested = true;
          }
        }
        break;
      case YAML::NodeType::Map:
        v.kind = FileValue::Kind::kMap;
        break;
      default:
        // A key written without a value. DecodeConfig treats it as not given, so the default
        // stays.
        v.kind = FileValue::Kind::kNull;
        break;
    }
    // Keys that differ only in case meet here, and the later one replaces the earlier.
    out[key] = std::move(v);
    if (node.IsMap()) Flatten(node, key, out);
  }
}

bool IsRegularFile(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload does not throw: a missing or unreachable path simply counts as no
  // file.
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// An empty value given with --config= is returned as it is and makes the search relative to the
// working directory.
std::string CommandLine::ConfigDir() const {
  auto it = given.find("config");
  return it == given.end() ? std::string(kDefaultConfigDir) : it->second;
}

// Scans left to right and stops at the first error. Flags may follow plain arguments, which are
// skipped. Only names are checked here; values stay text until DecodeConfig converts them.
common::Result<CommandLine> ParseCommandLine(std::span<const std::string> args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;                         // everything after it is an argument, not a flag
    if (arg.size() < 2 || arg[0] != '-') continue;  // arguments are not used
    std::string_view body(arg);
    // One dash and two dashes mean the same, so "-project" and "--project" leave the same body.
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    // Catches "---x" and "--=v".
    if (name.empty() || name[0] == '-') return common::Fail(common::Errorf("bad flag syntax: {}", arg));
    // Returns at once, so a mistake after the help flag is not reported, while one before it is.
    if (name == "h" || name == "help") {
      cl.help = true;
      return cl;
    }
    // Rebuilds the flag with the dashes as typed but without its value: "--foo=1" is shown as
    // "--foo".
    const std::string shown = arg.substr(0, arg.size() - body.size()) + std::string(name);
    const FlagSpec* flag = FindFlag(name);
    if (flag == nullptr) return common::Fail(common::Errorf("unknown flag: {}", shown));
    std::string value;
    if (eq != std::string_view::npos) {
      // Only the first "=" separates, so "--project=a=b" gives "a=b".
      value = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "--project --help" sets project to
      // "--help" and does not ask for help.
      value = args[++i];
    } else {
      return common::Fail(common::Errorf("flag needs an argument: {}", shown));
    }
    // A repeated flag overwrites its earlier value.
    cl.given[std::string(flag->name)] = std::move(value);
  }
  return cl;
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  // The width is that of the longest "name string" pair, so the help texts line up: "serviceId
  // string" needs 9 + 7 = 16 columns, and "project string", with 14, is padded by two.
  std::size_t width = 0;
  for (const FlagSpec& f : kFlags)
    width = std::max(width, f.name.size() + std::string_view(" string").size());
  for (const FlagSpec& f : kFlags) {
    out += fmt::format("      --{:<{}}   {}", fmt::format("{} string", f.name), width, f.help);
    if (!f.default_value.empty()) out += fmt::format(" (default \"{}\")", f.default_value);
    out += "\n";
  }
  out += "Flags may also be written with one dash (-project p1) and as name=value (--project=p1).\n";
  return out;
}

// Takes a directory, not a file path. The first candidate that exists is read alone; others beside
// it are neither merged nor reported.
common::Result<ConfigFile> ReadConfigFile(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path base(dir);
  fs::path found;
  for (std::string_view ext : kExtensions) {
    fs::path candidate = base / fmt::format("config.{}", ext);
    if (IsRegularFile(candidate)) {
      found = std::move(candidate);
      break;
    }
  }
  if (found.empty() && IsRegularFile(base / "config")) found = base / "config";
  if (found.empty()) {
    // The absolute path makes the message clear when a relative directory was given. If it cannot
    // be computed, the path is shown as given.
    std::error_code ec;
    fs::path shown = fs::absolute(base, ec);
    if (ec) shown = base;
    return common::Fail(common::Errorf("Config File \"config\" Not Found in \"[{}]\"", shown.string()));
  }

  ConfigFile file;
  file.path = found.string();
  std::ifstream in(found, std::ios::binary);
  if (!in) return common::Fail(common::Errorf("open {}: cannot read the file", file.path));
  std::stringstream content;
  content << in.rdbuf();
  // The input stream is tested, not content: copying an empty file sets the fail bit on content,
  // yet an empty file is valid here.
  if (in.bad()) return common::Fail(common::Errorf("read {}: cannot read the file", file.path));

  YAML::Node root;
  try {
    root = YAML::Load(content.str());
  } catch (const YAML::Exception& e) {
    return common::Fail(common::Errorf("While parsing config {}: {}", file.path, e.what()));
  }
  if (root.IsNull()) return file;  // an empty file sets nothing
  // A top-level list or a lone text has no keys to look up.
  if (!root.IsMap()) {
    return common::Fail(
        common::Errorf("While parsing config {}: the document is not a mapping of keys", file.path));
  }
  // Reading nodes can throw as well as parsing, so the walk has its own handler and reports in the
  // same form.
  try {
    Flatten(root, "", file.values);
  } catch (const YAML::Exception& e) {
    return common::Fail(common::Errorf("While parsing config {}: {}", file.path, e.what()));
  }
  return file;
}

// Sources are not merged within a key: the first one that supplies a value wins entirely, lists
// included. A key with no source keeps the default from the Config initializer. Keys in the file
// that the table does not know are ignored without an error.
common::Result<Config> DecodeConfig(const CommandLine& flags, const ConfigFile& file, const EnvLookup& env) {
  std::map<std::string, std::string> given;  // lower-case key -> flag value
  for (const auto& [name, value] : flags.given) given[Lower(name)] = value;
  std::map<std::string, bool> is_flag;
  for (const FlagSpec& f : kFlags) is_flag[Lower(f.name)] = true;

  Config cfg;
  for (const Key& key : Keys()) {
    const std::string lk = Lower(key.name);
    std::optional<FileValue> raw;
    const auto in_file = file.values.find(lk);
    if (auto it = given.find(lk); it != given.end()) {
      // A flag wins even when its value is empty, so "--project=" clears the project.
      raw = FileValue{FileValue::Kind::kScalar, it->second, {}, false};
    } else {
      // The environment counts only for keys that have a default, are flags or appear in the file.
      // For example, "log.maxAge" is registered without a default, so its variable is read only if
      // the file mentions the key.
      const bool known = key.has_default || is_flag.contains(lk) || in_file != file.values.end();
      std::optional<std::string> from_env;
      // The dots are kept in the variable name: "server.port" is looked up as "SERVER.PORT". An
      // empty env function means no environment at all.
      if (known && env) from_env = env(Upper(lk));
      // A variable that is set but empty counts as not given, so it cannot clear a setting as an
      // empty flag can.
      if (from_env && !from_env->empty()) {
        raw = FileValue{FileValue::Kind::kScalar, *from_env, {}, false};
      } else if (in_file != file.values.end() && in_file->second.kind != FileValue::Kind::kNull) {
        raw = in_file->second;
      }
    }
    if (!raw) continue;
    if (auto st = key.set(cfg, *raw); !st) {
      // The key name is put in front because the conversions know only the value, not where it
      // belongs.
      return common::Fail(common::Errorf("{}: {}", key.name, st.error().text()));
    }
  }
  // A port beyond 16 bits would be cut to another one: refused instead.
  if (cfg.Server.Port < 1 || cfg.Server.Port > 65535) {
    return common::Fail(common::Errorf("server.port: {} is not a TCP port (1 to 65535)", cfg.Server.Port));
  }
  // These checks compare several fields, so they must wait until the whole table has been applied.
  if (auto st = CheckLinks(cfg); !st) return common::Fail(st.error());
  if (auto st = CheckCluster(cfg); !st) return common::Fail(st.error());
  return cfg;
}

// Each call describes the keys anew, in table order, and builds one default Config per key.
std::vector<KeyInfo> KnownKeys() {
  std::vector<KeyInfo> out;
  out.reserve(Keys().size());
  for (const Key& key : Keys()) out.push_back(key.describe());
  return out;
}

// Tells whether a name can be given on the command line. The match includes case, and "config"
// counts although it is no key of the table.
bool IsFlag(std::string_view key) { return FindFlag(key) != nullptr; }

// The variant that neither exits nor touches Cfg(): each failure comes back as an error, the help
// flag included. The caller supplies the environment lookup.
common::Result<Config> LoadConfig(std::span<const std::string> args, const EnvLookup& env) {
  auto flags = ParseCommandLine(args);
  if (!flags) return common::Fail(flags.error());
  if (flags->help) return common::Fail(common::Error("help requested"));
  auto file = ReadConfigFile(flags->ConfigDir());
  if (!file) return common::Fail(common::Errorf("读取配置错误, {}", file.error().text()));
  auto cfg = DecodeConfig(*flags, *file, env);
  if (!cfg) return common::Fail(common::Errorf("配置解析错误:  {}", cfg.error().text()));
  return cfg;
}

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because the buffer behind getenv may change when the environment is modified
    // later.
    return std::string(v);
  };
}

// Either fills Cfg() or does not return. Exit status 2 means bad flags, 0 means help was asked
// for, and 1 means the file could not be read or decoded.
void LoadProcessConfig(int argc, char** argv) {
  // A program can be started with an empty argument vector, so both argc and argv[0] are tested
  // before a path is built from them.
  const std::string program =
      argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "jt808-driver";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto flags = ParseCommandLine(args);
  if (!flags) {
    std::fprintf(stderr, "%s\n%s", flags.error().text().c_str(), Usage(program).c_str());
    std::exit(2);
  }
  // Requested help goes to standard output, whereas the usage after a flag error goes to standard
  // error.
  if (flags->help) {
    std::fputs(Usage(program).c_str(), stdout);
    std::exit(0);
  }
  auto file = ReadConfigFile(flags->ConfigDir());
  if (!file) {
    logging::StdLogf("读取配置错误, {}", file.error().text());
    std::exit(1);
  }
  auto cfg = DecodeConfig(*flags, *file, ProcessEnv());
  if (!cfg) {
    logging::StdLogf("配置解析错误:  {}", cfg.error().text());
    std::exit(1);
  }
  // Reached only after all checks have passed, so a partly decoded configuration is never stored.
  Cfg() = std::move(*cfg);
}

}  // namespace runtime
