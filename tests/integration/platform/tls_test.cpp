// The platform link over TLS: a fake platform serving gRPC with
// SslServerCredentials and the certificates of make-test-certs.sh, the
// session client and the record update channel dialling it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/system.h"
#include "grpc_h2.h"
#include "grpc_tls.h"
#include "platform_fixture.h"
#include "runtime/call_home.h"

namespace platform_test {
namespace {

// Reads a whole file; empty when it cannot.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class TlsTest : public PlatformTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/jt808-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string cmd = std::string("bash ") + JT808_TEST_CERTS_SCRIPT + " " + dir_;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  void SetUp() override {
    PlatformTest::SetUp();
    saved_tls_ = runtime::Cfg().DriverGrpc.TLS;
    saved_updates_ = runtime::Cfg().DriverGrpc.Updates;
  }

  void TearDown() override {
    // Whatever a test did, no line of a key or certificate reached the log.
    std::vector<std::string> records;
    for (const auto& l : earlier_logs_) {
      for (auto& r : l->records()) records.push_back(std::move(r));
    }
    for (auto& r : logs_->records()) records.push_back(std::move(r));
    for (const char* f : {"ca.key", "server.key", "client.key", "expired.key", "wronghost.key",
                          "otherca-server.key", "client.pem", "ca.pem", "server.pem"}) {
      std::istringstream lines(Slurp(File(f)));
      for (std::string line; std::getline(lines, line);) {
        if (line.size() < 16 || line.rfind("-----", 0) == 0) continue;
        for (const auto& r : records) EXPECT_EQ(r.find(line), std::string::npos) << f << " in log: " << r;
      }
    }
    PlatformTest::TearDown();
    runtime::Cfg().DriverGrpc.TLS = saved_tls_;
    runtime::Cfg().DriverGrpc.Updates = saved_updates_;
  }

  static std::string File(const std::string& name) { return dir_ + "/" + name; }

  // Starts a new log capture for the next case; the earlier ones are kept for TearDown.
  void FreshLogs() {
    earlier_logs_.push_back(logs_);
    logs_ = std::make_shared<LogCapture>();
    logging::SetDefault(
        logging::Logger(logging::Format::kJson, logs_, logging::Syslog{}, logging::DebugLevel));
  }

  // Records whose message starts with `prefix`.
  std::vector<nlohmann::json> Starting(const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (auto& r : logs_->Json()) {
      if (r.value("msg", "").rfind(prefix, 0) == 0) out.push_back(std::move(r));
    }
    return out;
  }

  // A platform serving TLS with the certificate `name`.pem; with `require_client`
  // it takes only clients with a certificate the test CA signed.
  static fake_platform::Options TlsPlatform(const std::string& name, bool require_client) {
    fake_platform::Options o;
    o.tls_cert = File(name + ".pem");
    o.tls_key = File(name + ".key");
    if (require_client) o.tls_client_ca = File("ca.pem");
    return o;
  }

  // The client trusts the test CA; with `client_cert` it presents client.pem.
  static void ClientTls(bool client_cert, std::string server_name = "") {
    common::TLSConfig& t = runtime::Cfg().DriverGrpc.TLS;
    t = {};
    t.Enable = true;
    t.CAFile = File("ca.pem");
    if (client_cert) {
      t.CertFile = File("client.pem");
      t.KeyFile = File("client.key");
    }
    t.ServerName = std::move(server_name);
  }

  // One record update through the client, waited for: its outcome and the
  // name of the thread its completion ran on.
  std::pair<std::string, std::string> Update(const std::string& data) {
    auto p = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
    auto f = p->get_future();
    client_->UpdateTableDataAsync(common::Context().WithTimeout(Scaled(5s)), data,
                                  [p](common::Result<std::string> r) {
                                    p->set_value({r ? "ok" : r.error().text(), common::ThreadName()});
                                  });
    if (f.wait_for(Scaled(10s)) != std::future_status::ready) return {"no answer", ""};
    return f.get();
  }

