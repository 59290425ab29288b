/*
 * Turns text lines into calls on a FakePlatform and answers with JSON lines, either for a local
 * caller or over TCP. On the TCP side an accepting thread starts one thread per connection; each
 * reads lines, passes them to the shared Control and writes the answers back on its own socket.
 * SendControlLine is the matching client: it sends a line, closes its sending side and collects
 * answers until the server closes. That half-close is what ends the exchange, so both ends depend
 * on it.
 */
#include "fake_platform/control.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <fstream>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

namespace fake_platform {
namespace {

using nlohmann::json;

// "-" and an empty text both give no IDs. "a,b" gives two, "a,,b" keeps an empty one in the
// middle, and a trailing comma as in "a," adds nothing.
std::vector<std::string> SplitIds(const std::string& s) {
  std::vector<std::string> ids;
  if (s == "-") return ids;
  std::stringstream ss(s);
  std::string id;
  while (std::getline(ss, id, ',')) ids.push_back(id);
  return ids;
}

std::string ErrorLine(const std::string& text) { return json{{"type", "error"}, {"text", text}}.dump(); }

// A JSON text as a value, or the text itself when it is not JSON.
json AsJson(const std::string& text) {
  // The false argument turns off exceptions: a malformed text comes back as a discarded value
  // instead.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return text;
  return v;
}

// True also when the peer has closed or the socket has an error, so the read that follows does not
// block and reports it. A timeout and a failed poll both give false, so callers loop and try
// again.
bool Readable(int fd, int timeoutMs) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

// `out` is left untouched when the file cannot be opened. Binary mode keeps the bytes as they are,
// which matters for certificate and configuration files alike.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// `h` is written only when the name is known.
bool ParseHealth(const std::string& s, Health& h) {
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

const char* Control::Commands() {
  return R"(commands:
  start [FILE]                            push the start configuration again (or FILE's)
  schema
  run <table> <id> <serialNo> <command>   command: the JSON body of the run request
  command <table> <id> <name> [params]    a run request for the named command with its JSON params
  on <serviceId> run|command ...          the same on the run stream of that driver instance
  writetag <table> <id> <serialNo> <command>
  batchrun <table> <id,id,...|-> <serialNo> <command>
  debug <data>
  proxy <type> <headers|-> <body>         headers: JSON text without spaces, - for none
  health serving|not_serving|unknown|service_unknown|unresponsive
  quit
)";
}

// The parameters may be any JSON value, not only an object. For the name "x" without parameters
// the body is {"name":"x","params":{}}.
common::Result<std::string> Control::CommandBody(const std::string& name, const std::string& params) {
  json body{{"name", name}};
  if (params.empty()) {
    body["params"] = json::object();
  } else {
    json p = json::parse(params, nullptr, false);
    if (p.is_discarded()) return common::Fail("params are not JSON: " + params);
    body["params"] = std::move(p);
  }
  return body.dump();
}

// Runs on the caller's thread and returns false only for "quit". Usage errors, unknown commands
// and missing streams are answered as error lines and still return true, so the caller keeps
// reading.
bool Control::Handle(const std::string& line, const LineSink& reply, bool awaitResult) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd.empty()) return true;
  if (cmd == "quit") return false;
  // "on <serviceId> ...": a run request to one driver instance of several.
  std::string service;
  if (cmd == "on") {
    in >> service >> cmd;
    // With nothing after the service ID the second read leaves `cmd` as "on", so the incomplete
    // line "on A" ends here as well.
    if (service.empty() || (cmd != "run" && cmd != "command"))
      return reply(ErrorLine("usage: on <serviceId> run|command ...")), true;
  }
  auto run = [&](std::string table, std::string id, std::string serial, std::string command) {
    if (service.empty())
      return platform_.Run(std::move(table), std::move(id), std::move(serial), std::move(command));
    return platform_.RunOn(service, std::move(table), std::move(id), std::move(serial), std::move(command));
  };

