// Starts the real jt808-driver binary with a temporary configuration directory
// and checks what it prints and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ScratchDir;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with its output in files; killed if still running at destruction.
class Child {
 public:
  // The argument and environment arrays are built before the fork, so the child has nothing left
  // to do but open, dup2, execve and _exit. The char pointers borrow from argv and env_text, which
  // both outlive the call. execve does not search PATH, so argv[0] must be a path to the binary.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const ScratchDir& dir)
      : out_(dir.File("stdout")), err_(dir.File("stderr")) {
    std::vector<std::string> env_text;
    // Only what the test sets, plus what the sanitizers and the loader need.
    for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"}) {
      if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env_text) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_ = ::fork();
    // Both output files are opened afresh and put in place of descriptors 1 and 2. If execve
    // fails, the child leaves with 127, which no test here expects, so a binary that cannot be
    // started shows up as a wrong status.
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    // waitpid has no timeout, so it runs on its own thread and the future supplies the timed wait.
    // The pid is copied into the lambda, which therefore does not touch this object. A signal that
    // interrupts waitpid just repeats the call.
    waiter_ = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    });
  }
  ~Child() {
    // The future is no longer valid once Wait has taken the status, and the process is then
    // already reaped, so its pid must not be signalled. When the child is still running it is
    // killed first: the future comes from std::async, and its destructor would otherwise block
    // until the child ended by itself.
    if (waiter_.valid() && waiter_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ::kill(pid_, SIGKILL);
      waiter_.wait();
    }
  }

  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the process did not exit normally within `timeout`.
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    // On a timeout the future is left untouched, so the destructor can still kill and reap the
    // child. On success get() uses the future up, which means Wait must not be called again after
    // it has returned a status. A child ended by a signal also gives -1.
    if (waiter_.wait_for(timeout) != std::future_status::ready) return -1;
    const int status = waiter_.get();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Reads the file as it is at the time of the call, so the text is complete only after the child
  // has ended.
  std::string out() const { return ReadAll(out_); }
  std::string err() const { return ReadAll(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  std::future<int> waiter_;
};

// Binding to port 0 lets the system pick a free port, and the acceptor closes on return, so
// nothing listens there. The tests use the number both for a broker that refuses connections and
// as a free port for a server they start.
std::uint16_t DeadPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Ends with a newline so that further top-level YAML sections can be appended directly.
constexpr const char* kIdentity = "serviceId: s1\ndriver:\n  id: jt\n  name: jt808\n";

// A date/time prefix of the plain standard logger.
const std::regex kStdLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(DriverProcess, StartUpFailuresEndWithTheirStatus) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no configuration file
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // In this table 1 stands for a configuration that cannot be read or parsed, and 2 for bad
    // flags, a missing identity or an unreachable broker.
    int want_status;
    std::string want_err;      // part of standard error
    std::string unwanted_err;  // must not appear on standard error
  };
  const std::string dead = std::to_string(DeadPort());
  const std::string broker = "mq:\n  mqtt:\n    port: " + dead + "\n    connectTimeout: 2\n";
  // The environment is not treated alike for each setting: SERVICEID alone is enough for the
  // service id, but DRIVER.NAME does not make up for a name absent from the file, and that case
  // still expects the missing-name error. Cases that pass the identity checks stop at the dead
  // broker port, so the broker error is the proof that the identity was accepted.
  const std::vector<Case> cases = {
      {"no configuration file",
       std::nullopt,
       {"--serviceId", "s1"},
       {{"DRIVER.ID", "jt"}},
       1,
       "读取配置错误, Config File \"config\" Not Found in \"[",
       "版本"},
      {"value of the wrong kind",
       std::string(kIdentity) + "driverGrpc:\n  port: many\n",
       {},
       {},
       1,
       "配置解析错误:  driverGrpc.port: cannot parse \"many\"",
       "版本"},
      {"terminal port beyond 16 bits",
       std::string(kIdentity) + broker,
       {},
       {{"SERVER.PORT", "70000"}},
       1,
       "配置解析错误:  server.port: 70000 is not a TCP port (1 to 65535)\n",
       "版本"},
      // With JSON logs (the default) the failure is a JSON record on standard error.
      {"no identity at all",
       std::string("project: p\n") + broker,
       {},
       {},
       2,
       "\"level\":\"ERROR\",\"msg\":\"服务id不能为空\"}\n",
       "驱动id或name不能为空"},
      {"no identity at all, text log",
       std::string("project: p\nlog:\n  format: text\n") + broker,
       {},
       {},
       2,
       "\n服务id不能为空\n",
       "驱动id或name不能为空"},
      {"no driver name",
       "serviceId: s1\ndriver:\n  id: jt\n" + broker,
       {},
       {{"DRIVER.NAME", "jt808"}},
       2,
       "\"msg\":\"驱动id或name不能为空\"",
       "服务id不能为空"},
      {"service id from the flag",
       "driver:\n  id: jt\n  name: n\n" + broker,
       {"-serviceId=s9"},
       {},
       2,
       "初始化消息队列错误,",
       "服务id不能为空"},
      {"service id from the environment",
       "driver:\n  id: jt\n  name: n\n" + broker,
       {},
       {{"SERVICEID", "s9"}},
       2,
       "初始化消息队列错误,",
       "服务id不能为空"},
      {"broker unreachable",
       std::string(kIdentity) + broker,
       {},
       {},
       2,
       "初始化消息队列错误,MQTT error: connect 127.0.0.1:" + dead + ": Connection refused (broker 127.0.0.1:" + dead +
           ", settings mq.mqtt.host and mq.mqtt.port)",
       ""},
      {"unknown flag",
       std::string(kIdentity),
       {"--bogus", "x"},
       {},
       2,
       "unknown flag: --bogus\nUsage of jt808-driver:\n",
       "版本"},
      {"flag without value",
       std::string(kIdentity),
       {"--project"},
       {},
       2,
       "flag needs an argument: --project\n",
       "版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.file) dir.Write("config.yaml", *c.file);
    // The case's own arguments come after --config, so each run looks for its configuration in its
    // own scratch directory.
    std::vector<std::string> argv = {JT808_DRIVER_BIN, "--config", dir.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, c.env, dir);
    EXPECT_EQ(child.Wait(), c.want_status);
    const std::string err = child.err();
    EXPECT_NE(err.find(c.want_err), std::string::npos) << err;
    // An empty string is found in any text, so a case without unwanted text has to skip this
    // check.
    if (!c.unwanted_err.empty()) {
      EXPECT_EQ(err.find(c.unwanted_err), std::string::npos) << err;
    }
  }
}

