/*
 * Runs a mosquitto broker as a child process, with its config, password file and logs in a temp
 * dir. The constructor picks the port and writes the config once; Start, Stop and Kill only create
 * or end the process, so a broker brought back has the same port and login. process_ is set just
 * while a broker is held, and Start, Stop and Kill consult it first.
 */
#include "mosquitto.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

Mosquitto::Mosquitto() : Mosquitto(Options{}) {}

Mosquitto::Mosquitto(Options options) : options_(std::move(options)), port_(FreePort()) {
  // "user root" keeps a broker started as root from dropping to a user that cannot read the temp dir.
  std::string conf = fmt::format(
      "listener {} 127.0.0.1\npersistence false\nuser root\nlog_dest file {}/broker.log\nlog_type all\n",
      port_, dir_.path());
  // The username alone decides: with an empty one, a password is ignored.
  if (options_.username.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    const std::string pwfile = dir_.path() + "/passwd";
    // Without its create option mosquitto_passwd only updates an existing file, so an empty one
    // must be there first.
    WriteFile(pwfile, "");
    const std::string cmd = fmt::format("/usr/bin/mosquitto_passwd -b '{}' '{}' '{}' >/dev/null 2>&1", pwfile,
                                        options_.username, options_.password);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("mosquitto_passwd failed");
    conf += fmt::format("allow_anonymous false\npassword_file {}\n", pwfile);
  }
  WriteFile(dir_.path() + "/mosquitto.conf", conf);
  Start();
}

Mosquitto::~Mosquitto() { Stop(); }

std::string Mosquitto::uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

void Mosquitto::Start() {
  if (process_) return;
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_.path() + "/mosquitto.conf"},
      std::vector<std::string>{}, dir_.path() + "/mosquitto.log");
  if (!WaitForPort(port_, std::chrono::steady_clock::now() + std::chrono::seconds(10), process_.get())) {
    // Clearing process_ lets a later Start() try again instead of returning early.
    process_.reset();
    throw std::runtime_error(fmt::format("mosquitto did not start on port {}", port_));
  }
}

void Mosquitto::Stop() {
  if (!process_) return;
  process_->Stop();
  process_.reset();
}

void Mosquitto::Kill() {
  if (!process_) return;
  process_->Kill();
  // Start() would otherwise take the killed broker for a running one.
  process_.reset();
}

void Mosquitto::Restart() {
  Stop();
  Start();
}

}  // namespace test_support

namespace test_support {

// Reads the file named by log_dest, not the mosquitto.log passed to Process. If it cannot be
// opened, the result is empty.
std::string Mosquitto::Log() const {
  std::ifstream in(dir_.path() + "/broker.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace test_support
