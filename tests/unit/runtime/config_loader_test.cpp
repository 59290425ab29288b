#include "runtime/config_loader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "runtime/config.h"
#include "runtime/duration.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using test_support::ScratchDir;

// A fresh directory under the system's temporary directory, removed afterwards.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

constexpr const char* kIdentity = "serviceId: s1\ndriver:\n  id: jt\n  name: jt808\n";

common::Result<Config> Load(const ScratchDir& dir, std::vector<std::string> args,
                            std::map<std::string, std::string> env) {
  args.insert(args.begin(), {"--config", dir.path()});
  return LoadConfig(args, EnvOf(std::move(env)));
}

TEST(ConfigLoader, FileWithIdentityOnlyGivesTheBuiltInDefaults) {
  ScratchDir dir;
  dir.Write("config.yaml", kIdentity);
  auto cfg = Load(dir, {}, {});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->ServiceID, "s1");
  EXPECT_EQ(cfg->Driver.ID, "jt");
  EXPECT_EQ(cfg->Driver.Name, "jt808");
  EXPECT_EQ(cfg->Project, "default");
  EXPECT_EQ(cfg->DriverGrpc.Host, "127.0.0.1");
  EXPECT_EQ(cfg->DriverGrpc.Port, 9224);
  EXPECT_EQ(cfg->DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(cfg->DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(cfg->DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(cfg->DriverGrpc.Timeout, 600s);
  EXPECT_EQ(cfg->DriverGrpc.Limit, 100);
  EXPECT_EQ(cfg->MQ.Type, "mqtt");
  EXPECT_EQ(cfg->MQ.Timeout, 60s);
  EXPECT_EQ(cfg->MQ.MQTT.Port, 1883);
  EXPECT_EQ(cfg->MQ.MQTT.Username, "admin");
  EXPECT_EQ(cfg->MQ.MQTT.Password, "");
  EXPECT_EQ(cfg->Log.Level, 4);
  EXPECT_EQ(cfg->Log.Format, "json");
  EXPECT_EQ(cfg->Log.Output, "stdout");
  EXPECT_FALSE(cfg->Pprof.Enable);
  EXPECT_EQ(cfg->Server.Port, 58081);
  EXPECT_EQ(cfg->Server.Host, "");  // every local address
}

// One key's value after loading from the given sources.
struct PrecedenceCase {
  const char* name;
  std::string file;  // appended to the identity keys
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::function<std::string(const Config&)> read;
  std::string want;
  bool with_identity = true;  // false: the file is written as is
};

std::string ProjectOf(const Config& c) { return c.Project; }
std::string ServerHostOf(const Config& c) { return c.Server.Host; }

TEST(ConfigLoader, SourcesTakePrecedenceFlagEnvFileDefault) {
  const std::vector<PrecedenceCase> cases = {
      {"flag beats env and file", "project: p1\n", {"--project", "p2"}, {{"PROJECT", "p3"}}, ProjectOf, "p2"},
      {"env beats file", "project: p1\n", {}, {{"PROJECT", "p3"}}, ProjectOf, "p3"},
      {"file beats flag default", "project: p1\n", {}, {}, ProjectOf, "p1"},
      {"empty env counts as absent", "project: p1\n", {}, {{"PROJECT", ""}}, ProjectOf, "p1"},
      {"flag given empty still wins", "project: p1\n", {"--project="}, {{"PROJECT", "p3"}}, ProjectOf, ""},
      {"flag --name=value", "", {"--project=p2"}, {}, ProjectOf, "p2"},
      {"flag -name value", "", {"-project", "p2"}, {}, ProjectOf, "p2"},
      {"flag -name=value", "", {"-project=p2"}, {}, ProjectOf, "p2"},
      {"last of a repeated flag", "", {"--project", "a", "--project", "b"}, {}, ProjectOf, "b"},
      {"arguments after -- are not flags", "", {"--", "--project", "p9"}, {}, ProjectOf, "default"},
      {"env of a key with a built-in default",
       "",
       {},
       {{"DRIVERGRPC.PORT", "9300"}},
       [](const Config& c) { return std::to_string(c.DriverGrpc.Port); },
       "9300"},
      {"env beats file for a nested key",
       "driverGrpc:\n  health:\n    requestTime: 7s\n",
       {},
       {{"DRIVERGRPC.HEALTH.REQUESTTIME", "3s"}},
       [](const Config& c) { return FormatDuration(c.DriverGrpc.Health.RequestTime); },
       "3s"},
      {"env of a key the file does not name is ignored",
       "driver:\n  id: jt\n",
       {},
       {{"DRIVER.NAME", "other"}},
       [](const Config& c) { return c.Driver.Name; },
       "",
       false},
      {"env of a key named in the file applies",
       "",
       {},
       {{"DRIVER.ID", "jt2"}},
       [](const Config& c) { return c.Driver.ID; },
       "jt2"},
      {"env of a key without default, absent from the file",
       "",
       {},
       {{"MQ.MQTT.PASSWORD", "pw"}},
       [](const Config& c) { return c.MQ.MQTT.Password; },
       ""},
      {"env of a key the file names without value",
       "mq:\n  mqtt:\n    password:\n",
       {},
       {{"MQ.MQTT.PASSWORD", "pw"}},
       [](const Config& c) { return c.MQ.MQTT.Password; },
       "pw"},
      {"env of a flag key", "", {}, {{"GROUPID", "g1"}}, [](const Config& c) { return c.GroupID; }, "g1"},
      {"file keys ignore case",
       "DriverGRPC:\n  PORT: 9400\n",
       {},
       {},
       [](const Config& c) { return std::to_string(c.DriverGrpc.Port); },
       "9400"},
      {"duration text with two units",
       "driverGrpc:\n  waitTime: 1m30s\n",
       {},
       {},
       [](const Config& c) { return std::to_string(c.DriverGrpc.WaitTime.count()); },
       "90000"},
      {"duration in milliseconds",
       "mq:\n  timeout: 250ms\n",
       {},
       {},
       [](const Config& c) { return std::to_string(c.MQ.Timeout.count()); },
       "250"},
      {"YAML number into a text field",
       "pprof:\n  port: 6060\n",
       {},
       {},
       [](const Config& c) { return c.Pprof.Port; },
       "6060"},
      {"env text into a boolean",
       "",
       {},
       {{"PPROF.ENABLE", "true"}},
       [](const Config& c) { return c.Pprof.Enable ? "true" : "false"; },
       "true"},
      {"list from the file",
       "mq:\n  kafka:\n    brokers: [a:9092, b:9092]\n",
       {},
       {},
       [](const Config& c) { return fmt::format("{}", fmt::join(c.MQ.Kafka.Brokers, "|")); },
       "a:9092|b:9092"},
      {"list from a comma-separated env value",
       "",
       {},
       {{"MQ.KAFKA.BROKERS", "a:1, b:2"}},
       [](const Config& c) { return fmt::format("{}", fmt::join(c.MQ.Kafka.Brokers, "|")); },
       "a:1|b:2"},
      {"the highest terminal port",
       "server:\n  port: 65535\n",
       {},
       {},
       [](const Config& c) { return std::to_string(c.Server.Port); },
       "65535"},
      {"terminal address from the file", "server:\n  host: 127.0.0.1\n", {}, {}, ServerHostOf, "127.0.0.1"},
      {"terminal address from the environment without the file naming it",
       "",
       {},
       {{"SERVER.HOST", "::1"}},
       ServerHostOf,
       "::1"},
      {"keys matching no field are ignored",
       "unknown:\n  key: 1\nlog:\n  colour: red\n",
       {},
       {},
       ProjectOf,
       "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.Write("config.yaml", (c.with_identity ? kIdentity : "") + c.file);
    auto cfg = Load(dir, c.args, c.env);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(c.read(*cfg), c.want);
  }
}

TEST(ConfigLoader, BundledConfigurationLoads) {
  std::vector<std::string> args = {"--config", JT808_ETC_DIR};
  auto cfg = LoadConfig(args, EnvOf({}));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_FALSE(cfg->ServiceID.empty());
  EXPECT_FALSE(cfg->Driver.ID.empty());
  EXPECT_FALSE(cfg->Driver.Name.empty());
  EXPECT_EQ(cfg->DriverGrpc.Host, "127.0.0.1");
  EXPECT_EQ(cfg->MQ.MQTT.Host, "127.0.0.1");
  EXPECT_EQ(cfg->MQ.MQTT.Port, 1883);
  EXPECT_EQ(cfg->MQ.MQTT.Password, "");
}

TEST(ConfigLoader, ConfigDirectoryComesOnlyFromTheFlag) {
  ScratchDir flagged, other;
  flagged.Write("config.yaml", std::string(kIdentity) + "project: from-flag-dir\n");
  other.Write("config.yaml", std::string(kIdentity) + "project: from-env-dir\n");
  std::vector<std::string> args = {"--config", flagged.path()};
  auto cfg = LoadConfig(args, EnvOf({{"CONFIG", other.path()}}));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Project, "from-flag-dir");
}

TEST(ConfigLoader, FileIsFoundByBaseNameInAFixedExtensionOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // file name -> project it sets
    std::string want;
  };
  const std::vector<Case> cases = {
      {"yaml before yml", {{"config.yml", "yml"}, {"config.yaml", "yaml"}}, "yaml"},
      {"yml before json", {{"config.json", "json"}, {"config.yml", "yml"}}, "yml"},
      {"json read as YAML", {{"config.json", "json"}}, "json"},
      {"toml name, YAML content", {{"config.toml", "toml"}}, "toml"},
      {"no extension last", {{"config", "bare"}, {"config.ini", "ini"}}, "ini"},
      {"no extension alone", {{"config", "bare"}}, "bare"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [file, project] : c.files) {
      if (file == "config.json") {
        dir.Write(
            file,
            fmt::format(R"({{"serviceId":"s1","driver":{{"id":"jt","name":"n"}},"project":"{}"}})", project));
      } else {
        dir.Write(file, std::string(kIdentity) + "project: " + project + "\n");
      }
    }
    auto cfg = Load(dir, {}, {});
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Project, c.want);
  }
}

