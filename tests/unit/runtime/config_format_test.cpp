/*
 * Checks the text a Config is printed as, both through fmt::format and through FormatConfig. One
 * test fills in a record and compares the long opening and closing stretches of the output
 * literally, so a renamed, moved or added field there fails it. Another prints the DriverGrpc
 * settings alone and inside a whole Config and expects the same text. The rest is about passwords,
 * which must come out as a fixed mask whether set or empty.
 */
#include "runtime/config_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace runtime {
namespace {

// Counts matches that do not overlap, since the search resumes behind each match. The part must
// not be empty, or the search would find the same position forever.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

TEST(ConfigFormat, PrintsFieldNamesInOrderWithPasswordsMasked) {
  Config cfg;
  cfg.ServiceID = "s1";
  cfg.Driver.ID = "jt";
  cfg.Driver.Name = "jt808";
  cfg.Log.Syslog = {"default-s1-jt", "default"};
  cfg.MQ.MQTT.Password = "mqtt-secret";
  cfg.MQ.Rabbit.Password = "rabbit-secret";
  cfg.MQ.Kafka.Brokers = {"k1:9092", "k2:9092"};
  cfg.Pprof = {true, "::1", "6060"};

  const std::string out = fmt::format("{}", cfg);
  EXPECT_TRUE(out.starts_with(
      "{ServiceID:s1 GroupID: Project:default Driver:{ID:jt Name:jt808 Timeout:0s} "
      "DriverGrpc:{Host:127.0.0.1 Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s "
      "Limit:100} "
      "Log:{Level:4 Format:json Output:stdout OutputFile: MaxAge:0 RotationTime:0 RotationSize:0 "
      "RotationCount:0 "
      "Syslog:{ServiceName:default-s1-jt ProjectId:default}} "
      "MQ:{Type:mqtt Timeout:1m0s MQTT:{Host:127.0.0.1 Port:1883 Username:admin Password:****** KeepAlive:60 "
      "ConnectTimeout:20 ProtocolVersion:4 Qos:0 GatherWindow:10} Rabbit:{Host:127.0.0.1 Port:5672 Username:admin "
      "Password:****** "))
      << out;
  // The text between the Rabbit password and the Pprof section is not compared as a whole; only
  // this Kafka excerpt is.
  EXPECT_NE(out.find("Kafka:{Brokers:[k1:9092 k2:9092] Version: "), std::string::npos) << out;
  EXPECT_TRUE(
      out.ends_with("Pprof:{Enable:true Host:::1 Port:6060} Server:{Host: Port:58081 IdleTimeout:0s MaxConnections:0 IoThreads:0 AuthTimeout:1m0s WriteTimeout:30s} "
                    "Attachments:{Dir:./data/attachments IdleTimeout:1m0s MaxFileSize:67108864 "
                    "MaxPendingBytes:134217728}}"))
      << out;
  // Both passwords set above contain this word, so one search covers both.
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(Count(out, "Password:******"), 2u);
  // Also covers the stretch that the literal comparisons leave out.
  EXPECT_EQ(Count(out, "{"), Count(out, "}"));
}

TEST(ConfigFormat, SessionSettingsAloneReadAsInsideTheWholeRecord) {
  DriverGrpcConfig custom;
  custom.Host = "10.0.0.5";
  custom.Port = 9300;
  custom.Health.RequestTime = std::chrono::milliseconds(1500);
  custom.Health.Retry = 0;
  // 90'000 ms is one minute and 30 seconds, printed as 1m30s; the 1500 ms above become 1.5s.
  custom.WaitTime = std::chrono::milliseconds(90'000);
  custom.Timeout = std::chrono::milliseconds(250);
  custom.Limit = 4;
  struct Case {
    const char* name;
    DriverGrpcConfig cfg;
    const char* want;
  };
  const Case cases[] = {
      {"built-in defaults", DriverGrpcConfig{},
       "{Host:127.0.0.1 Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s Timeout:10m0s Limit:100}"},
      {"every field set", custom,
       "{Host:10.0.0.5 Port:9300 Health:{RequestTime:1.5s Retry:0} WaitTime:1m30s Timeout:250ms Limit:4}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmt::format("{}", c.cfg), c.want);
    Config whole;
    whole.DriverGrpc = c.cfg;
    // Searching with the field name in front ties the match to this section of the record.
    EXPECT_NE(FormatConfig(whole).find(std::string("DriverGrpc:") + c.want), std::string::npos);
  }
}

TEST(ConfigFormat, EmptyPasswordsAreMaskedToo) {
  const std::string out = FormatConfig(Config{});
  EXPECT_EQ(Count(out, "Password:******"), 2u) << out;
  // An unmasked empty password would show as the name followed directly by the separating blank.
  EXPECT_EQ(Count(out, "Password: "), 0u) << out;
}

}  // namespace
}  // namespace runtime
