#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "await.h"
#include "mq_events.h"
#include "child_process.h"
#include "log_capture.h"
#include "mq/context_keys.h"
#include "mq/rabbit_client.h"
#include "rabbit_consumer.h"
#include "rabbitmq.h"
#include "tls_front.h"

namespace mq {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;
using test_support::RabbitConsumer;
using test_support::RabbitMq;
using test_support::TlsFront;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One private rabbitmq-server for the binary, with a TLS listener beside its
// plain one: the test CA's certificate for 127.0.0.1 and localhost, and a
// client certificate signed by that CA required.
class TlsEnv final : public testing::Environment {
 public:
  void SetUp() override {
    certs = std::make_unique<test_support::TempDir>();
    const std::string script = std::string(JT808_SOURCE_DIR) + "/tests/support/make-test-certs.sh";
    ASSERT_EQ(std::system(("bash " + script + " " + certs->path()).c_str()), 0);
    tls_port = test_support::FreePort();
    const std::string& d = certs->path();
    const auto begin = std::chrono::steady_clock::now();
    broker =
        std::make_unique<RabbitMq>(fmt::format("listeners.ssl.default = 127.0.0.1:{}\n"
                                               "ssl_options.cacertfile = {}/ca.pem\n"
                                               "ssl_options.certfile = {}/server.pem\n"
                                               "ssl_options.keyfile = {}/server.key\n"
                                               "ssl_options.verify = verify_peer\n"
                                               "ssl_options.fail_if_no_peer_cert = true\n",
                                               tls_port, d, d, d));
    ASSERT_TRUE(test_support::WaitForPort(tls_port, std::chrono::steady_clock::now() + 30s));
    std::printf("rabbitmq-server with a TLS listener up after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - begin)
                                           .count()));
  }
  void TearDown() override {
    broker.reset();
    certs.reset();
  }
  static std::string Cert(const std::string& name) { return certs->path() + "/" + name; }

  static inline std::unique_ptr<test_support::TempDir> certs;
  static inline std::unique_ptr<RabbitMq> broker;
  static inline std::uint16_t tls_port = 0;
};

[[maybe_unused]] const auto* const kEnv = testing::AddGlobalTestEnvironment(new TlsEnv);

constexpr const char* kPassword = "guest";

// AMQPS to the node's TLS listener with the test CA and the client certificate.
RabbitMQConfig TlsConfig(int port = TlsEnv::tls_port) {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = RabbitMq::username();
  c.Password = kPassword;
  c.Exchange = "ex.tls";
  c.TLS.Enable = true;
  c.TLS.CAFile = TlsEnv::Cert("ca.pem");
  c.TLS.CertFile = TlsEnv::Cert("client.pem");
  c.TLS.KeyFile = TlsEnv::Cert("client.key");
  return c;
}

common::ByteView View(const std::string& s) {
  return common::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct Connected {
  std::unique_ptr<MQ> mq;
  std::function<void()> close;
  ~Connected() {
    if (close) close();
  }
};

// Captures the driver's log for the duration of a test.
class RabbitTls : public testing::Test {
 protected:
  void SetUp() override {
    logs_ = std::make_shared<LogCapture>();
    logging::SetDefault(
        logging::Logger(logging::Format::kJson, logs_, logging::Syslog{}, logging::DebugLevel));
  }
  void TearDown() override { logging::SetDefault(logging::Logger()); }

  // No log record and no error text may hold the password or a line of a key.
  void ExpectNoSecrets(const std::string& error_text) {
    std::vector<std::string> secrets{"pass-" + std::string(kPassword) + "-word"};
    for (const char* key : {"client.key", "server.key"}) {
      std::istringstream lines(ReadFile(TlsEnv::Cert(key)));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.find("-----") == std::string::npos) secrets.push_back(line);
      }
    }
    secrets.push_back("S3CRET-FILE-CONTENT");
    for (const auto& s : secrets) {
      EXPECT_EQ(error_text.find(s), std::string::npos) << error_text;
      EXPECT_FALSE(logs_->Contains(s)) << s;
    }
  }

  std::shared_ptr<LogCapture> logs_;
};