  static inline std::string dir_;
  std::vector<std::shared_ptr<LogCapture>> earlier_logs_;
  common::TLSConfig saved_tls_;
  decltype(runtime::DriverGrpcConfig::Updates) saved_updates_;
};

TEST_F(TlsTest, StreamsCommandsAndRecordUpdatesGoOverTlsOnBothPaths) {
  struct Case {
    const char* name;
    bool http2;                // record updates over the own channel, else through the gRPC library
    const char* server;        // the platform's certificate
    const char* server_name;   // driverGrpc.tls.serverName
    bool skip_verify = false;  // driverGrpc.tls.insecureSkipVerify
  };
  const Case cases[] = {
      {"own channel", true, "server", ""},
      {"gRPC library", false, "server", ""},
      // A certificate for another name is taken when serverName names it.
      {"own channel, serverName", true, "wronghost", "wrong.example"},
      {"gRPC library, serverName", false, "wronghost", "wrong.example"},
      // Verification off takes a certificate nobody trusts, and says so.
      {"own channel, insecureSkipVerify", true, "otherca-server", "", true},
      {"gRPC library, insecureSkipVerify", false, "otherca-server", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Cfg().DriverGrpc.Updates.Http2 = c.http2;
    // The platform requires a client certificate: the driver presents its own.
    FreshLogs();
    ClientTls(true, c.server_name);
    runtime::Cfg().DriverGrpc.TLS.InsecureSkipVerify = c.skip_verify;
    Connect(TlsPlatform(c.server, true));
    if (HasFatalFailure()) return;
    EXPECT_EQ(logs_->Count("driverGrpc.tls.insecureSkipVerify: 平台证书不作校验,连接可被冒充,仅供测试"),
              c.skip_verify ? 1u : 0u);
    EXPECT_EQ(Result(platform_->Run("t1", "d1", "s1", R"({"cmd":"x"})")).value("code", 0), 200);
    const auto [outcome, thread] = Update(R"({"table":"t1"})");
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(thread == "platform-h2", c.http2) << thread;
    const auto calls = platform_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, R"({"table":"t1"})");
    client_->Stop();
    client_.reset();
    platform_->Shutdown();
    platform_.reset();
  }
}