  // Answers the request ID, and with awaitResult its result.
  auto sent = [&](const std::optional<std::string>& id) {
    if (!id)
      return reply(ErrorLine(service.empty() ? "no open stream of that kind"
                                             : "no open stream of that kind from " + service));
    // The ID goes out before the wait, so the caller knows which request was sent even when no
    // result arrives in time.
    reply(json{{"type", "sent"}, {"request", *id}}.dump());
    if (!awaitResult) return;
    // Blocks this thread for up to resultWait_. Other connections go on, since each has a thread
    // of its own.
    auto result = platform_.WaitResult(*id, resultWait_);
    if (!result) return reply(ErrorLine("no result for " + *id + " in time"));
    reply(json{{"type", "result"},
               {"stream", StreamName(result->stream)},
               {"request", result->request},
               {"message", AsJson(result->message)}}
              .dump());
  };
  // Takes the remainder of the line after leading blanks, inner spaces included, so a JSON body
  // needs no quoting. It must be called after the single words have been read; at the end of the
  // line it gives an empty text.
  auto rest = [&] {
    std::string s;
    std::getline(in >> std::ws, s);
    return s;
  };

  if (cmd == "start") {
    std::string path;
    in >> path;
    if (path.empty()) {
      sent(platform_.PushStart());
    } else if (std::string cfg; ReadFile(path, cfg)) {
      // The file's configuration replaces the current one for good: start streams opened later and
      // FindTableData use it too, not just this push.
      platform_.SetStartConfig(cfg);
      sent(platform_.PushStart());
    } else {
      reply(ErrorLine("cannot read " + path));
    }
  } else if (cmd == "schema") {
    sent(platform_.Schema());
  } else if (cmd == "run" || cmd == "writetag") {
    std::string table, id, serial;
    in >> table >> id >> serial;
    std::string command = rest();
    sent(cmd == "run" ? run(table, id, serial, command) : platform_.WriteTag(table, id, serial, command));
  } else if (cmd == "command") {
    std::string table, id, name;
    in >> table >> id >> name;
    if (name.empty()) return reply(ErrorLine("usage: command <table> <id> <name> [params]")), true;
    auto body = CommandBody(name, rest());
    if (!body) return reply(ErrorLine(body.error().text())), true;
    // The serial comes from a counter shared by all callers, so two connections sending "command"
    // at once get different numbers.
    sent(run(table, id, std::to_string(nextSerial_++), *body));
  } else if (cmd == "batchrun") {
    std::string table, ids, serial;
    in >> table >> ids >> serial;
    std::string command = rest();
    sent(platform_.BatchRun(table, SplitIds(ids), serial, command));
  } else if (cmd == "debug") {
    sent(platform_.Debug(rest()));
  } else if (cmd == "proxy") {
    std::string type, headers;
    in >> type >> headers;
    std::string body = rest();
    // "-" leaves the headers field out, whereas any other word is sent as the headers text. The
    // word ends at the first blank, which is why the JSON in it must not contain spaces.
    sent(
        platform_.HttpProxy(type, headers == "-" ? std::nullopt : std::optional<std::string>(headers), body));
  } else if (cmd == "health") {
    std::string state;
    in >> state;
    Health h;
    if (ParseHealth(state, h)) {
      platform_.SetHealth(h);
    } else {
      reply(ErrorLine("unknown health state " + state));
    }
  } else {
    reply(ErrorLine("unknown command " + cmd));
  }
  return true;
}

// Owns the listening socket, the accepting thread and one thread per connection. `mu_` guards the
// lists of sockets and connection threads, which the accepting thread fills and Stop reads.
class ControlServer::Impl {
 public:
  // Opening, binding and listening happen in the acceptor's constructor, which throws when the
  // address is taken; ControlServer::Start turns that into an error result.
  Impl(Control& control, asio::ip::tcp::endpoint at) : control_(control), acceptor_(io_, at) {}

  // Asks the socket rather than the configured endpoint, so a server started on port 0 reports the
  // port it was really given.
  int port() const { return acceptor_.local_endpoint().port(); }