TEST(ConfigLoader, FailuresCarryTheLineThatIsPrinted) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file at all
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want_prefix;
    std::string want_part;
    bool without_identity = false;  // the file is written as is
  };
  const std::vector<Case> cases = {
      {"no file, even with every key given",
       std::nullopt,
       {"--serviceId", "s1"},
       {{"DRIVER.ID", "jt"}},
       "读取配置错误, Config File \"config\" Not Found in \"[",
#if defined(_WIN32)
       "\\jt808-test-"},  // the folder as the system writes it
#else
       "/jt808-test-"},
#endif
      {"file not valid YAML",
       "serviceId: [s1\n",
       {},
       {},
       "读取配置错误, While parsing config ",
       "config.yaml"},
      {"file not a mapping", "- a\n- b\n", {}, {}, "读取配置错误, ", "not a mapping", true},
      {"text where an integer is expected",
       "driverGrpc:\n  port: abc\n",
       {},
       {},
       "配置解析错误:  driverGrpc.port: cannot parse \"abc\" as an integer",
       ""},
      {"env text where an integer is expected",
       "",
       {},
       {{"DRIVERGRPC.LIMIT", "4MB"}},
       "配置解析错误:  driverGrpc.limit: cannot parse \"4MB\" as an integer",
       ""},
      {"duration without unit",
       "driverGrpc:\n  waitTime: 5\n",
       {},
       {},
       "配置解析错误:  driverGrpc.waitTime: time: missing unit in duration \"5\"",
       ""},
      {"record where a text is expected",
       "serviceId:\n  a: 1\n",
       {},
       {},
       "配置解析错误:  serviceId: expected a text, got a map",
       ""},
      {"list where a text is expected",
       "project: [a, b]\n",
       {},
       {},
       "配置解析错误:  project: expected a text, got a list",
       ""},
      {"not a boolean",
       "pprof:\n  enable: maybe\n",
       {},
       {},
       "配置解析错误:  pprof.enable: cannot parse \"maybe\" as a boolean",
       ""},
      {"negative unsigned",
       "mq:\n  mqtt:\n    keepAlive: -1\n",
       {},
       {},
       "配置解析错误:  mq.mqtt.keepAlive: \"-1\" is negative",
       ""},
      {"integer out of range",
       "driverGrpc:\n  port: 99999999999\n",
       {},
       {},
       "配置解析错误:  driverGrpc.port: \"99999999999\" is out of range",
       ""},
      {"terminal port beyond 16 bits, from the environment",
       "",
       {},
       {{"SERVER.PORT", "70000"}},
       "配置解析错误:  server.port: 70000 is not a TCP port (1 to 65535)",
       ""},
      {"terminal port 0",
       "server:\n  port: 0\n",
       {},
       {},
       "配置解析错误:  server.port: 0 is not a TCP port",
       ""},
      {"negative terminal port",
       "server:\n  port: -1\n",
       {},
       {},
       "配置解析错误:  server.port: -1 is not",
       ""},
      {"MQTT password without a user name",
       "mq:\n  mqtt:\n    username: \"\"\n    password: \"\"\n",
       {},
       {{"MQ.MQTT.PASSWORD", "s3cret"}},
       "配置解析错误:  mq.mqtt.password: a password needs a user name",
       ""},
      {"client certificate without its key",
       "",
       {},
       {{"MQ.RABBIT.TLS.CERTFILE", "/etc/jt808/client.pem"}},
       "配置解析错误:  mq.rabbit.tls: certFile and keyFile go together",
       ""},
      {"Kafka protocol unknown",
       "mq:\n  kafka:\n    securityProtocol: tls\n",
       {},
       {},
       "配置解析错误:  mq.kafka.securityProtocol: \"tls\" is not plaintext, ssl, sasl_plaintext or sasl_ssl",
       ""},
      {"Kafka SASL without a user",
       "mq:\n  kafka:\n    securityProtocol: SASL_SSL\n",
       {},
       {},
       "配置解析错误:  mq.kafka.sasl.username: the SASL_SSL protocol needs a user name",
       ""},
      {"Kafka SASL mechanism unknown",
       "mq:\n  kafka:\n    securityProtocol: sasl_plaintext\n    sasl:\n      mechanism: GSSAPI\n",
       {},
       {},
       "配置解析错误:  mq.kafka.sasl.mechanism: \"GSSAPI\" is not PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512",
       ""},
      {"unknown flag", "", {"--bogus", "1"}, {}, "unknown flag: --bogus", ""},
      {"unknown single-dash flag", "", {"-bogus=1"}, {}, "unknown flag: -bogus", ""},
      {"flag without its value", "", {"--project"}, {}, "flag needs an argument: --project", ""},
      {"flag names keep their case", "", {"--serviceid", "s1"}, {}, "unknown flag: --serviceid", ""},
      {"bad flag syntax", "", {"---project=p"}, {}, "bad flag syntax: ---project=p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.file) dir.Write("config.yaml", (c.without_identity ? "" : kIdentity) + *c.file);
    auto cfg = Load(dir, c.args, c.env);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().text().starts_with(c.want_prefix)) << cfg.error().text();
    EXPECT_NE(cfg.error().text().find(c.want_part), std::string::npos) << cfg.error().text();
  }
}

