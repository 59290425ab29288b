// The group's settings as the configuration loader reads them: off unless
// named, refused on a broker that cannot carry a group, and invisible in the
// printed configuration while off.
#include <gtest/gtest.h>

#include "runtime/config_format.h"
#include "runtime/config_loader.h"

namespace {

using runtime::CommandLine;
using runtime::ConfigFile;
using runtime::FileValue;

common::Result<runtime::Config> Load(std::map<std::string, std::string> file,
                                     std::map<std::string, std::string> env = {}) {
  ConfigFile f;
  for (auto& [k, v] : file) f.values[k] = FileValue{FileValue::Kind::kScalar, v, {}, false};
  return runtime::DecodeConfig(CommandLine{}, f, [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ClusterSettings, OffByDefaultAndReadFromFileOrEnvironment) {
  auto off = Load({});
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->Cluster.Name, "");
  EXPECT_EQ(off->Cluster.Instance, "");
  EXPECT_EQ(off->Cluster.ClaimWait, std::chrono::seconds(2));
  EXPECT_EQ(off->Cluster.OfflineGrace, std::chrono::seconds(10));
  // Nothing of the group in the printed configuration while it is off.
  EXPECT_EQ(runtime::FormatConfig(*off).find("Cluster"), std::string::npos);

  auto on = Load({{"cluster.name", "fleet1"}, {"cluster.claimwait", "500ms"}},
                 {{"CLUSTER.INSTANCE", "jt808-a"}, {"CLUSTER.OFFLINEGRACE", "3s"}, {"CLUSTER.SECRET", "s3cr3t-Env"}});
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->Cluster.Name, "fleet1");
  EXPECT_EQ(on->Cluster.Instance, "jt808-a");
  EXPECT_EQ(on->Cluster.ClaimWait, std::chrono::milliseconds(500));
  EXPECT_EQ(on->Cluster.OfflineGrace, std::chrono::seconds(3));
  EXPECT_EQ(on->Cluster.Secret, "s3cr3t-Env");
  EXPECT_NE(runtime::FormatConfig(*on).find("Cluster:{Name:fleet1 Instance:jt808-a Secret:******"
                                            " ClaimWait:500ms"),
            std::string::npos)
      << runtime::FormatConfig(*on);
}

TEST(ClusterSettings, AGroupNeedsTheMqttBroker) {
  struct Case {
    std::string type;
    bool ok;
  } cases[] = {{"mqtt", true}, {"MQTT", true}, {"rabbit", false}, {"kafka", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto cfg = Load({{"cluster.name", "fleet1"}, {"cluster.secret", "k"}, {"mq.type", c.type}});
    EXPECT_EQ(static_cast<bool>(cfg), c.ok);
    if (!cfg) {
      EXPECT_NE(cfg.error().text().find("cluster.name: a group of instances needs mq.type mqtt (retained messages "
                                        "and a will on the connection)"),
                std::string::npos)
          << cfg.error().text();
    }
    // Without a group every broker is fine.
    EXPECT_TRUE(Load({{"mq.type", c.type}}));
  }
}

// The group's messages are signed with a secret the instances share: a group
// without one does not start, and the secret never shows in the printed
// configuration nor in an error.
TEST(ClusterSettings, AGroupNeedsASecretThatIsNeverShown) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> file, env;
    bool ok;
  } cases[] = {
      {"no secret", {{"cluster.name", "fleet1"}}, {}, false},
      {"an empty secret", {{"cluster.name", "fleet1"}, {"cluster.secret", ""}}, {}, false},
      {"from the file", {{"cluster.name", "fleet1"}, {"cluster.secret", "Zq8-file-secret"}}, {}, true},
      {"from the environment", {{"cluster.name", "fleet1"}}, {{"CLUSTER.SECRET", "Zq8-env-secret"}}, true},
      {"no group, no secret needed", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Load(c.file, c.env);
    ASSERT_EQ(static_cast<bool>(cfg), c.ok) << (cfg ? runtime::FormatConfig(*cfg) : cfg.error().text());
    if (!cfg) {
      EXPECT_NE(cfg.error().text().find("cluster.secret"), std::string::npos) << cfg.error().text();
      continue;
    }
    const auto printed = runtime::FormatConfig(*cfg);
    EXPECT_EQ(printed.find("Zq8-"), std::string::npos) << printed;
    if (!cfg->Cluster.Name.empty()) {
      EXPECT_NE(printed.find("Secret:******"), std::string::npos) << printed;
    }
  }
  // A wrong setting next to the secret names the key, not the secret.
  auto wrong = Load({{"cluster.name", "fleet1"}, {"cluster.secret", "Zq8-file-secret"}, {"mq.type", "kafka"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().find("Zq8-"), std::string::npos) << wrong.error().text();
}

}  // namespace
