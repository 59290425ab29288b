/*
 * Runs a private RabbitMQ node and its own epmd as child processes, with their files in a temp
 * dir. The constructor picks the ports, writes the config, then starts epmd before the server,
 * because the node registers there and is told not to launch one itself. Kill and Start replace
 * only the server, while epmd keeps running. Ctl reaches the node through the same environment the
 * server was given.
 */
#include "rabbitmq.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace test_support {

namespace {

// Used for both the server and rabbitmqctl, which must agree on node name, epmd port and HOME,
// where the Erlang cookie is found.
std::vector<std::string> NodeEnv(const std::string& dir, const std::string& node, std::uint16_t port,
                                 std::uint16_t dist_port, std::uint16_t epmd_port) {
  return {
      "HOME=" + dir,
      "RABBITMQ_NODENAME=" + node,
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      fmt::format("RABBITMQ_NODE_PORT={}", port),
      fmt::format("RABBITMQ_DIST_PORT={}", dist_port),
      fmt::format("ERL_EPMD_PORT={}", epmd_port),
      "RABBITMQ_MNESIA_BASE=" + dir + "/mnesia",
      "RABBITMQ_LOG_BASE=" + dir + "/log",
      "RABBITMQ_LOGS=" + dir + "/log/node.log",
      "RABBITMQ_CONFIG_FILE=" + dir + "/rabbitmq.conf",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + dir + "/advanced.config",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir + "/enabled_plugins",
      "RABBITMQ_PLUGINS_EXPAND_DIR=" + dir + "/plugins-expand",
      "RABBITMQ_PID_FILE=" + dir + "/rabbit.pid",
      "RABBITMQ_CONF_ENV_FILE=" + dir + "/rabbitmq-env.conf",
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-start_epmd false",
      "RABBITMQ_CTL_ERL_ARGS=-start_epmd false",
  };
}

}  // namespace

// The process id in the node name keeps test processes that run side by side apart.
RabbitMq::RabbitMq(const std::string& extra_config)
    : port_(FreePort()),
      dist_port_(FreePort()),
      epmd_port_(FreePort()),
      node_(fmt::format("jt808test{}@localhost", getpid())) {
  const std::string& d = dir_.path();
  // The text before extra_config ends with a newline, so the extra settings begin on their own
  // line.
  WriteFile(
      d + "/rabbitmq.conf",
      fmt::format("listeners.tcp.default = 127.0.0.1:{}\nloopback_users = none\n", port_) + extra_config);
  WriteFile(d + "/advanced.config", "[].\n");
  WriteFile(d + "/enabled_plugins", "[].\n");
  WriteFile(d + "/rabbitmq-env.conf", "");
  // Erlang rejects a cookie file that group or others can access, so its mode is narrowed to 0400,
  // after the write because that also removes write permission.
  WriteFile(d + "/.erlang.cookie", fmt::format("JT808TESTCOOKIE{}", getpid()));
  ::chmod((d + "/.erlang.cookie").c_str(), 0400);

  // Taken before epmd starts, so start_time_ covers both processes. A later Start() does not
  // change it.
  const auto begin = std::chrono::steady_clock::now();
  // An epmd of our own, on a private port, so that nothing outlives the test.
  epmd_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/epmd", "-port", std::to_string(epmd_port_)},
      std::vector<std::string>{fmt::format("ERL_EPMD_PORT={}", epmd_port_)}, d + "/epmd.log");
  if (!WaitForPort(epmd_port_, begin + std::chrono::seconds(10), epmd_.get())) {
    throw std::runtime_error("epmd did not start");
  }
  Start();
  start_time_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

void RabbitMq::Start() {
  if (server_) return;
  const std::string& d = dir_.path();
  const auto begin = std::chrono::steady_clock::now();
  server_ = std::make_unique<Process>(std::vector<std::string>{"/usr/lib/rabbitmq/bin/rabbitmq-server"},
                                      NodeEnv(d, node_, port_, dist_port_, epmd_port_), d + "/server.log");
  if (!WaitForPort(port_, begin + std::chrono::seconds(120), server_.get())) {
    throw std::runtime_error(fmt::format("rabbitmq-server did not start on port {} (log in {})", port_, d));
  }
}

void RabbitMq::Kill() {
  if (!server_) return;
  server_->Kill();
  // Start() does nothing while server_ is set, so it is cleared to allow a restart.
  server_.reset();
}

RabbitMq::~RabbitMq() {
  // The server stops before the epmd it is registered with. After Kill() there may be only epmd
  // left.
  if (server_) server_->Stop(std::chrono::seconds(20));
  if (epmd_) epmd_->Stop();
}

std::string RabbitMq::Ctl(const std::string& args) const {
  std::string cmd;
  for (const auto& kv : NodeEnv(dir_.path(), node_, port_, dist_port_, epmd_port_)) {
    // Splits at the first '=' and quotes the value, since some contain spaces:
    // RABBITMQ_CTL_ERL_ARGS=-start_epmd false becomes RABBITMQ_CTL_ERL_ARGS='-start_epmd false'.
    const auto eq = kv.find('=');
    cmd += kv.substr(0, eq + 1) + "'" + kv.substr(eq + 1) + "' ";
  }
  // The shell splits args into words, and error output is merged into the result.
  cmd += "/usr/lib/rabbitmq/bin/rabbitmqctl -n " + node_ + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The exit status is dropped, so callers have to judge success by the text.
  pclose(p);
  return out;
}

}  // namespace test_support