TEST(ConfigLoader, HelpIsAskedForInEveryForm) {
  for (const char* flag : {"-h", "--help", "-help", "--h"}) {
    SCOPED_TRACE(flag);
    std::vector<std::string> args = {"--project", "p", flag, "--bogus"};
    auto cl = ParseCommandLine(args);
    ASSERT_TRUE(cl) << cl.error().text();
    EXPECT_TRUE(cl->help);
  }
  const std::string usage = Usage("jt808-driver");
  EXPECT_TRUE(usage.starts_with("Usage of jt808-driver:\n")) << usage;
  for (const char* part :
       {"--config string", "配置文件 (default \"./etc/\")", "--project string",
        "项目id (default \"default\")", "--serviceId string", "服务id", "--groupId string", "组id"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

// Paths as Windows writes them (drive letters, backslashes, either slash)
// reach the settings unchanged, from the file and from the environment.
TEST(ConfigLoader, WindowsPathsAreTakenAsWritten) {
  struct Case {
    const char* what;
    std::string file;
    std::map<std::string, std::string> env;
    const char* log_file;
    const char* attachments;
  } cases[] = {
      {"plain scalars",
       "log:\n  outputFile: C:\\logs\\driver.log\nattachments:\n  dir: D:\\data\\att\n",
       {},
       "C:\\logs\\driver.log",
       "D:\\data\\att"},
      {"single quotes and forward slashes",
       "log:\n  outputFile: 'C:\\Program Files\\jt808\\driver.log'\nattachments:\n  dir: 'E:/att'\n",
       {},
       "C:\\Program Files\\jt808\\driver.log",
       "E:/att"},
      {"environment",
       "log:\n  outputFile: x\nattachments:\n  dir: y\n",
       {{"LOG.OUTPUTFILE", "C:\\logs\\env.log"}, {"ATTACHMENTS.DIR", "\\\\server\\share\\att"}},
       "C:\\logs\\env.log",
       "\\\\server\\share\\att"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    dir.Write("config.yaml", kIdentity + c.file);
    auto cfg = Load(dir, {}, c.env);
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_EQ(cfg->Log.OutputFile, c.log_file);
    EXPECT_EQ(cfg->Attachments.Dir, c.attachments);
  }
}

TEST(ConfigLoader, LimitInMebibytesBecomesBytes) {
  struct Case {
    int limit;
    int want;
  };
  for (const Case& c :
       std::vector<Case>{{4, 4'194'304}, {100, 104'857'600}, {0, 0}, {-1, 0}, {4096, 2'147'483'647}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(MaxMessageBytes(c.limit), c.want);
  }
  ScratchDir dir;
  dir.Write("config.yaml", std::string(kIdentity) + "driverGrpc:\n  limit: 4\n");
  auto cfg = Load(dir, {}, {});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(MaxMessageBytes(cfg->DriverGrpc.Limit), 4'194'304);
}

TEST(Duration, ParsesDurationTexts) {
  struct Case {
    const char* text;
    std::optional<long long> want_ms;  // nullopt: an error
  };
  const std::vector<Case> cases = {
      {"5s", 5000},
      {"600s", 600'000},
      {"1m30s", 90'000},
      {"250ms", 250},
      {"1.5h", 5'400'000},
      {"0", 0},
      {"-2s", -2000},
      {"+3s", 3000},
      {"1h2m3.5s", 3'723'500},
      {"300us", 0},
      {"1500000ns", 1},
      {".5s", 500},
      {"2µs", 0},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"abc", std::nullopt},
      {"5x", std::nullopt},
      {".s", std::nullopt},
      {"1s2", std::nullopt},
      {"9999999999999999999h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (!c.want_ms) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->count(), *c.want_ms);
  }
  EXPECT_EQ(ParseDuration("5").error().text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5x").error().text(), "time: unknown unit \"x\" in duration \"5x\"");
  EXPECT_EQ(ParseDuration("abc").error().text(), "time: invalid duration \"abc\"");
}

TEST(Duration, FormatsLikeTheConfigurationPrint) {
  struct Case {
    long long ms;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0, "0s"},
                                         {250, "250ms"},
                                         {10'000, "10s"},
                                         {60'000, "1m0s"},
                                         {600'000, "10m0s"},
                                         {5'400'000, "1h30m0s"},
                                         {1500, "1.5s"},
                                         {90'050, "1m30.05s"},
                                         {-2000, "-2s"}}) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(std::chrono::milliseconds(c.ms)), c.want);
  }
}

}  // namespace
}  // namespace runtime