TEST_F(RabbitTls, VerifiedBrokerCarriesPublishes) {
  struct Case {
    const char* name;
    std::string host;
    std::string server_name;
  };
  const Case cases[] = {
      {"the IP address dialled is in the certificate", "127.0.0.1", ""},
      {"the host name dialled is in the certificate", "localhost", ""},
      {"serverName is checked instead of the address dialled", "127.0.0.1", "localhost"},
  };
  RabbitConsumer consumer(TlsEnv::broker->port(), "ex.tls");
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = TlsConfig();
    config.Host = cs.host;
    config.TLS.ServerName = cs.server_name;
    auto r = NewRabbitClient(config);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    Connected c{std::move(r->first), std::move(r->second)};
    ASSERT_TRUE(c.mq->Publish(common::Context(), {"data", "p1"}, View(cs.name)));
    auto got = consumer.Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->routing_key, "data.p1");
    EXPECT_EQ(got->body, cs.name);
  }
  EXPECT_FALSE(logs_->Contains("insecureSkipVerify"));
}

// Certificates the client must refuse, and a broker that refuses the client:
// the dial fails at once with one error naming the address and the reason.
TEST_F(RabbitTls, RefusedHandshakesFailWithTheReason) {
  const std::uint16_t plain = TlsEnv::broker->port();
  TlsFront expired(plain, TlsEnv::Cert("expired.pem"), TlsEnv::Cert("expired.key"));
  TlsFront wrong_host(plain, TlsEnv::Cert("wronghost.pem"), TlsEnv::Cert("wronghost.key"));
  TlsFront other_ca(plain, TlsEnv::Cert("otherca-server.pem"), TlsEnv::Cert("otherca-server.key"));
  struct Case {
    const char* name;
    int port;
    std::string server_name;
    bool client_cert;
    std::string reason;
  };
  const Case cases[] = {
      {"expired server certificate", expired.port(), "", true, "certificate has expired"},
      {"certificate for another host", wrong_host.port(), "", true, "IP address mismatch"},
      {"serverName not in the certificate", TlsEnv::tls_port, "other.example", true, "hostname mismatch"},
      {"server signed by an unknown CA", other_ca.port(), "", true, "unable to get local issuer certificate"},
      {"broker requires a client certificate", TlsEnv::tls_port, "", false, "certificate required"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = TlsConfig(cs.port);
    config.Password = "pass-" + std::string(kPassword) + "-word";
    config.TLS.ServerName = cs.server_name;
    if (!cs.client_cert) config.TLS.CertFile = config.TLS.KeyFile = "";
    const auto begin = std::chrono::steady_clock::now();
    auto r = NewRabbitClient(config);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, test_support::Scaled(5s));
    ASSERT_FALSE(r.has_value());
    const std::string text = r.error().text();
    RecordProperty(cs.name, text);
    const std::string head =
        fmt::format("创建AMQP客户端错误: dial amqps://guest:xxxxx@127.0.0.1:{}/: ", cs.port);
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find(cs.reason), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    ExpectNoSecrets(text);
  }
  EXPECT_EQ(expired.accepted() + wrong_host.accepted() + other_ca.accepted(), 0);
}

// Files that cannot be used are named by their setting; what they hold never
// reaches the error.
TEST_F(RabbitTls, UnusableFilesNameTheirSetting) {
  test_support::TempDir dir;
  const std::string junk = dir.path() + "/junk.pem";
  test_support::WriteFile(junk,
                          "-----BEGIN PRIVATE KEY-----\nS3CRET-FILE-CONTENT\n-----END PRIVATE KEY-----\n");
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string want;
  };
  const std::string ca = TlsEnv::Cert("ca.pem"), cert = TlsEnv::Cert("client.pem"),
                    key = TlsEnv::Cert("client.key");
  const Case cases[] = {
      {"missing CA file", dir.path() + "/missing.pem", cert, key, "mq.rabbit.tls.caFile: cannot use"},
      {"CA file that is no certificate", junk, cert, key, "mq.rabbit.tls.caFile: cannot use"},
      {"key given as certificate", ca, key, key, "mq.rabbit.tls.certFile: cannot use"},
      {"key file that is no key", ca, cert, junk, "mq.rabbit.tls.keyFile: cannot use"},
      {"key of another certificate", ca, cert, TlsEnv::Cert("server.key"),
       "mq.rabbit.tls.keyFile: cannot use"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto config = TlsConfig();
    config.TLS.CAFile = cs.ca;
    config.TLS.CertFile = cs.cert;
    config.TLS.KeyFile = cs.key;
    auto r = NewRabbitClient(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(cs.want), std::string::npos) << r.error().text();
    ExpectNoSecrets(r.error().text());
  }
}