TEST(DriverProcess, MissingFileIsTheFirstAndOnlyLine) {
  ScratchDir dir;
  Child child({JT808_DRIVER_BIN, "--config", dir.path(), "--project", "p"}, {{"SERVICEID", "s1"}}, dir);
  ASSERT_EQ(child.Wait(), 1);
  const std::string err = child.err();
  EXPECT_TRUE(std::regex_search(err, kStdLogLine)) << err;
  EXPECT_NE(err.find("读取配置错误, Config File \"config\" Not Found in \"[" + dir.path()), std::string::npos)
      << err;
  // One newline in total means that nothing precedes or follows the error line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(child.out(), "");
}

TEST(DriverProcess, HelpPrintsTheUsageAndEndsWithZero) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    ScratchDir dir;
    Child child({JT808_DRIVER_BIN, flag}, {}, dir);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(child.out().starts_with("Usage of jt808-driver:\n")) << child.out();
  }
}

TEST(DriverProcess, VersionComesFirstThroughThePlainLoggerWithTextLogs) {
  ScratchDir dir;
  dir.Write("config.yaml", std::string(kIdentity) + "log:\n  format: text\nmq:\n  mqtt:\n    port: " +
                               std::to_string(DeadPort()) + "\n    connectTimeout: 2\n");
  Child child({JT808_DRIVER_BIN, "--config", dir.path()}, {}, dir);
  ASSERT_EQ(child.Wait(), 2);
  const std::string err = child.err();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, kStdLogLine)) << err;
  // The search may match further into the text, so the position is checked to make sure that the
  // date opens the output.
  EXPECT_EQ(m.position(0), 0);
  // Cuts out what lies between the date prefix and the first newline. The prefix is 20 characters
  // long, so with the newline at index 40 the count is 40 - 20 = 20.
  EXPECT_EQ(err.substr(m.length(0), err.find('\n') - m.length(0)), std::string("版本:  v") + JT808_VERSION);
}

