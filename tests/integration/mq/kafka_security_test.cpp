#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "await.h"
#include "child_process.h"
#include "kafka_mock.h"
#include "log_capture.h"
#include "mq/kafka_client.h"
#include "tls_front.h"

namespace mq {
namespace {

using namespace std::chrono_literals;
using test_support::KafkaMockCluster;
using test_support::LogCapture;
using test_support::TlsFront;

constexpr const char* kPassword = "kafka-S3CRET-pw";
constexpr const char* kFileSecret = "S3CRET-FILE-CONTENT";

class KafkaSecurity : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test_support::TempDir();
    const std::string script = std::string(JT808_SOURCE_DIR) + "/tests/support/make-test-certs.sh";
    ASSERT_EQ(std::system(("bash " + script + " " + certs_->path()).c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static std::string Cert(const std::string& name) { return certs_->path() + "/" + name; }

  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    logging::SetDefault(
        logging::Logger(logging::Format::kJson, logs_, logging::Syslog{}, logging::DebugLevel));
  }
  void TearDown() override { logging::SetDefault(logging::Logger()); }

  KafkaConfig Config(const std::string& brokers) const {
    KafkaConfig c;
    c.Brokers = {brokers};
    c.GroupID = "security-test";
    return c;
  }

  // No log record and no error text may hold the password or a line of a key.
  void ExpectNoSecrets(const std::string& error_text) {
    std::vector<std::string> secrets{kPassword, kFileSecret};
    std::ifstream in(Cert("client.key"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.find("-----") == std::string::npos) secrets.push_back(line);
    }
    for (const auto& s : secrets) {
      EXPECT_EQ(error_text.find(s), std::string::npos) << error_text;
      EXPECT_FALSE(logs_->Contains(s)) << s;
    }
  }

  static inline test_support::TempDir* certs_ = nullptr;
  KafkaMockCluster cluster_{{{"data", 1}}};
  std::shared_ptr<LogCapture> logs_;
};

// The mock broker behind a TLS front: the client checks the front's
// certificate while fetching the cluster's metadata at start.
TEST_F(KafkaSecurity, BrokerCertificateIsCheckedAtStart) {
  const std::uint16_t plain = cluster_.port();
  TlsFront good(plain, Cert("server.pem"), Cert("server.key"));
  TlsFront expired(plain, Cert("expired.pem"), Cert("expired.key"));
  TlsFront wrong_host(plain, Cert("wronghost.pem"), Cert("wronghost.key"));
  TlsFront other_ca(plain, Cert("otherca-server.pem"), Cert("otherca-server.key"));
  TlsFront wants_cert(plain, Cert("server.pem"), Cert("server.key"), Cert("ca.pem"));
  struct Case {
    const char* name;
    const TlsFront& front;
    bool client_cert;
    bool insecure;
    bool ok;
    std::string reason;  // in the start-up error, when it fails
  };
  // librdkafka words it "SSL handshake failed: error:0A000086:..." or, when
  // the failure comes while it reads, "error:0A000086:... (after 1ms in state
  // SSL_HANDSHAKE)": OpenSSL's reason is the part both carry.
  const std::string unverified = "error:0A000086:SSL routines::certificate verify failed";
  const Case cases[] = {
      {"verified broker", good, false, false, true, ""},
      {"client certificate asked for and given", wants_cert, true, false, true, ""},
      {"client certificate asked for and missing", wants_cert, false, false, false,
       "alert certificate required"},
      {"expired certificate", expired, false, false, false, unverified},
      {"certificate for another host", wrong_host, false, false, false, unverified},
      {"certificate of an unknown CA", other_ca, false, false, false, unverified},
      {"insecureSkipVerify takes an expired certificate", expired, false, true, true, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = Config("127.0.0.1:" + std::to_string(cs.front.port()));
    config.SecurityProtocol = "SSL";  // any case, as the settings allow
    config.TLS.CAFile = Cert("ca.pem");
    if (cs.client_cert) {
      config.TLS.CertFile = Cert("client.pem");
      config.TLS.KeyFile = Cert("client.key");
    }
    config.TLS.InsecureSkipVerify = cs.insecure;
    const int refused_before = cs.front.refused();
    auto r = NewKafkaClient(config);
    if (cs.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      r->second();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().text();
    RecordProperty(cs.name, text);
    EXPECT_EQ(text.rfind("创建kafka客户端错误:", 0), 0u) << text;
    // The client's own reason, not only "transport failure" or a time-out.
    EXPECT_NE(text.find(cs.reason), std::string::npos) << text;
    EXPECT_NE(text.find("ssl://127.0.0.1:" + std::to_string(cs.front.port())), std::string::npos) << text;
    EXPECT_GT(cs.front.refused(), refused_before);
    ExpectNoSecrets(text);
  }
  int warnings = 0;
  for (const auto& line : logs_->Json()) {
    warnings += line.value("level", "") == "WARN" &&
                line.value("msg", "").find("mq.kafka.tls.insecureSkipVerify") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
}

// Settings the client refuses end the start with the setting's name; a
// refused file's contents and the password never show.
TEST_F(KafkaSecurity, RefusedSettingsNameTheSetting) {
  test_support::TempDir dir;
  const std::string junk = dir.path() + "/junk.pem";
  test_support::WriteFile(
      junk, std::string("-----BEGIN PRIVATE KEY-----\n") + kFileSecret + "\n-----END PRIVATE KEY-----\n");
  struct Case {
    const char* name;
    std::string protocol;
    std::string mechanism;
    std::string ca, cert, key;
    std::string want;
  };
  const Case cases[] = {
      {"missing CA file", "ssl", "PLAIN", dir.path() + "/missing.pem", "", "", "mq.kafka.tls.caFile: "},
      {"CA file that is no certificate", "sasl_ssl", "PLAIN", junk, "", "", "mq.kafka.tls.caFile: "},
      {"key file that is no key", "ssl", "PLAIN", Cert("ca.pem"), Cert("client.pem"), junk,
       "mq.kafka.tls.keyFile: "},
      {"key given as certificate", "ssl", "PLAIN", Cert("ca.pem"), Cert("client.key"), Cert("client.key"),
       "mq.kafka.tls.certFile: "},
      {"unknown SASL mechanism", "sasl_plaintext", "NOPE", "", "", "", "mq.kafka.sasl.mechanism: "},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = Config(cluster_.bootstraps());
    config.SecurityProtocol = cs.protocol;
    config.SASL.Mechanism = cs.mechanism;
    config.SASL.Username = "driver";
    config.SASL.Password = kPassword;
    config.TLS.CAFile = cs.ca;
    config.TLS.CertFile = cs.cert;
    config.TLS.KeyFile = cs.key;
    const auto begin = std::chrono::steady_clock::now();
    auto r = NewKafkaClient(config);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, test_support::Scaled(2s));
    ASSERT_FALSE(r.has_value());
    RecordProperty(cs.name, r.error().text());
    EXPECT_NE(r.error().text().find(cs.want), std::string::npos) << r.error().text();
    ExpectNoSecrets(r.error().text());
  }
}

// The mock cluster speaks neither TLS nor SASL: that each protocol is really
// used shows as a start that fails with the client's reason.
TEST_F(KafkaSecurity, ProtocolIsSpokenToTheBroker) {
  struct Case {
    const char* name;
    std::string protocol;
    std::string reason;
  };
  const Case cases[] = {
      {"TLS to a plaintext broker", "ssl", "SSL"},
      {"SASL to a broker without it", "sasl_plaintext", "SASL"},
      {"SCRAM over TLS", "sasl_ssl", "SSL"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = Config(cluster_.bootstraps());
    config.SecurityProtocol = cs.protocol;
    config.SASL.Mechanism = cs.protocol == "sasl_ssl" ? "SCRAM-SHA-512" : "PLAIN";
    config.SASL.Username = "driver";
    config.SASL.Password = kPassword;
    config.TLS.CAFile = Cert("ca.pem");
    auto r = NewKafkaClient(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(cs.reason), std::string::npos) << r.error().text();
    ExpectNoSecrets(r.error().text());
  }
  // Plaintext, the default, still works.
  auto r = NewKafkaClient(Config(cluster_.bootstraps()));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  r->second();
}

}  // namespace
}  // namespace mq
