// fake-platform: a driver service for demos and end-to-end tests.
//
//   fake-platform --port 9224 --config fleet.json [--host 127.0.0.1] [--health serving]
//                 [--control-port 9225 | --no-control]
//                 [--tls-cert server.pem --tls-key server.key [--tls-client-ca ca.pem]]
//   fake-platform --control 127.0.0.1:9225 <command line>
//
// The first form serves: it prints one JSON line per event on standard output
// and reads commands, one per line, from standard input and from its control
// port on 127.0.0.1. The second sends one command to a running fake platform's
// control port, prints the answer lines (for a run request: the result
// envelope) and exits 0 when a run's result has code 200. It ends on "quit",
// SIGINT or SIGTERM.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "fake_platform/control.h"
#include "fake_platform/fake_platform.h"

namespace {

constexpr const char* kUsage = R"(usage: fake-platform [--host H] [--port P] [--config FILE] [--health STATE]
                     [--control-port P | --no-control] [--wait-s S]
                     [--fleet N [--fleet-phone-base NUM] [--fleet-plate-prefix TEXT]] [--quiet-calls]
                     [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]
       fake-platform --control HOST:PORT [--wait-s S] <command>
       fake-platform --measure-updates HOST:PORT [--clients C] [--seconds S]
                     [--tls-ca FILE [--tls-cert FILE --tls-key FILE]]
The control port (127.0.0.1:9225 by default) takes the same commands as standard input.
--fleet N serves a generated start configuration of N vehicles in table "vehicles"
(plates TEXT00000.., 测A by default; phones NUM+i, 13900000000 by default).
--quiet-calls answers and counts unary calls without keeping or printing them.
--measure-updates calls UpdateTableData on a running platform from C callers
(16) for S seconds (5) and prints {"type":"capacity","updatesPerSecond":...};
with --tls-ca over TLS, trusting the CA certificates in FILE (PEM), and with
--tls-cert/--tls-key presenting that client certificate.
--tls-cert/--tls-key serve gRPC over TLS with that certificate (chain) and key
(PEM); --tls-client-ca also requires every client to present a certificate
signed by a CA in FILE. The files' contents are never printed.
)";

// A record update as the driver sends it for a location report.
constexpr const char* kSampleUpdate =
    R"({"id":"测A00000","table":"vehicles","data":{"online":true,"latitude":22.543096,"longitude":114.057865,)"
    R"("speed":60,"direction":90,"altitude":12,"mileage":1234.5,"fuel":45.6,"alarm":0,"status":3,)"
    R"("time":"2026-12-16 01:30:00","statusDetail":{"acc":true,"located":true,"latitudeSouth":false,)"
    R"("longitudeWest":false,"operating":false,"encrypted":false,"loaded":"empty","oilCut":false,)"
    R"("circuitCut":false,"doorLocked":false},"alarmDetail":{}}})";

std::mutex out_mu;

