// MQTT over TLS against a real mosquitto with a TLS listener, with
// certificates made for the test by tests/support/make-test-certs.sh.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "await.h"
#include "mq_events.h"
#include "child_process.h"
#include "log_capture.h"
#include "logging/logger.h"
#include "mq/mqtt_client.h"

namespace mq {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, with no error to the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The certificates, made once for the whole binary.
const std::string& CertDir() {
  // Declared before `made`, whose initialiser needs its path. Being static, the folder and the
  // certificates in it stay until the program ends, so tests can share them.
  static test_support::TempDir dir;
  // The script runs at the first call and its result is kept: a failed run is not repeated, but
  // each later call reports it again through the EXPECT below.
  static const bool made = [] {
    // The script's output is discarded, so its exit status is the one sign of failure. The quotes
    // keep a path with spaces in one argument.
    const std::string cmd = fmt::format("bash '{}' '{}' >/dev/null 2>&1", JT808_TEST_CERTS_SCRIPT, dir.path());
    return std::system(cmd.c_str()) == 0;
  }();
  EXPECT_TRUE(made) << "make-test-certs.sh failed";
  return dir.path();
}

// Building a path goes through CertDir, so the first use of any certificate name is what generates
// them all.
std::string Cert(const std::string& name) { return CertDir() + "/" + name; }

// mosquitto with one TLS listener on 127.0.0.1, serving `server` (server.pem
// and server.key, say); it trusts the test CA for client certificates.
class TlsMosquitto final {
 public:
  // The port is picked once, here, and kept for the object's life, so a client configured with it
  // can find the broker again after Restart.
  TlsMosquitto(std::string server, bool require_certificate)
      : port_(test_support::FreePort()), require_(require_certificate) {
    Start(std::move(server));
  }
  int port() const { return port_; }
  // Stops the broker and starts it again on the same port with another certificate.
  void Restart(std::string server) {
    // The old process has to go first: the new one listens on the same port, and WaitForPort in
    // Start could otherwise be answered by the old broker.
    process_.reset();
    Start(std::move(server));
  }

 private:
  void Start(std::string server) {
    const std::string conf = dir_.path() + "/mosquitto.conf";
    test_support::WriteFile(
        conf, fmt::format("listener {} 127.0.0.1\npersistence false\nuser root\nallow_anonymous true\n"
                          "cafile {}\ncertfile {}\nkeyfile {}\nrequire_certificate {}\n",
                          port_, Cert("ca.pem"), Cert(server + ".pem"), Cert(server + ".key"),
                          require_ ? "true" : "false"));
    process_ =
        std::make_unique<test_support::Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf},
                                                std::vector<std::string>{}, dir_.path() + "/mosquitto.log");
    // ADD_FAILURE marks the test failed but does not end it, so the caller runs on; the broker's
    // log is added to show its own reason.
    if (!test_support::WaitForPort(port_, Clock::now() + 10s, process_.get()))
      ADD_FAILURE() << "mosquitto did not start: " << ReadFile(dir_.path() + "/mosquitto.log");
  }

  // Declared before process_ and therefore destroyed after it: the folder with the configuration
  // and the log outlasts the broker using them.
  test_support::TempDir dir_;
  std::uint16_t port_;
  bool require_;
  std::unique_ptr<test_support::Process> process_;
};

// The broker is given no password file and allows anonymous clients, so this value does not decide
// whether a connection succeeds; ExpectNoSecrets searches for it in errors and logs.
constexpr const char* kPassword = "tls-pa55word-secret";

// A configuration that verifies against the test CA, which each case then alters. With QoS 1 a
// successful Publish means that the broker acknowledged it, not just that bytes were written.
MQTTConfig TlsConfig(int port) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = "driver";
  c.Password = kPassword;
  c.ConnectTimeout = 5;
  c.Qos = 1;
  c.TLS.Enable = true;
  c.TLS.CAFile = Cert("ca.pem");
  return c;
}

// The lines of a PEM file between its BEGIN and END lines.
std::vector<std::string> PemBody(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  // rfind at position 0 tests for a prefix. Empty lines must be dropped: find("") matches at 0 in
  // any text, so one of them would make ExpectNoSecrets fail every time.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.rfind("-----", 0) != 0) out.push_back(line);
  return out;
}

