/*
 * Renders a loaded configuration as text made of nested "{Name:value ...}" records. FormatConfig
 * and FormatDriverGrpc each open a root RecordWriter on a local string and feed it fields in print
 * order; nested records are further writers that append to the same string. Braces are written on
 * construction and destruction, so the block around each writer decides where its record ends.
 * Fields are listed by hand: a new setting shows up only once it is added here. The passwords and
 * the cluster secret are written as kPasswordMask.
 */
#include "runtime/config_format.h"

#include <chrono>
#include <optional>
#include <type_traits>
#include <vector>

#include "runtime/duration.h"

namespace runtime {
namespace {

// Writes "{Name:value Name:value}" one field at a time.
class RecordWriter {
 public:
  // The string is held by reference and must outlive the writer. Nested writers share it, so only
  // the innermost live writer may append.
  explicit RecordWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~RecordWriter() { out_.push_back('}'); }

  // The Value overload is chosen at compile time from the field's type. Texts go out verbatim, so
  // spaces or braces inside a value are not escaped.
  template <typename T>
  void Field(std::string_view name, const T& value) {
    Name(name);
    Value(value);
  }
  // Starts a nested record; the caller fills it through the returned writer.
  RecordWriter Nested(std::string_view name) {
    Name(name);
    // The writer is built directly in the caller's variable, so its brace pair is written once.
    // That variable must go out of scope before the next field is added to this record.
    return RecordWriter(out_);
  }

 private:
  void Name(std::string_view name) {
    // The separator goes before each name but the first, so no space trails: two fields give
    // "{Host:a Port:1}".
    if (!first_) out_.push_back(' ');
    first_ = false;
    out_.append(name);
    out_.push_back(':');
  }
  void Value(const std::string& v) { out_ += v; }
  void Value(std::string_view v) { out_ += v; }
  // Without this overload a string literal would convert to bool, a standard conversion that beats
  // the one to a string class, and print as "true".
  void Value(const char* v) { out_ += v; }
  void Value(bool v) { out_ += v ? "true" : "false"; }
  void Value(std::chrono::milliseconds v) { out_ += FormatDuration(v); }
  void Value(const std::vector<std::string>& v) {
    // Items are parted by spaces without quotes: "a" and "b" give "[a b]", an empty list gives
    // "[]".
    out_.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out_.push_back(' ');
      out_ += v[i];
    }
    out_.push_back(']');
  }
  template <typename T>
  void Value(const std::optional<T>& v) {
    // A held value goes back through the overloads and prints like a plain one, while "<nil>"
    // keeps an unset field apart from a set zero or false.
    if (v) {
      Value(*v);
    } else {
      out_ += "<nil>";
    }
  }
  template <typename T>
  requires std::is_arithmetic_v<T>
  void Value(T v) { out_ += fmt::format("{}", v); }

  std::string& out_;
  bool first_ = true;
};

// Shared by both public functions, so these fields read the same at the root and under
// "DriverGrpc".
void DriverGrpcFields(RecordWriter& d, const DriverGrpcConfig& g) {
  d.Field("Host", g.Host);
  d.Field("Port", g.Port);
  {
    // The block closes Health before WaitTime is written; without it WaitTime would land inside
    // the Health record.
    auto h = d.Nested("Health");
    h.Field("RequestTime", g.Health.RequestTime);
    h.Field("Retry", g.Health.Retry);
  }
  d.Field("WaitTime", g.WaitTime);
  d.Field("Timeout", g.Timeout);
  d.Field("Limit", g.Limit);
}

}  // namespace

std::string FormatDriverGrpc(const DriverGrpcConfig& cfg) {
  std::string out;
  {
    // The block ends before the return, so the final brace is already in out when it is returned.
    RecordWriter w(out);
    DriverGrpcFields(w, cfg);
  }
  return out;
}