void Print(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void Usage(int status) {
  std::fprintf(stderr, "%s%s", kUsage, fake_platform::Control::Commands());
  std::exit(status);
}

// Sends `line` to a control port, prints the answers; 0 when nothing failed.
int SendToControl(const std::string& target, const std::string& line, std::chrono::seconds wait) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) Usage(2);
  auto lines = fake_platform::SendControlLine(target.substr(0, colon), std::atoi(target.c_str() + colon + 1),
                                              line, wait + std::chrono::seconds(5));
  if (!lines) {
    std::fprintf(stderr, "fake-platform: %s\n", lines.error().text().c_str());
    return 1;
  }
  int status = 0;
  for (const auto& l : *lines) {
    Print(l);
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    if (j.value("type", "") == "error") status = 1;
    if (j.value("type", "") == "result" && j.contains("message") && j["message"].is_object() &&
        j["message"].value("code", 0) != 200) {
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  fake_platform::Options opts;
  opts.port = 9224;
  int controlPort = 9225;
  std::string controlTarget;
  std::chrono::seconds wait(30);
  std::string commandLine;
  int fleet = -1;
  unsigned long long fleetPhoneBase = 13900000000ULL;
  std::string fleetPlatePrefix = "测A";
  std::string measureTarget;
  int clients = 16;
  int seconds = 5;
  std::string measureCa;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        Usage(2);
      }
      return argv[++i];
    };
    if (!controlTarget.empty() && arg.rfind("--", 0) != 0) {
      // The rest is the command line to send. The control port reads one line
      // per command: parameters pasted over several lines are joined (line
      // breaks are blanks to JSON, and not allowed inside its strings).
      for (; i < argc; ++i) commandLine += (commandLine.empty() ? "" : " ") + std::string(argv[i]);
      std::replace_if(
          commandLine.begin(), commandLine.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
      break;
    }
    if (arg == "--host") {
      opts.host = next();
    } else if (arg == "--port") {
      opts.port = std::atoi(next().c_str());
    } else if (arg == "--config") {
      std::string path = next();
      if (!fake_platform::ReadFile(path, opts.start_config)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 2;
      }
    } else if (arg == "--health") {
      if (!fake_platform::ParseHealth(next(), opts.health)) {
        std::fprintf(stderr, "unknown health state\n");
        Usage(2);
      }
    } else if (arg == "--control-port") {
      controlPort = std::atoi(next().c_str());
    } else if (arg == "--no-control") {
      controlPort = -1;
    } else if (arg == "--control") {
      controlTarget = next();
    } else if (arg == "--wait-s") {
      wait = std::chrono::seconds(std::atoi(next().c_str()));
    } else if (arg == "--fleet") {
      fleet = std::atoi(next().c_str());
    } else if (arg == "--fleet-phone-base") {
      fleetPhoneBase = std::stoull(next());
    } else if (arg == "--fleet-plate-prefix") {
      fleetPlatePrefix = next();
    } else if (arg == "--quiet-calls") {
      opts.record_calls = false;
    } else if (arg == "--measure-updates") {
      measureTarget = next();
    } else if (arg == "--clients") {
      clients = std::atoi(next().c_str());
    } else if (arg == "--seconds") {
      seconds = std::atoi(next().c_str());
    } else if (arg == "--tls-cert") {
      opts.tls_cert = next();
    } else if (arg == "--tls-key") {
      opts.tls_key = next();
    } else if (arg == "--tls-client-ca") {
      opts.tls_client_ca = next();
    } else if (arg == "--tls-ca") {
      measureCa = next();
    } else {
      Usage(arg == "--help" || arg == "-h" ? 0 : 2);
    }
  }
  if (!controlTarget.empty()) {
    if (commandLine.empty()) Usage(2);
    return SendToControl(controlTarget, commandLine, wait);
  }
  if (!measureTarget.empty()) {
    auto colon = measureTarget.rfind(':');
    if (colon == std::string::npos) Usage(2);
    auto rate = fake_platform::MeasureUpdates(measureTarget.substr(0, colon),
                                              std::atoi(measureTarget.c_str() + colon + 1), clients,
                                              std::chrono::seconds(seconds), kSampleUpdate, measureCa, opts.tls_cert,
                                              opts.tls_key);
    if (!rate) {
      std::fprintf(stderr, "fake-platform: %s\n", rate.error().text().c_str());
      return 1;
    }
    Print(nlohmann::json{{"type", "capacity"},
                         {"clients", clients},
                         {"seconds", seconds},
                         {"updatesPerSecond", static_cast<long long>(*rate)}}
              .dump());
    return 0;
  }
  if (opts.tls_cert.empty() != opts.tls_key.empty() || (!opts.tls_client_ca.empty() && opts.tls_cert.empty())) {
    std::fprintf(stderr, "--tls-cert and --tls-key go together; --tls-client-ca needs them\n");
    Usage(2);
  }
  if (fleet >= 0) opts.start_config = fake_platform::GeneratedFleet(fleet, fleetPhoneBase, fleetPlatePrefix);

  // Signals are taken by a thread of their own.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto started = fake_platform::FakePlatform::Start(opts);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  auto& platform = **started;
  platform.OnLine(Print);
  Print(nlohmann::json{{"type", "listening"}, {"host", opts.host}, {"port", platform.port()}}.dump());

  fake_platform::Control control(platform, wait);
  std::unique_ptr<fake_platform::ControlServer> controlServer;
  if (controlPort >= 0) {
    // Only local users may drive the platform.
    auto server = fake_platform::ControlServer::Start(control, "127.0.0.1", controlPort);
    if (server) {
      controlServer = std::move(*server);
      Print(
          nlohmann::json{{"type", "control"}, {"host", "127.0.0.1"}, {"port", controlServer->port()}}.dump());
    } else {
      Print(nlohmann::json{{"type", "error"}, {"text", server.error().text()}}.dump());
    }
  }

  std::thread([&set] {
    int sig = 0;
    sigwait(&set, &sig);
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!control.Handle(line, Print, false)) break;
  }
  if (std::cin.eof()) {
    // Standard input closed (a background demo): keep serving until a signal.
    int sig = 0;
    sigwait(&set, &sig);
  }
  if (controlServer) controlServer->Stop();
  platform.Shutdown();
  return 0;
}