// Neither the password nor any line of a key or certificate appears in `text`.
void ExpectNoSecrets(const std::string& text) {
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(text.find("-----BEGIN"), std::string::npos) << text;
  for (const char* file : {"client.key", "client.pem", "ca.pem", "server.key"}) {
    // Searching line by line catches a partial leak, and also a whole file inside a JSON record,
    // where line breaks are escaped and the file's text as such would not match.
    for (const auto& line : PemBody(Cert(file))) EXPECT_EQ(text.find(line), std::string::npos) << file << ": " << text;
  }
}

// Captures the default logger's records for one scope. The sink has a default member initialiser,
// so it exists before the constructor body uses it. The destructor installs a default-constructed
// logger, not the one that was set before.
class LogScope {
 public:
  LogScope() {
    logging::SetDefault(logging::Logger(logging::Format::kJson, sink, logging::Syslog{}, logging::InfoLevel));
  }
  ~LogScope() { logging::SetDefault(logging::Logger()); }
  std::shared_ptr<test_support::LogCapture> sink = std::make_shared<test_support::LogCapture>();
};

TEST(MQTTTls, VerifiesTheBrokerAndNamesWhyACertificateIsRefused) {
  struct Case {
    const char* name;
    const char* server;  // the broker's certificate
    bool require_client_certificate;
    std::function<void(MQTTConfig&)> set;
    // Empty: connects, and a QoS 1 publish is acknowledged; "*": fails, any
    // reason; else the error text after "MQTT error: TLS handshake with <host>:<port> failed: ".
    std::string refused;
  };
  const Case cases[] = {
      {"verified by the CA file", "server", false, [](MQTTConfig&) {}, ""},
      {"by host name, sent as SNI", "server", false, [](MQTTConfig& c) { c.Host = "localhost"; }, ""},
      {"client certificate required and given", "server", true,
       [](MQTTConfig& c) {
         c.TLS.CertFile = Cert("client.pem");
         c.TLS.KeyFile = Cert("client.key");
       },
       ""},
      {"client certificate required, none given", "server", true, [](MQTTConfig&) {}, "*"},
      {"certificate for another host", "wronghost", false, [](MQTTConfig&) {},
       "certificate verify failed: IP address mismatch"},
      {"another host by name", "wronghost", false, [](MQTTConfig& c) { c.Host = "localhost"; },
       "certificate verify failed: hostname mismatch"},
      {"server name set to the certificate's", "wronghost", false,
       [](MQTTConfig& c) { c.TLS.ServerName = "wrong.example"; }, ""},
      {"expired certificate", "expired", false, [](MQTTConfig&) {},
       "certificate verify failed: certificate has expired"},
      {"certificate of an untrusted CA", "otherca-server", false, [](MQTTConfig&) {},
       "certificate verify failed: unable to get local issuer certificate"},
      {"untrusted CA, verification skipped", "otherca-server", false,
       [](MQTTConfig& c) { c.TLS.InsecureSkipVerify = true; }, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A new capture for each case, so the insecureSkipVerify check below cannot see a record from
    // an earlier one. Declared before the broker and the client, it is destroyed after them.
    LogScope log;
    TlsMosquitto broker(cs.server, cs.require_client_certificate);
    auto config = TlsConfig(broker.port());
    cs.set(config);
    auto r = NewMQTTClient(config, 10s);
    if (cs.refused.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      auto [mq, close] = std::move(*r);
      EXPECT_TRUE(mq->Publish(common::Context(), {"tls", "t"}, common::AsBytes(std::string("p"))));
      close();
    } else {
      ASSERT_FALSE(r);
      ExpectNoSecrets(r.error().text());
      // In TLS 1.3 the client can finish its handshake before the server rejects a missing client
      // certificate, so that refusal may surface later and with another text; "*" leaves the
      // wording open.
      if (cs.refused != "*") {
        EXPECT_EQ(r.error().text(), fmt::format("MQTT error: TLS handshake with {}:{} failed: {}", config.Host,
                                                broker.port(), cs.refused));
      }
    }
    // Checked both ways: the setting must be mentioned in the log when verification is skipped,
    // and must not be when it is on.
    EXPECT_EQ(log.sink->Contains("insecureSkipVerify"), config.TLS.InsecureSkipVerify);
    for (const auto& record : log.sink->records()) ExpectNoSecrets(record);
  }
}

TEST(MQTTTls, FilesThatCannotBeUsedAreNamedNotShown) {
  struct Case {
    const char* name;
    std::function<void(MQTTConfig&)> set;
    std::string error;  // with DIR for the certificate folder
  };
  // The second case names a readable PEM file that holds no private key; the third a valid key
  // that does not belong to client.pem, which is why its text goes on to "key values mismatch".
  const Case cases[] = {
      {"missing CA file", [](MQTTConfig& c) { c.TLS.CAFile = Cert("none.pem"); },
       "MQTT error: TLS: cannot load the CA file \"DIR/none.pem\""},
      {"a certificate given as the key",
       [](MQTTConfig& c) {
         c.TLS.CertFile = Cert("client.pem");
         c.TLS.KeyFile = Cert("ca.pem");
       },
       "MQTT error: TLS: cannot load the client key \"DIR/ca.pem\""},
      {"the key of another certificate",
       [](MQTTConfig& c) {
         c.TLS.CertFile = Cert("client.pem");
         c.TLS.KeyFile = Cert("server.key");
       },
       "MQTT error: TLS: cannot load the client key \"DIR/server.key\": key values mismatch"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // No broker is started for this port. The expected errors are about files, so loading them has
    // to fail before a connection attempt can.
    auto config = TlsConfig(test_support::FreePort());
    cs.set(config);
    auto r = NewMQTTClient(config);
    ASSERT_FALSE(r);
    std::string want = cs.error;
    // The folder is known only at run time, so "DIR/none.pem" in the table becomes the path of
    // none.pem in the certificate folder here.
    for (std::size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, CertDir());
    // Only the start is compared, so a further reason after the file name is accepted. substr
    // shortens to what is there, so a text shorter than `want` fails the comparison instead of
    // throwing.
    EXPECT_EQ(r.error().text().substr(0, want.size()), want) << r.error().text();
    ExpectNoSecrets(r.error().text());
  }
}

TEST(MQTTTls, ACertificateThatStopsVerifyingIsLoggedOnceAndRetried) {
  LogScope log;
  TlsMosquitto broker("server", false);
  auto config = TlsConfig(broker.port());
  auto r = NewMQTTClient(config);
  ASSERT_TRUE(r) << r.error().text();
  auto [mq, close] = std::move(*r);
  test_support::Recorder<std::string> events;
  mq->Callback(std::make_shared<test_support::ConnectionEvents>(events));
  // Stopping the broker causes the "Lost"; the client then redials the same port and meets the
  // expired certificate.
  broker.Restart("expired");
  ASSERT_EQ(events.WaitFor(1, 5s), std::vector<std::string>{"Lost"});
  const std::string line = fmt::format(
      "MQTT reconnect failed: MQTT error: TLS handshake with 127.0.0.1:{} failed: certificate verify failed: "
      "certificate has expired",
      broker.port());
  ASSERT_TRUE(log.sink->WaitCount(line, 1, 10s));
  // Retried at 1, 2 and 4 s: logged once for the same cause.
  std::this_thread::sleep_for(4s);
  // A record for each failed attempt would have raised the count above 1 during the wait.
  EXPECT_EQ(log.sink->Count(line), 1u);
  broker.Restart("server");
  // The recorder keeps earlier events, so the list still begins with the first "Lost". Exactly
  // these two also means that the failed handshakes in between were not reported to the observer.
  // The long wait leaves room for the growing retry delay.
  EXPECT_EQ(events.WaitFor(2, 20s), (std::vector<std::string>{"Lost", "Connect"}));
  EXPECT_TRUE(mq->Publish(common::Context(), {"tls", "again"}, common::AsBytes(std::string("p"))));
  close();
  // Read after close, so records written while closing are searched too.
  for (const auto& record : log.sink->records()) ExpectNoSecrets(record);
}

}  // namespace
}  // namespace mq