// With JSON logs the version line is the log's first record and a start-up
// failure a record on standard error: every line parses.
TEST(DriverProcess, VersionAndStartUpFailureAreJsonRecordsWithJsonLogs) {
  ScratchDir dir;
  dir.Write("config.yaml", std::string(kIdentity) + "mq:\n  mqtt:\n    port: " + std::to_string(DeadPort()) +
                               "\n    connectTimeout: 2\n");
  Child child({JT808_DRIVER_BIN, "--config", dir.path()}, {}, dir);
  ASSERT_EQ(child.Wait(), 2);
  std::vector<nlohmann::json> out, err;
  // Pairs each output text with the vector that receives its records, so one loop handles both
  // streams.
  for (auto [text, records] : {std::pair{child.out(), &out}, std::pair{child.err(), &err}}) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that does not parse gives a discarded value. That is
      // not an object, so the assertion fails and prints the line.
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(j.is_object()) << "not a JSON record: " << line;
      records->push_back(std::move(j));
    }
  }
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front()["msg"], std::string("版本:  v") + JT808_VERSION);
  EXPECT_EQ(out.front()["level"], "INFO");
  // Asserted, not merely expected, because the checks below index the first element.
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["level"], "ERROR");
  EXPECT_TRUE(err[0]["msg"].get<std::string>().starts_with("初始化消息队列错误,")) << err[0].dump();
}

// Whether `pid` has a handler installed for SIGTERM.
bool CatchesSigterm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so bit 14 is
    // tested: a mask of 4002, with SIGINT and SIGTERM caught, shifted right by 14 gives 1. If the
    // status file cannot be opened the loop does not run and the answer is false.
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
  }
  return false;
}

// The condition is tested before the clock, so it is tried at least once. A slow call to ready()
// can overrun the timeout, as the deadline is looked at only between calls.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each call makes a real connection, which closes on return. The error_code overload turns a
// refusal into false where the other one would throw, as WaitUntil needs while the server is still
// starting.
bool Accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST(DriverProcess, StopSignalEndsARunningDriverWithZero) {
  if (!std::filesystem::exists("/usr/sbin/mosquitto")) GTEST_SKIP() << "mosquitto is not installed";
  struct Case {
    int sig;
    const char* name;
  };
  // Both processes are new for each signal. The directories are declared before the children that
  // write into them, so they are destroyed later, and the driver goes before its broker.
  for (const Case& c : std::vector<Case>{{SIGTERM, "terminated"}, {SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.name);
    ScratchDir broker_dir;
    const std::uint16_t broker_port = DeadPort();
    broker_dir.Write("mosquitto.conf", "listener " + std::to_string(broker_port) +
                                           " 127.0.0.1\nallow_anonymous true\npersistence false\n");
    Child broker({"/usr/sbin/mosquitto", "-c", broker_dir.File("mosquitto.conf")}, {}, broker_dir);
    // The driver gives up when its broker refuses the connection, so it is started only once the
    // broker accepts one.
    ASSERT_TRUE(WaitUntil([&] { return Accepts(broker_port); }, std::chrono::seconds(10)));

    ScratchDir dir;
    dir.Write("config.yaml", std::string(kIdentity) +
                                 "log:\n  level: 5\nmq:\n  mqtt:\n    port: " + std::to_string(broker_port) +
                                 "\n    password: \"\"\ndriverGrpc:\n  port: " + std::to_string(DeadPort()) +
                                 "\n  waitTime: 1h\n");
    Child driver({JT808_DRIVER_BIN, "--config", dir.path()}, {{"MQ.MQTT.PASSWORD", "top-secret"}}, dir);
    // Until the handler is installed, SIGTERM would end the driver by its default action and Wait
    // would return -1, so the signal is held back until then.
    ASSERT_TRUE(WaitUntil([&] { return CatchesSigterm(driver.pid()); }, std::chrono::seconds(20)))
        << driver.err() << driver.out();
    ::kill(driver.pid(), c.sig);
    EXPECT_EQ(driver.Wait(), 0) << driver.err() << driver.out();
    const std::string out = driver.out();
    EXPECT_NE(out.find("\"msg\":\"配置: {ServiceID:s1 "), std::string::npos) << out;
    EXPECT_NE(out.find("Password:******"), std::string::npos) << out;
    // The password passed through the environment must not appear anywhere in the output, where
    // the configuration record shows asterisks for it.
    EXPECT_EQ(out.find("top-secret"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"msg\":\"关闭服务: 信号=") + c.name + "\""), std::string::npos) << out;
  }
}

}  // namespace
