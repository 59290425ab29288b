#include "jt808_sim/fleet.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "jt808/message_ids.h"
#include "jt808/splitter.h"

namespace jt808_sim {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

double FleetStats::LatencyQuantile(double q) const {
  if (latenciesMs.empty()) return 0;
  std::vector<double> sorted = latenciesMs;
  std::sort(sorted.begin(), sorted.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

namespace {

struct Shared {
  std::mutex mu;
  FleetStats stats;
};

// One simulated terminal: a reader coroutine that decodes and answers what the
// platform sends, and the scenario coroutine that drives the terminal.
class Vehicle final : public std::enable_shared_from_this<Vehicle> {
 public:
  Vehicle(asio::io_context& io, Identity id, const FleetOptions& o, Shared& shared)
      : strand_(asio::make_strand(io)),
        socket_(strand_),
        signal_(strand_),
        tick_(strand_),
        id_(std::move(id)),
        o_(o),
        shared_(shared) {}

  // Keep the vehicle alive (the caller's reference) while this runs.
  asio::awaitable<void> Run(Clock::duration startDelay) {
    if (startDelay.count() > 0) {
      tick_.expires_after(startDelay);
      co_await tick_.async_wait(as_tuple(use_awaitable));
    }
    co_await Scenario();
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    closed_ = true;
    std::lock_guard lock(shared_.mu);
    auto& s = shared_.stats;
    s.connected += local_.connected;
    s.registered += local_.registered;
    s.authenticated += local_.authenticated;
    s.reportsSent += local_.reportsSent;
    s.reportsAnswered += local_.reportsAnswered;
    s.heartbeatsSent += local_.heartbeatsSent;
    s.heartbeatsAnswered += local_.heartbeatsAnswered;
    s.commandsAnswered += local_.commandsAnswered;
    s.loggedOut += local_.loggedOut;
    s.failures += local_.failures;
    s.latenciesMs.insert(s.latenciesMs.end(), local_.latenciesMs.begin(), local_.latenciesMs.end());
  }

 private:
  void Print(const std::string& line) {
    if (o_.print) o_.print(fmt::format("[{} {}] {}", id_.phone, id_.plate, line));
  }

  asio::awaitable<void> Scenario() {
    asio::ip::tcp::resolver resolver(strand_);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(o_.host, std::to_string(o_.port), as_tuple(use_awaitable));
    if (rec) {
      Print("resolve failed: " + rec.message());
      ++local_.failures;
      co_return;
    }
    auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, as_tuple(use_awaitable));
    if (cec) {
      Print("connect failed: " + cec.message());
      ++local_.failures;
      co_return;
    }
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    ++local_.connected;
    asio::co_spawn(strand_, Reader(shared_from_this()), asio::detached);

    Send(jt808::TERMINAL_REGISTER, RegisterBody(id_), "registration");
    if (!co_await WaitFor([&] { return registration_.has_value(); }, o_.replyTimeout)) {
      Print("no registration reply");
      ++local_.failures;
      co_return;
    }
    if (registration_->result != 0) {
      Print(fmt::format("registration refused, result {}", registration_->result));
      ++local_.failures;
      co_return;
    }
    ++local_.registered;
    Send(jt808::TERMINAL_AUTH, AuthBody(id_, registration_->authCode), "authentication");
    if (!co_await WaitFor([&] { return authenticated_; }, o_.replyTimeout)) {
      Print("authentication not answered");
      ++local_.failures;
      co_return;
    }
    ++local_.authenticated;

    const auto end = Clock::now() + o_.duration;
    auto nextHeartbeat = Clock::now() + o_.heartbeatInterval;
    auto nextReport = Clock::now();
    std::uint64_t n = 0;
    Position p;
    while (!closed_) {
      const auto now = Clock::now();
      if (now >= end) break;
      if (now >= nextReport) {
        p.latitude += 0.0001;
        p.longitude += 0.0001;
        p.direction = static_cast<std::uint16_t>((p.direction + 1) % 360);
        p.mileageKm += 0.1;
        p.time = 0;
        p.activeSafety =
            o_.activeSafetyEvery > 0 && (n % static_cast<std::uint64_t>(o_.activeSafetyEvery)) == 0;
        ++n;
        auto serial = Send(jt808::UP_POSINFO, LocationBody(p), "location report");
        pending_[serial] = Clock::now();
        ++local_.reportsSent;
        nextReport += o_.reportInterval;
      }
      if (now >= nextHeartbeat) {
        Send(jt808::TERMINAL_HEARTBEAT, {}, "heartbeat");
        ++local_.heartbeatsSent;
        nextHeartbeat += o_.heartbeatInterval;
      }
      tick_.expires_at(std::min({nextReport, nextHeartbeat, end}));
      co_await tick_.async_wait(as_tuple(use_awaitable));
    }
    co_await WaitFor([&] { return pending_.empty(); }, o_.replyTimeout);
    if (o_.logout && !closed_) {
      Send(jt808::TERMINAL_LOGOUT, {}, "logout");
      if (co_await WaitFor([&] { return loggedOut_; }, o_.replyTimeout)) ++local_.loggedOut;
    }
  }

  // Waits until `done` holds (re-checked on every received frame) or `timeout` passes.
  template <typename Pred>
  asio::awaitable<bool> WaitFor(Pred done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (closed_ || Clock::now() >= deadline) co_return false;
      signal_.expires_at(deadline);
      co_await signal_.async_wait(as_tuple(use_awaitable));
    }
    co_return true;
  }

  std::uint16_t Send(std::uint16_t type, const common::Bytes& body, const char* what) {
    const std::uint16_t serial = serial_++;
    auto frame = EncodeFrame(id_, type, serial, body);
    if (!frame) {
      Print(fmt::format("cannot build {}: {}", what, frame.error().text()));
      return serial;
    }
    if (o_.print)
      Print(fmt::format("-> {} id=0x{:04x} serial={} {}", what, type, serial, common::HexEncode(*frame)));
    outbox_.push_back(std::move(*frame));
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, Writer(shared_from_this()), asio::detached);
    }
    return serial;
  }