TEST_F(RabbitTls, InsecureSkipVerifyAcceptsAnyCertificateAndWarnsOnce) {
  TlsFront expired(TlsEnv::broker->port(), TlsEnv::Cert("expired.pem"), TlsEnv::Cert("expired.key"));
  RabbitConsumer consumer(TlsEnv::broker->port(), "ex.tls");
  auto config = TlsConfig(expired.port());
  config.TLS.CAFile = TlsEnv::Cert("otherca.pem");
  config.TLS.CertFile = config.TLS.KeyFile = "";
  config.TLS.InsecureSkipVerify = true;
  auto r = NewRabbitClient(config);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Connected c{std::move(r->first), std::move(r->second)};
  ASSERT_TRUE(c.mq->Publish(common::Context(), {"insecure"}, View("x")));
  EXPECT_TRUE(consumer.Next().has_value());
  int warnings = 0;
  for (const auto& line : logs_->Json()) {
    if (line.value("level", "") == "WARN" &&
        line.value("msg", "").find("mq.rabbit.tls.insecureSkipVerify") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
}

// A broker that comes back with a certificate the client refuses is dialled
// again like one that refuses connections: one error line per attempt, and
// the connector is back once the certificate is good again.
TEST_F(RabbitTls, RefusedCertificateAfterALossIsRetried) {
  const std::uint16_t plain = TlsEnv::broker->port();
  RabbitConsumer consumer(plain, "ex.tls");
  auto front = std::make_unique<TlsFront>(plain, TlsEnv::Cert("server.pem"), TlsEnv::Cert("server.key"));
  const std::uint16_t port = front->port();
  test_support::Recorder<std::string> events;
  auto config = TlsConfig(port);
  auto r = NewRabbitClient(config);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  Connected c{std::move(r->first), std::move(r->second)};
  c.mq->Callback(std::make_shared<test_support::ConnectionEvents>(events));

  front.reset();  // the connection breaks
  front =
      std::make_unique<TlsFront>(plain, TlsEnv::Cert("expired.pem"), TlsEnv::Cert("expired.key"), "", port);
  EXPECT_EQ(events.WaitFor(1), std::vector<std::string>{"Lost"});
  const std::string retry = "rabbitmq 重新连接错误";
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        int n = 0;
        for (const auto& line : logs_->Json()) n += line.value("msg", "").rfind(retry, 0) == 0 ? 1 : 0;
        return n >= 2;
      },
      10s));
  for (const auto& line : logs_->Json()) {
    const std::string msg = line.value("msg", "");
    if (msg.rfind(retry, 0) != 0) continue;
    EXPECT_EQ(line.value("level", ""), "ERROR");
    EXPECT_NE(msg.find(fmt::format("amqps://guest:xxxxx@127.0.0.1:{}/", port)), std::string::npos) << msg;
    EXPECT_NE(msg.find("certificate has expired"), std::string::npos) << msg;
  }

  front.reset();
  front = std::make_unique<TlsFront>(plain, TlsEnv::Cert("server.pem"), TlsEnv::Cert("server.key"), "", port);
  EXPECT_EQ(events.WaitFor(2, 10s), (std::vector<std::string>{"Lost", "Connect"}));
  const auto st = c.mq->Publish(common::Context(), {"back"}, View("x"));
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_TRUE(consumer.Next().has_value());
  ExpectNoSecrets("");
}

}  // namespace
}  // namespace mq