TEST_F(TlsTest, AnIoThreadsOwnConnectionUsesTls) {
  ClientTls(true);
  Connect(TlsPlatform("server", true));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  runtime::PlatformCallHome home(io);
  std::thread runner([&] {
    common::SetThreadName("home-io");
    runtime::PlatformCallHome::Scope scope(home);
    io.run();
  });
  // The first update dials the thread's own connection (and goes over the
  // shared one meanwhile); once it is up, updates complete on the thread.
  bool own = false;
  for (int i = 0; i < 50 && !own; ++i) {
    auto p = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
    auto f = p->get_future();
    asio::post(io, [&, p] {
      client_->UpdateTableDataAsync(common::Context().WithTimeout(Scaled(5s)), R"({"n":1})",
                                    [p](common::Result<std::string> r) {
                                      p->set_value({r ? "ok" : r.error().text(), common::ThreadName()});
                                    });
    });
    ASSERT_EQ(f.wait_for(Scaled(10s)), std::future_status::ready);
    const auto [outcome, thread] = f.get();
    ASSERT_EQ(outcome, "ok");
    own = thread == "home-io";
    if (!own) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(own);
  // As the terminal's I/O threads end: the home closed, the io_context runs
  // out of work once its connections are gone.
  home.Close();
  work.reset();
  runner.join();
}

// A platform whose certificate does not pass, or that wants a client
// certificate the driver does not have: no stream opens, each dial says why in
// one line, and the session goes on dialling.
TEST_F(TlsTest, CertificateFaultsAreReportedAndRedialled) {
  struct Case {
    const char* name;
    const char* server;
    bool require_client;
    const char* reason;  // in the record update channel's line
  };
  const Case cases[] = {
      {"wrong host", "wronghost", false, "certificate verify failed: IP address mismatch"},
      {"expired", "expired", false, "certificate verify failed: certificate has expired"},
      {"wrong CA", "otherca-server", false,
       "certificate verify failed: unable to get local issuer certificate"},
      // The server ends the connection after the handshake without an alert.
      {"client certificate required", "server", true,
       "stream truncated; the server ended the connection after the handshake: it may require a client "
       "certificate, and none is configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLogs();
    ClientTls(false);
    StartPlatform(TlsPlatform(c.server, c.require_client));
    StartClient();
    const std::string address = "127.0.0.1:" + std::to_string(platform_->port());
    // Two rounds at least: the driver dials again after a failed one.
    ASSERT_TRUE(Logged("健康检查: 健康检查第 1 次错误", 2));
    auto health = logs_->With("健康检查: 健康检查第 1 次错误");
    // Unavailable once the library gave up on the handshake; on a slow machine
    // the check's own deadline can come first.
    const std::string detail = health[0].value("detail", "");
    EXPECT_TRUE(detail.find("Unavailable") != std::string::npos ||
                detail.find("DeadlineExceeded") != std::string::npos)
        << health[0].dump();
    EXPECT_EQ(health[0].value("address", ""), address);
    const std::string line_start = "平台记录更新连接TLS失败: 地址=" + address + ",原因=";
    ASSERT_TRUE(test_support::Eventually([&] { return !Starting(line_start).empty(); }, 10s));
    for (const auto& r : Starting(line_start)) {
      const std::string msg = r.value("msg", "");
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
      EXPECT_EQ(r.value("level", ""), "ERROR");
      EXPECT_EQ(r.value("address", ""), address);
    }
    EXPECT_EQ(platform_->OpenStreams(), 0);
    EXPECT_EQ(platform_->HealthChecks(), 0);
    client_->Stop();
    client_.reset();
    platform_->Shutdown();
    platform_.reset();
  }
}

// The record update channel after a failed handshake: calls fail at once with
// the reason while the back-off runs, and the next dial comes after it, one
// line each.
TEST_F(TlsTest, TheUpdateChannelRedialsAfterItsBackOff) {
  StartPlatform(TlsPlatform("expired", false));
  ClientTls(false);
  auto tls = runtime::LoadPlatformTls(runtime::Cfg().DriverGrpc.TLS);
  ASSERT_TRUE(tls) << tls.error().text();
  runtime::H2IoThread io;
  runtime::H2ChannelOptions o;
  o.host = "127.0.0.1";
  o.port = platform_->port();
  o.reconnect_backoff = Scaled(300ms);
  o.tls = (*tls)->h2;
  auto ch = runtime::H2Channel::Create(io.io(), o);
  auto call = [&] {
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    ch->UpdateTableData("proj", "{}", std::nullopt,
                        [p](common::Result<std::string> r) { p->set_value(r ? "ok" : r.error().text()); });
    return f.wait_for(Scaled(10s)) == std::future_status::ready ? f.get() : "no answer";
  };
  const std::string line = "平台记录更新连接TLS失败: 地址=127.0.0.1:" + std::to_string(platform_->port()) +
                           ",原因=certificate verify failed: certificate has expired";
  const std::string first = call();
  EXPECT_NE(first.find("Unavailable"), std::string::npos) << first;
  EXPECT_NE(first.find("certificate has expired"), std::string::npos) << first;
  EXPECT_EQ(logs_->Count(line), 1u);
  // Within the back-off: no dial, the same error at once.
  EXPECT_EQ(call(), first);
  EXPECT_EQ(logs_->Count(line), 1u);
  std::this_thread::sleep_for(Scaled(600ms));
  EXPECT_NE(call().find("certificate has expired"), std::string::npos);
  EXPECT_EQ(logs_->Count(line), 2u);
  EXPECT_EQ(platform_->CallCount(), 0u);
  ch->Close();
}

// Certificates and keys are read once at start: a file that cannot serve is
// one error line naming it, and no dial is made.
TEST_F(TlsTest, UnusableFilesAreOneStartErrorNamingTheFile) {
  struct Case {
    const char* name;
    std::function<void(common::TLSConfig&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"missing CA file", [](common::TLSConfig& t) { t.CAFile = File("none.pem"); },
       "driverGrpc.tls.caFile: cannot read " + File("none.pem") + ": No such file or directory"},
      {"CA file without a certificate", [](common::TLSConfig& t) { t.CAFile = File("client.key"); },
       "driverGrpc.tls.caFile: no PEM certificate in " + File("client.key")},
      {"missing key file",
       [](common::TLSConfig& t) {
         t.CertFile = File("client.pem");
         t.KeyFile = File("none.key");
       },
       "driverGrpc.tls.keyFile: cannot read " + File("none.key") + ": No such file or directory"},
      {"key of another certificate",
       [](common::TLSConfig& t) {
         t.CertFile = File("client.pem");
         t.KeyFile = File("server.key");
       },
       "driverGrpc.tls.keyFile: the key in " + File("server.key") +
           " does not belong to the certificate in " + File("client.pem")},
      {"a key as the certificate",
       [](common::TLSConfig& t) {
         t.CertFile = File("client.key");
         t.KeyFile = File("client.key");
       },
       "driverGrpc.tls.certFile: no PEM certificate in " + File("client.key")},
  };
  StartPlatform(TlsPlatform("server", false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLogs();
    ClientTls(false);
    c.set(runtime::Cfg().DriverGrpc.TLS);
    StartClient();
    ASSERT_TRUE(Logged("平台TLS配置错误,不连接平台: " + c.want));
    std::this_thread::sleep_for(Scaled(300ms));
    std::size_t errors = 0;
    for (const auto& r : logs_->Json()) errors += r.value("level", "") == "ERROR";
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(Starting("连接driver").empty());
    EXPECT_EQ(platform_->HealthChecks(), 0);
    client_->Stop();
    client_.reset();
  }
}

// The start reads the files once and hands what it loaded to the session
// client, which does not read them again: moved away by then, they are not
// missed. TLS loaded from other settings is not taken.
TEST_F(TlsTest, TheClientTakesTheTlsTheStartLoaded) {
  struct Case {
    const char* name;
    const char* server_name;  // the client's driverGrpc.tls.serverName; the start loaded ""
    std::string want_error;   // the client's start error; empty: it connects
  };
  const Case cases[] = {
      {"the same settings", "", ""},
      {"other settings", "localhost",
       "平台TLS配置错误,不连接平台: driverGrpc.tls.caFile: cannot read " + File("ca.pem") +
           ": No such file or directory"},
  };
  StartPlatform(TlsPlatform("server", true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshLogs();
    ClientTls(true);
    auto loaded = runtime::LoadPlatformTls(runtime::Cfg().DriverGrpc.TLS);
    ASSERT_TRUE(loaded) << loaded.error().text();
    runtime::HandOverPlatformTls({runtime::Cfg().DriverGrpc.TLS, std::move(*loaded)});
    runtime::Cfg().DriverGrpc.TLS.ServerName = c.server_name;
    {
      // Moved away while the client starts, back before anything can fail.
      static constexpr const char* kFiles[] = {"ca.pem", "client.pem", "client.key"};
      struct Away {
        Away() {
          for (const char* f : kFiles) std::rename(File(f).c_str(), (File(f) + ".away").c_str());
        }
        ~Away() {
          for (const char* f : kFiles) std::rename((File(f) + ".away").c_str(), File(f).c_str());
        }
      } away;
      StartClient();
      if (c.want_error.empty()) {
        EXPECT_TRUE(platform_->WaitOpenStreams(7, Scaled(10s)));
      } else {
        EXPECT_TRUE(Logged(c.want_error));
      }
    }
    if (c.want_error.empty()) {
      EXPECT_EQ(Update(R"({"table":"t1"})").first, "ok");
    }
    client_->Stop();
    client_.reset();
  }
}

}  // namespace
}  // namespace platform_test