std::string FormatConfig(const Config& cfg) {
  std::string out;
  {
    RecordWriter w(out);
    w.Field("ServiceID", cfg.ServiceID);
    w.Field("GroupID", cfg.GroupID);
    w.Field("Project", cfg.Project);
    {
      auto d = w.Nested("Driver");
      d.Field("ID", cfg.Driver.ID);
      d.Field("Name", cfg.Driver.Name);
      d.Field("Timeout", cfg.Driver.Timeout);
    }
    {
      auto d = w.Nested("DriverGrpc");
      DriverGrpcFields(d, cfg.DriverGrpc);
    }
    {
      const logging::Config& l = cfg.Log;
      auto d = w.Nested("Log");
      d.Field("Level", l.Level);
      d.Field("Format", l.Format);
      d.Field("Output", l.Output);
      d.Field("OutputFile", l.OutputFile);
      d.Field("MaxAge", l.MaxAge);
      d.Field("RotationTime", l.RotationTime);
      d.Field("RotationSize", l.RotationSize);
      d.Field("RotationCount", l.RotationCount);
      // Declared after d and therefore destroyed first, which closes Syslog before Log. A further
      // field of d would have to come before this line.
      auto s = d.Nested("Syslog");
      s.Field("ServiceName", l.Syslog.ServiceName);
      s.Field("ProjectId", l.Syslog.ProjectId);
    }
    {
      const mq::Config& m = cfg.MQ;
      auto d = w.Nested("MQ");
      d.Field("Type", m.Type);
      d.Field("Timeout", m.Timeout);
      {
        auto q = d.Nested("MQTT");
        q.Field("Host", m.MQTT.Host);
        q.Field("Port", m.MQTT.Port);
        q.Field("Username", m.MQTT.Username);
        // The mask is written whether or not a password is set, so the output does not tell the
        // two cases apart.
        q.Field("Password", kPasswordMask);
        q.Field("KeepAlive", m.MQTT.KeepAlive);
        q.Field("ConnectTimeout", m.MQTT.ConnectTimeout);
        q.Field("ProtocolVersion", m.MQTT.ProtocolVersion);
        q.Field("Qos", m.MQTT.Qos);
        q.Field("GatherWindow", m.MQTT.GatherWindow);
      }
      {
        auto r = d.Nested("Rabbit");
        r.Field("Host", m.Rabbit.Host);
        r.Field("Port", m.Rabbit.Port);
        r.Field("Username", m.Rabbit.Username);
        r.Field("Password", kPasswordMask);
        r.Field("VHost", m.Rabbit.VHost);
        r.Field("Exchange", m.Rabbit.Exchange);
        r.Field("Queue", m.Rabbit.Queue);
        r.Field("Confirm", m.Rabbit.Confirm);
      }
      {
        auto k = d.Nested("Kafka");
        k.Field("Brokers", m.Kafka.Brokers);
        k.Field("Version", m.Kafka.Version);
        k.Field("GroupID", m.Kafka.GroupID);
        k.Field("ClientID", m.Kafka.ClientID);
        k.Field("MaxOpenRequests", m.Kafka.MaxOpenRequests);
        k.Field("Balancer", m.Kafka.Balancer);
        k.Field("Partition", m.Kafka.Partition);
        k.Field("AutoCommit", m.Kafka.AutoCommit);
        k.Field("Acks", m.Kafka.Acks);
      }
    }
    {
      auto d = w.Nested("Pprof");
      d.Field("Enable", cfg.Pprof.Enable);
      d.Field("Host", cfg.Pprof.Host);
      d.Field("Port", cfg.Pprof.Port);
    }
    {
      auto d = w.Nested("Server");
      d.Field("Host", cfg.Server.Host);
      d.Field("Port", cfg.Server.Port);
      d.Field("IdleTimeout", cfg.Server.IdleTimeout);
      d.Field("MaxConnections", cfg.Server.MaxConnections);
      d.Field("IoThreads", cfg.Server.IoThreads);
      d.Field("AuthTimeout", cfg.Server.AuthTimeout);
      d.Field("WriteTimeout", cfg.Server.WriteTimeout);
    }
    {
      auto d = w.Nested("Attachments");
      d.Field("Dir", cfg.Attachments.Dir);
      d.Field("IdleTimeout", cfg.Attachments.IdleTimeout);
      d.Field("MaxFileSize", cfg.Attachments.MaxFileSize);
      d.Field("MaxPendingBytes", cfg.Attachments.MaxPendingBytes);
    }
    if (!cfg.Cluster.Name.empty()) {
      // Printed only for an instance of a group: a lone one's lines stay as they were.
      auto d = w.Nested("Cluster");
      d.Field("Name", cfg.Cluster.Name);
      d.Field("Instance", cfg.Cluster.Instance);
      d.Field("Secret", kPasswordMask);
      d.Field("ClaimWait", cfg.Cluster.ClaimWait);
      d.Field("OfflineGrace", cfg.Cluster.OfflineGrace);
    }
  }
  return out;
}

}  // namespace runtime