  asio::awaitable<void> Writer(std::shared_ptr<Vehicle> self) {
    while (!outbox_.empty() && !closed_) {
      common::Bytes frame = std::move(outbox_.front());
      outbox_.pop_front();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame), as_tuple(use_awaitable));
      if (ec) {
        Print("write failed: " + ec.message());
        closed_ = true;
        signal_.cancel();
        break;
      }
    }
    writing_ = false;
  }

  asio::awaitable<void> Reader(std::shared_ptr<Vehicle> self) {
    std::array<std::uint8_t, 4096> buf;
    std::vector<common::Bytes> frames;
    while (!closed_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) {
        if (!closed_) Print("connection closed: " + ec.message());
        closed_ = true;
        signal_.cancel();
        break;
      }
      frames.clear();
      auto st = splitter_.Split(std::span<const std::uint8_t>(buf.data(), n), frames);
      if (!st) Print("split failed: " + st.error().text());
      for (const auto& f : frames) Received(f);
      signal_.cancel();
    }
  }

  void Received(const common::Bytes& frame) {
    auto reply = DecodeReply(frame);
    if (!reply) {
      Print("undecodable frame: " + reply.error().text());
      return;
    }
    if (o_.print) Print("<- " + Describe(reply->msg));
    const auto type = reply->msg.Type;
    if (type == jt808::TERMINAL_REGISTERRESP) {
      registration_ = *reply;
      if (o_.print) Print(fmt::format("   registration result {} code {}", reply->result, reply->authCode));
      return;
    }
    if (type == jt808::PLATFORM_COMMONUSERESP) {
      switch (reply->answeredType) {
        case jt808::TERMINAL_AUTH:
          authenticated_ = reply->result == 0;
          break;
        case jt808::TERMINAL_LOGOUT:
          loggedOut_ = true;
          break;
        case jt808::TERMINAL_HEARTBEAT:
          ++local_.heartbeatsAnswered;
          break;
        case jt808::UP_POSINFO: {
          auto it = pending_.find(reply->answeredSerial);
          if (it != pending_.end()) {
            local_.latenciesMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
            pending_.erase(it);
            ++local_.reportsAnswered;
          }
          break;
        }
        default:
          break;
      }
      return;
    }
    if (type >= jt808::SET_CIRCLEAREA && type <= jt808::DEL_POLYAREA) {
      Send(jt808::TERMINAL_COMMONUSERESP, GeneralResponseBody(reply->msg.SerialNumber, type, 0),
           "general response");
      ++local_.commandsAnswered;
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer signal_;
  asio::steady_timer tick_;
  Identity id_;
  const FleetOptions& o_;
  Shared& shared_;
  FleetStats local_;
  jt808::FrameSplitter splitter_;
  std::deque<common::Bytes> outbox_;
  bool writing_ = false;
  bool closed_ = false;
  std::uint16_t serial_ = 0;
  std::optional<Reply> registration_;
  bool authenticated_ = false;
  bool loggedOut_ = false;
  std::map<std::uint16_t, Clock::time_point> pending_;
};

}  // namespace

FleetStats RunFleet(const FleetOptions& options) {
  asio::io_context io;
  Shared shared;
  const std::size_t count = options.vehicles.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto v = std::make_shared<Vehicle>(io, options.vehicles[i], options, shared);
    Clock::duration delay{};
    if (count > 1 && options.connectSpread.count() > 0) delay = options.connectSpread * i / count;
    asio::co_spawn(
        io, [v, delay] { return v->Run(delay); }, asio::detached);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < std::max<std::size_t>(1, options.threads); ++i)
    threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return std::move(shared.stats);
}

common::Result<std::vector<Identity>> LoadFleetFile(const std::string& path, Edition edition) {
  std::ifstream in(path);
  if (!in) return common::Fail(fmt::format("cannot open {}", path));
  std::stringstream text;
  text << in.rdbuf();
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return common::Fail(fmt::format("{} is not JSON", path));
  std::vector<Identity> out;
  auto add = [&](std::string phone, std::string plate, std::string terminalId) {
    Identity id;
    id.phone = std::move(phone);
    id.plate = std::move(plate);
    if (!terminalId.empty()) id.terminalId = std::move(terminalId);
    id.edition = edition;
    out.push_back(std::move(id));
  };
  if (doc.is_array()) {
    for (const auto& v : doc) {
      if (!v.is_object()) continue;
      add(v.value("phone", ""), v.value("plate", ""), v.value("terminalId", ""));
    }
  } else if (doc.is_object() && doc.contains("tables") && doc["tables"].is_array()) {
    for (const auto& table : doc["tables"]) {
      if (!table.is_object() || !table.contains("devices") || !table["devices"].is_array()) continue;
      for (const auto& d : table["devices"]) {
        if (!d.is_object()) continue;
        std::string phone;
        if (d.contains("device") && d["device"].is_object() && d["device"].contains("settings") &&
            d["device"]["settings"].is_object()) {
          phone = d["device"]["settings"].value("mobileNumber", "");
        }
        if (!phone.empty()) add(phone, d.value("id", ""), "");
      }
    }
  }
  if (out.empty()) return common::Fail(fmt::format("{} lists no vehicles", path));
  return out;
}

}  // namespace jt808_sim