  void Run() {
    accepter_ = std::thread([this] {
      while (!stop_) {
        // Waiting at most 100 ms at a time lets the loop notice `stop_`; a plain blocking accept
        // would keep Stop waiting for the next client.
        if (!Readable(acceptor_.native_handle(), 100)) continue;
        auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
        std::error_code ec;
        acceptor_.accept(*socket, ec);
        if (ec) continue;
        std::lock_guard lock(mu_);
        sockets_.push_back(socket);
        // The thread holds its own reference to the socket, and `sockets_` holds another so that
        // Stop can shut it down.
        connections_.emplace_back([this, socket] { Serve(*socket); });
      }
    });
  }

  void Stop() {
    // The exchange lets one caller do the work, so an explicit Stop followed by the destructor is
    // fine.
    if (stop_.exchange(true)) return;
    // The accepting thread must be finished first. Otherwise it could add a connection after the
    // lists were handled, and nobody would wake or join that thread.
    if (accepter_.joinable()) accepter_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Wakes connections blocked in a read.
      for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  // Reads lines until the peer stops sending, answering each, then closes.
  void Serve(asio::ip::tcp::socket& socket) {
    std::mutex writeMu;
    auto reply = [&](const std::string& line) {
      std::lock_guard lock(writeMu);
      std::error_code ignored;
      asio::write(socket, asio::buffer(line + "\n"), ignored);
    };
    // Lives across the loop because one read may bring several lines; what follows the first
    // newline stays here for the next round.
    asio::streambuf buf;
    while (!stop_) {
      std::error_code ec;
      asio::read_until(socket, buf, '\n', ec);
      std::istream in(&buf);
      std::string line;
      // At the end of input an unfinished last line is still in the buffer and is handled below
      // before the loop ends; with an empty buffer there is nothing left to do.
      if (ec && buf.size() == 0) break;
      std::getline(in, line);
      // Lines of one connection run strictly one after another, each waiting for its result.
      // "quit" ends only this connection, not the server.
      if (!control_.Handle(line, reply, true)) break;
      if (ec) break;
    }
    std::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  }

  Control& control_;
  // Never run: all socket calls here are synchronous. It is declared before the acceptor, which is
  // constructed from it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::list<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::list<std::thread> connections_;
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ControlServer::~ControlServer() { Stop(); }
int ControlServer::port() const { return impl_->port(); }
void ControlServer::Stop() {
  if (impl_) impl_->Stop();
}

common::Result<std::unique_ptr<ControlServer>> ControlServer::Start(Control& control, const std::string& host,
                                                                    int port) {
  std::error_code ec;
  // Accepts numeric addresses only, so a host name such as "localhost" is reported as a bad
  // address.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return common::Fail("bad control address " + host + ": " + ec.message());
  std::unique_ptr<Impl> impl;
  try {
    impl =
        std::make_unique<Impl>(control, asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port)));
  } catch (const std::system_error& e) {
    return common::Fail("cannot listen on control port " + std::to_string(port) + ": " + e.what());
  }
  // The threads keep a pointer to Impl. It lives on the heap, so moving the unique_ptr into the
  // ControlServer does not change its address.
  impl->Run();
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

common::Result<std::vector<std::string>> SendControlLine(const std::string& host, int port,
                                                         const std::string& line,
                                                         std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return common::Fail("bad control address " + host);
  socket.connect({address, static_cast<unsigned short>(port)}, ec);
  if (ec)
    return common::Fail(fmt::format("cannot reach the control port {}:{}: {}", host, port, ec.message()));
  asio::write(socket, asio::buffer(line + "\n"), ec);
  if (ec) return common::Fail("cannot send: " + ec.message());
  // Tells the server that no more lines follow. Without it the server would wait for another line
  // and keep the connection open, and this call would run into its timeout.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::string all;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 4096> buf;
  while (true) {
    // Recomputed in each round, so the timeout bounds the whole answer and not each single read.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return common::Fail("no answer in time");
    if (!Readable(socket.native_handle(), static_cast<int>(left))) continue;
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) break;  // the control port closes after its answers
    all.append(buf.data(), n);
  }
  std::vector<std::string> lines;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

}  // namespace fake_platform
