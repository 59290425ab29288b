// fake-platform: a driver service for demos and end-to-end tests.
//
//   fake-platform --port 9224 --config fleet.json [--host 127.0.0.1] [--health serving]
//
// Prints one JSON line per event on standard output and reads commands, one
// per line, from standard input (see Usage()). Ends on "quit", SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "fake_platform/fake_platform.h"

namespace {

constexpr const char* kUsage = R"(usage: fake-platform [--host H] [--port P] [--config FILE] [--health STATE]
commands on standard input:
  start [FILE]                            push the start configuration again (or FILE's)
  schema
  run <table> <id> <serialNo> <command>   command: JSON text without spaces
  writetag <table> <id> <serialNo> <command>
  batchrun <table> <id,id,...|-> <serialNo> <command>
  debug <data>
  proxy <type> <headers|-> <body>         headers: JSON text without spaces, - for none
  health serving|not_serving|unknown|service_unknown|unresponsive
  quit
)";

std::mutex out_mu;

void Print(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& text) { Print(nlohmann::json{{"type", "error"}, {"text", text}}.dump()); }

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool ParseHealth(const std::string& s, fake_platform::Health& h) {
  using fake_platform::Health;
  if (s == "serving")
    h = Health::kServing;
  else if (s == "not_serving")
    h = Health::kNotServing;
  else if (s == "unknown")
    h = Health::kUnknown;
  else if (s == "service_unknown")
    h = Health::kServiceUnknown;
  else if (s == "unresponsive")
    h = Health::kUnresponsive;
  else
    return false;
  return true;
}

std::vector<std::string> SplitIds(const std::string& s) {
  std::vector<std::string> ids;
  if (s == "-") return ids;
  std::stringstream ss(s);
  std::string id;
  while (std::getline(ss, id, ',')) ids.push_back(id);
  return ids;
}

void Sent(const std::optional<std::string>& id) {
  if (!id) return PrintError("no open stream of that kind");
  Print(nlohmann::json{{"type", "sent"}, {"request", *id}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
  fake_platform::Options opts;
  opts.port = 9224;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") {
      opts.host = next();
    } else if (arg == "--port") {
      opts.port = std::atoi(next().c_str());
    } else if (arg == "--config") {
      std::string path = next();
      if (!ReadFile(path, opts.start_config)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 2;
      }
    } else if (arg == "--health") {
      if (!ParseHealth(next(), opts.health)) {
        std::fprintf(stderr, "unknown health state\n%s", kUsage);
        return 2;
      }
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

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

  std::thread([&set] {
    int sig = 0;
    sigwait(&set, &sig);
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    if (cmd == "quit") break;
    if (cmd == "start") {
      std::string path;
      in >> path;
      if (path.empty()) {
        Sent(platform.PushStart());
      } else if (std::string cfg; ReadFile(path, cfg)) {
        platform.SetStartConfig(cfg);
        Sent(platform.PushStart());
      } else {
        PrintError("cannot read " + path);
      }
    } else if (cmd == "schema") {
      Sent(platform.Schema());
    } else if (cmd == "run" || cmd == "writetag") {
      std::string table, id, serial, command;
      in >> table >> id >> serial >> command;
      Sent(cmd == "run" ? platform.Run(table, id, serial, command)
                        : platform.WriteTag(table, id, serial, command));
    } else if (cmd == "batchrun") {
      std::string table, ids, serial, command;
      in >> table >> ids >> serial >> command;
      Sent(platform.BatchRun(table, SplitIds(ids), serial, command));
    } else if (cmd == "debug") {
      std::string data;
      std::getline(in >> std::ws, data);
      Sent(platform.Debug(data));
    } else if (cmd == "proxy") {
      std::string type, headers, body;
      in >> type >> headers;
      std::getline(in >> std::ws, body);
      Sent(platform.HttpProxy(type, headers == "-" ? std::nullopt : std::optional<std::string>(headers),
                              body));
    } else if (cmd == "health") {
      std::string state;
      in >> state;
      fake_platform::Health h;
      if (ParseHealth(state, h)) {
        platform.SetHealth(h);
      } else {
        PrintError("unknown health state " + state);
      }
    } else {
      PrintError("unknown command " + cmd);
    }
  }
  if (std::cin.eof()) {
    // Standard input closed (a background demo): keep serving until a signal.
    int sig = 0;
    sigwait(&set, &sig);
  }
  platform.Shutdown();
  return 0;
}
