/*
 * Runs many simulated terminals as coroutines on one io_context and sums up what happened to them.
 * RunFleet starts a Vehicle per identity, such as those LoadFleetFile reads, and returns when they
 * have all finished. Within a vehicle the scenario coroutine sends and waits, the reader turns
 * incoming frames into member state, and a writer drains the outbox. They meet through flags, maps
 * and two timers whose cancellation wakes a waiter early. Counts gather in each vehicle and are
 * merged under a mutex at its end.
 */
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
#include <random>
#include <sstream>
#include <thread>

#include "jt808/message_ids.h"
#include "jt808/splitter.h"
#include "jt808_sim/commands.h"

namespace jt808_sim {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;

#ifdef IP_BIND_ADDRESS_NO_PORT
// setsockopt takes a pointer to the value, so the 1 needs an object to point at.
constexpr int kOne = 1;
#endif

// Picks the nearest rank from a sorted copy, for q from 0 to 1. With 5 samples and q = 0.5 the
// index is 0.5 * 4 + 0.5 = 2.5, cut to 2, the middle one. Without samples the answer is 0.
double FleetStats::LatencyQuantile(double q) const {
  if (latenciesMs.empty()) return 0;
  std::vector<double> sorted = latenciesMs;
  std::sort(sorted.begin(), sorted.end());
  auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

namespace {

std::string WithoutNul(std::string s) {
  std::erase(s, '\0');
  return s;
}

// Lives on RunFleet's stack and is held by reference in the vehicles, so it must outlive the
// io_context's run.
struct Shared {
  std::mutex mu;
  FleetStats stats;
};

// One simulated terminal: a reader coroutine that decodes and answers what the
// platform sends, and the scenario coroutine that drives the terminal.
class Vehicle final : public std::enable_shared_from_this<Vehicle> {
 public:
  // Seeding from the phone number gives each vehicle its own jitter sequence, repeatable between
  // runs with the same standard library.
  Vehicle(asio::io_context& io, Identity id, const FleetOptions& o, Shared& shared, std::string source)
      : strand_(asio::make_strand(io)),
        socket_(strand_),
        signal_(strand_),
        tick_(strand_),
        id_(std::move(id)),
        o_(o),
        shared_(shared),
        source_(std::move(source)),
        random_(std::hash<std::string>{}(id_.phone)) {}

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
    // Merging once per vehicle means the mutex is not taken while traffic is running.
    std::lock_guard lock(shared_.mu);
    auto& s = shared_.stats;
    s.connected += local_.connected;
    s.registered += local_.registered;
    s.authenticated += local_.authenticated;
    s.reportsSent += local_.reportsSent;
    s.reportsAnswered += local_.reportsAnswered;
    s.heartbeatsSent += local_.heartbeatsSent;
    s.heartbeatsAnswered += local_.heartbeatsAnswered;
    s.commandsReceived += local_.commandsReceived;
    s.commandsAnswered += local_.commandsAnswered;
    s.attachmentsCompleted += local_.attachmentsCompleted;
    s.attachmentsFailed += local_.attachmentsFailed;
    s.loggedOut += local_.loggedOut;
    s.dropped += local_.dropped;
    s.reconnected += local_.reconnected;
    s.lostOnDrop += local_.lostOnDrop;
    s.failures += local_.failures;
    s.latenciesMs.insert(s.latenciesMs.end(), local_.latenciesMs.begin(), local_.latenciesMs.end());
  }

 private:
  void Print(const std::string& line) {
    if (o_.print) o_.print(fmt::format("[{} {}] {}", id_.phone, id_.plate, line));
  }

  // Connects (from the source address when one is set), registers and
  // authenticates. `first`: a failure counts as one of the fleet's failures;
  // later (reconnecting) ones are only printed.
  asio::awaitable<bool> Connect(bool first) {
    // Returns false so that a step can report and leave in one statement, co_return fail(...).
    auto fail = [&](const std::string& what) {
      Print(what);
      if (first) ++local_.failures;
      return false;
    };
    asio::ip::tcp::resolver resolver(strand_);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(o_.host, std::to_string(o_.port), as_tuple(use_awaitable));
    if (rec || endpoints.empty()) co_return fail("resolve failed: " + rec.message());
    // The first resolved address is the one tried; there is no fallback to the others.
    const asio::ip::tcp::endpoint endpoint = *endpoints.begin();
    std::error_code ec;
    socket_.open(endpoint.protocol(), ec);
    if (!ec && !source_.empty()) {
      auto address = asio::ip::make_address(source_, ec);
#ifdef IP_BIND_ADDRESS_NO_PORT
      // The port is chosen at connect time, per destination: more connections fit.
      if (!ec) ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &kOne, sizeof kOne);
#endif
      // Port 0 leaves the choice of the local port to the system.
      if (!ec) socket_.bind({address, 0}, ec);
    }
    if (ec) co_return fail("cannot open a socket from " + source_ + ": " + ec.message());
    auto [cec] = co_await socket_.async_connect(endpoint, as_tuple(use_awaitable));
    if (cec) co_return fail("connect failed: " + cec.message());
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    if (first) ++local_.connected;
    // Set before the spawn, not inside Reader, so that Reset also waits for a reader that has not
    // begun to run.
    readerRunning_ = true;
    asio::co_spawn(strand_, Reader(shared_from_this()), asio::detached);

    Send(jt808::TERMINAL_REGISTER, RegisterBody(id_), "registration");
    // Received fills registration_ when the reply arrives. The wait also ends with false when the
    // connection closes.
    if (!co_await WaitFor([&] { return registration_.has_value(); }, o_.replyTimeout)) {
      co_return fail("no registration reply");
    }
    if (registration_->result != 0) {
      co_return fail(fmt::format("registration refused, result {}", registration_->result));
    }
    if (first) ++local_.registered;
    Send(jt808::TERMINAL_AUTH, AuthBody(id_, registration_->authCode), "authentication");
    // Received sets the flag for result 0 alone, so a refusal also runs into this timeout.
    if (!co_await WaitFor([&] { return authenticated_; }, o_.replyTimeout)) {
      co_return fail("authentication not answered");
    }
    if (first) ++local_.authenticated;
    co_return true;
  }

  // Ends the current connection and waits for its reader and writer to stop,
  // then starts afresh: a new socket, no frames or answers of the old one.
  asio::awaitable<void> Reset() {
    std::error_code ignored;
    // Set first, so the reader and writer loops stop and the reader does not print this close as a
    // lost connection.
    closed_ = true;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    signal_.cancel();
    // Polls up to 500 times at 10 ms, about 5 seconds. The old coroutines use socket_, splitter_
    // and outbox_, so these must not be replaced under them.
    for (int i = 0; i < 500 && (readerRunning_ || writing_); ++i) {
      tick_.expires_after(std::chrono::milliseconds(10));
      co_await tick_.async_wait(as_tuple(use_awaitable));
    }
    socket_ = asio::ip::tcp::socket(strand_);
    splitter_ = jt808::FrameSplitter();
    outbox_.clear();
    registration_.reset();
    authenticated_ = false;
    // Reports still unanswered are counted as lost before they are forgotten; their replies cannot
    // arrive on the new connection.
    local_.lostOnDrop += pending_.size();
    pending_.clear();
    generalReplies_.clear();
    verdict_.reset();
    // Comes last: a cleared flag would let an old reader or writer loop go on. serial_ is not
    // reset, so numbering continues across connections.
    closed_ = false;
  }

  // Shares tick_ with the report schedule, so the reader's cancel can cut it short as well.
  asio::awaitable<void> Sleep(Clock::duration d) {
    tick_.expires_after(d);
    co_await tick_.async_wait(as_tuple(use_awaitable));
  }

  // Logs in, uploads the attachment if one is set, then sends reports and heartbeats until the
  // time is up. The outer loop goes round once per connection, the inner one once per wake-up.
  // After a reconnect the schedule resumes, but the upload is not repeated.
  asio::awaitable<void> Scenario() {
    if (!co_await Connect(true)) co_return;
    if (!o_.attach.path.empty() && !closed_) co_await UploadAttachment();

    // Taken after the login and upload, so the time they need does not shorten the reporting
    // period.
    const auto end = Clock::now() + o_.duration;
    auto nextHeartbeat = Clock::now() + o_.heartbeatInterval;
    // Due at once, so the first report goes out without waiting an interval.
    auto nextReport = Clock::now();
    std::uint64_t n = 0;
    Position& p = position_;
    while (true) {
      while (!closed_) {
        const auto now = Clock::now();
        if (now >= end) break;
        if (now >= nextReport) {
          p.latitude += 0.0001;
          p.longitude += 0.0001;
          p.direction = static_cast<std::uint16_t>((p.direction + 1) % 360);
          p.mileageKm += 0.1;
          p.time = 0;
          // With a value of 5, reports 0, 5, 10 and so on are flagged. Testing for more than 0
          // first turns the feature off at 0 and avoids a modulo by zero.
          p.activeSafety =
              o_.activeSafetyEvery > 0 && (n % static_cast<std::uint64_t>(o_.activeSafetyEvery)) == 0;
          ++n;
          auto serial = Send(jt808::UP_POSINFO, LocationBody(p), "location report");
          // Keyed by serial so the reply can be matched and timed. Serials wrap after 65535, and a
          // report still waiting under a reused serial is overwritten.
          pending_[serial] = Clock::now();
          ++local_.reportsSent;
          // Adding to the planned time, not to now, keeps the average rate: after a late wake-up
          // the overdue reports follow one after another until the schedule is caught up.
          nextReport += o_.reportInterval;
        }
        if (now >= nextHeartbeat) {
          Send(jt808::TERMINAL_HEARTBEAT, {}, "heartbeat");
          ++local_.heartbeatsSent;
          nextHeartbeat += o_.heartbeatInterval;
        }
        // Sleeps until the earliest of the three events. The reader cancels this timer when the
        // connection drops, and the loop then sees closed_ at once.
        tick_.expires_at(std::min({nextReport, nextHeartbeat, end}));
        co_await tick_.async_wait(as_tuple(use_awaitable));
      }
      // Goes on to reconnecting if the connection was lost, reconnecting is enabled and time
      // remains; a normal end of the period leaves here.
      if (!closed_ || !o_.reconnect || Clock::now() >= end) break;
      // The connection dropped: connect again until back or out of time.
      const auto droppedAt = Clock::now();
      ++local_.dropped;
      Emit({{"type", "dropped"}});
      bool back = false;
      for (int attempt = 1; !back && Clock::now() < end; ++attempt) {
        // Needed before each attempt, not just the first, because a failed Connect can leave an
        // open socket and a running reader behind.
        co_await Reset();
        // Both bounds are included, so a delay of 1000 ms gives waits of 1000 to 2000 ms. This
        // spreads out vehicles that were dropped together.
        std::uniform_int_distribution<std::int64_t> jitter(0, o_.reconnectDelay.count());
        co_await Sleep(o_.reconnectDelay + std::chrono::milliseconds(jitter(random_)));
        if (Clock::now() >= end) break;
        back = co_await Connect(false);
        if (back) {
          ++local_.reconnected;
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - droppedAt);
          Emit({{"type", "reconnected"}, {"attempts", attempt}, {"afterMs", ms.count()}});
        }
      }
      if (!back) break;
      nextHeartbeat = Clock::now() + o_.heartbeatInterval;
      // Moves an overdue report up to now, so the time spent offline does not cause a burst of
      // catch-up reports.
      nextReport = std::max(nextReport, Clock::now());
    }
    // Gives the last reports a chance to be answered before the logout. On a closed connection it
    // returns at once unless nothing is pending.
    co_await WaitFor([&] { return pending_.empty(); }, o_.replyTimeout);
    if (o_.logout && !closed_) {
      Send(jt808::TERMINAL_LOGOUT, {}, "logout");
      if (co_await WaitFor([&] { return loggedOut_; }, o_.replyTimeout)) ++local_.loggedOut;
    }
  }

  void Emit(nlohmann::json line) {
    line["phone"] = id_.phone;
    if (o_.onEvent) o_.onEvent(line.dump());
  }

  // Waits for the platform general reply to the frame of serial `serial`; prints when there is none.
  asio::awaitable<void> AwaitGeneralReply(std::uint16_t serial, const char* what) {
    if (!co_await WaitFor([&] { return generalReplies_.count(serial) != 0; }, o_.replyTimeout)) {
      Print(fmt::format("{} not answered, going on", what));
    }
  }

  // Announces the file, sends its packets cut across writes, reports the end
  // and sends again what the platform says is missing, until it is complete.
  asio::awaitable<void> UploadAttachment() {
    const AttachOptions& a = o_.attach;
    auto fail = [&](const std::string& reason) {
      ++local_.attachmentsFailed;
      Print("attachment failed: " + reason);
      Emit({{"type", "attachment"}, {"result", "failed"}, {"reason", reason}});
    };
    std::ifstream in(a.path, std::ios::binary);
    if (!in) co_return fail("cannot read " + a.path);
    // The whole file is held in memory, because any range of it may have to be sent again.
    const common::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = a.name;
    if (name.empty()) {
      auto slash = a.path.find_last_of('/');
      name = slash == std::string::npos ? a.path : a.path.substr(slash + 1);
    }
    if (name.size() > kFileDataNameWidth) co_return fail("name longer than 50 bytes");
    // Offsets and sizes are handled as 32-bit values from here on, so the narrowing below must not
    // lose anything.
    if (data.size() > 0xFFFFFFFFu) co_return fail("file larger than 4 GiB");
    const auto size = static_cast<std::uint32_t>(data.size());

    co_await AwaitGeneralReply(Send(jt808::WARNFILEINFO, AlarmAttachmentInfoBody(id_.terminalId, name, size),
                                    "alarm attachment information"),
                               "alarm attachment information");
    co_await AwaitGeneralReply(Send(jt808::WARNFILEINFOUPLOAD, FileInfoBody(name, size), "file information"),
                               "file information");
    // The first round covers the whole file; later rounds cover just the ranges the platform
    // reports missing.
    std::vector<Range> ranges{{0, size}};
    nlohmann::json resent = nlohmann::json::array();
    for (int round = 1; round <= a.maxRounds && !closed_; ++round) {
      auto packets = PacketRanges(ranges, a.packet);
      // Leaves one packet out of the first round on purpose, which gives the platform a gap to ask
      // for. An index past the last packet has no effect.
      if (round == 1 && a.skip && *a.skip < packets.size()) {
        packets.erase(packets.begin() + static_cast<std::ptrdiff_t>(*a.skip));
      }
      // Adding the round number varies the order between rounds while the same seed still repeats
      // the whole run.
      if (a.shuffle) packets = Shuffled(std::move(packets), a.seed + static_cast<unsigned>(round));
      common::Bytes stream;
      for (const auto& r : packets) {
        auto packet = FileDataPacket(name, r.offset, std::span(data).subspan(r.offset, r.length));
        stream.insert(stream.end(), packet.begin(), packet.end());
      }
      auto writes = CutIntoWrites(stream, a.packet, a.seed + static_cast<unsigned>(round));
      Print(fmt::format("-> {} file-data packets, {} bytes in {} writes", packets.size(), stream.size(),
                        writes.size()));
      // The outbox keeps its order, so the finish message queued below goes out after all the file
      // data.
      for (auto& w : writes) SendRaw(std::move(w));
      // Cleared before the finish message is sent; a verdict from the previous round would
      // otherwise satisfy the wait immediately.
      verdict_.reset();
      Send(jt808::WARNFILEUPLOADFINISH, FileInfoBody(name, size), "file upload finished");
      if (!co_await WaitFor([&] { return verdict_.has_value(); }, o_.replyTimeout)) {
        co_return fail("no 0x9212 answer to the upload's end");
      }
      // Platforms may drop the NUL bytes of a name, as the packets' name field does.
      if (WithoutNul(verdict_->name) != WithoutNul(name)) {
        co_return fail("0x9212 names another file: " + verdict_->name);
      }
      if (verdict_->result == 0) {
        ++local_.attachmentsCompleted;
        Print(fmt::format("attachment {} complete after {} round(s)", name, round));
        Emit({{"type", "attachment"},
              {"result", "complete"},
              {"name", name},
              {"size", size},
              {"rounds", round},
              {"resent", resent}});
        co_return;
      }
      if (verdict_->missing.empty()) co_return fail("0x9212 asks for a retransmit without ranges");
      ranges = verdict_->missing;
      for (const auto& r : ranges) {
        // Widening to 64 bits keeps the sum from wrapping: 0xFFFFFFF0 + 0x20 would be 0x10 in 32
        // bits and pass. The next round cuts these ranges out of the data, so they must lie inside
        // it.
        if (std::uint64_t{r.offset} + r.length > size)
          co_return fail("0x9212 asks for a range beyond the file");
        resent.push_back({{"offset", r.offset}, {"length", r.length}});
      }
    }
    fail(fmt::format("not complete after {} round(s)", a.maxRounds));
  }

  // Reads a downlink command, prints it, and answers it as configured.
  void Command(const jt808::Message& msg) {
    const bool edition2019 = msg.VersionFlag == 1;
    auto params = DecodeCommand(msg.Type, msg.MessageBody, edition2019);
    nlohmann::json line{{"type", "command"},
                        {"msgId", msg.Type},
                        {"name", CommandName(msg.Type)},
                        {"serialNumber", msg.SerialNumber},
                        {"edition", edition2019 ? 2019 : 2013}};
    if (params) {
      line["params"] = *params;
    } else {
      line["error"] = params.error().text();
    }
    ++local_.commandsReceived;
    Emit(std::move(line));
    // Without a configured result the command is still counted and emitted, but gets no answer.
    if (!o_.commandResult) return;
    // The two queries are answered with data, whatever result is configured and even if the body
    // did not decode.
    if (msg.Type == jt808::GET_POSINFO) {
      Send(jt808::GET_POSINFORESP, LocationReplyBody(msg.SerialNumber, position_), "location query reply");
    } else if (msg.Type == jt808::GET_TERMINALPARAM) {
      Send(jt808::GET_TERMINALPARAMRESP, ParameterReplyBody(msg.SerialNumber), "parameter query reply");
    } else {
      // A body the terminal cannot read is answered as a message in error.
      const std::uint8_t result = params ? *o_.commandResult : jt808::MSG_BADREQUEST;
      Send(jt808::TERMINAL_COMMONUSERESP, GeneralResponseBody(msg.SerialNumber, msg.Type, result),
           "general response");
    }
    ++local_.commandsAnswered;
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

  // Returns the serial by which the reply can be matched. If the frame cannot be built the serial
  // is still used up and nothing is queued, so a wait for its reply runs out.
  std::uint16_t Send(std::uint16_t type, const common::Bytes& body, const char* what) {
    const std::uint16_t serial = serial_++;
    auto frame = EncodeFrame(id_, type, serial, body);
    if (!frame) {
      Print(fmt::format("cannot build {}: {}", what, frame.error().text()));
      return serial;
    }
    // Tested here as well as in Print, to spare the hex dump of each frame when nobody prints.
    if (o_.print)
      Print(fmt::format("-> {} id=0x{:04x} serial={} {}", what, type, serial, common::HexEncode(*frame)));
    SendRaw(std::move(*frame));
    return serial;
  }

  // Queues bytes to be written as they are, in one write.
  void SendRaw(common::Bytes bytes) {
    outbox_.push_back(std::move(bytes));
    // One writer at a time keeps the bytes of different buffers from mixing on the socket. The
    // flag is set before the spawn, so a second call made before the writer starts just queues.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, Writer(shared_from_this()), asio::detached);
    }
  }

  asio::awaitable<void> Writer(std::shared_ptr<Vehicle> /*keepAlive*/) {
    while (!outbox_.empty() && !closed_) {
      // Moved into a local so the bytes stay valid across the suspended write, even if outbox_
      // changes meanwhile.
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
    // Lets the next SendRaw start a new writer, and lets Reset stop waiting for this one.
    writing_ = false;
  }

  asio::awaitable<void> Reader(std::shared_ptr<Vehicle> /*keepAlive*/) {
    std::array<std::uint8_t, 4096> buf;
    std::vector<common::Bytes> frames;
    while (!closed_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) {
        // If closed_ is already set, the close was intended or has been reported, so nothing is
        // printed.
        if (!closed_) Print("connection closed: " + ec.message());
        closed_ = true;
        signal_.cancel();
        // Wakes the scenario's wait for the next report: a drop is seen at once.
        tick_.cancel();
        break;
      }
      frames.clear();
      auto st = splitter_.Split(std::span<const std::uint8_t>(buf.data(), n), frames);
      if (!st) Print("split failed: " + st.error().text());
      for (const auto& f : frames) Received(f);
      // Comes after the whole batch, so a woken waiter sees the state left by all the frames of
      // this read.
      signal_.cancel();
    }
    readerRunning_ = false;
  }

  // Records answers in members that the scenario's waits test, and does not wait itself. General
  // replies are sorted by the type of message they answer.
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
        case jt808::WARNFILEINFO:
        case jt808::WARNFILEINFOUPLOAD:
        case jt808::WARNFILEUPLOADFINISH:
          generalReplies_[reply->answeredSerial] = reply->result;
          break;
        case jt808::UP_POSINFO: {
          auto it = pending_.find(reply->answeredSerial);
          // A reply to an unknown serial is ignored. Erasing the entry below keeps a repeated
          // reply from being counted or timed twice.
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
    if (type == jt808::WARNFILEUPLOADFINISHRESP) {
      auto verdict = DecodeUploadVerdict(reply->msg.MessageBody);
      if (!verdict) {
        Print("undecodable 0x9212: " + verdict.error().text());
        return;
      }
      verdict_ = std::move(*verdict);
      return;
    }
    if (IsDownlinkCommand(type)) Command(reply->msg);
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::socket socket_;
  // Expires at a reply deadline; cancelled to make WaitFor test its condition again.
  asio::steady_timer signal_;
  // Paces the scenario: start delay, reports, heartbeats and reconnect pauses.
  asio::steady_timer tick_;
  Identity id_;
  // A reference, so the options passed to RunFleet must stay unchanged and alive until it returns.
  const FleetOptions& o_;
  Shared& shared_;
  std::string source_;
  std::minstd_rand random_;
  bool readerRunning_ = false;
  FleetStats local_;
  jt808::FrameSplitter splitter_;
  std::deque<common::Bytes> outbox_;
  bool writing_ = false;
  // Set when the connection is lost or ended on purpose; the loops and waits check it to stop.
  // Reset clears it for the next connection.
  bool closed_ = false;
  std::uint16_t serial_ = 0;
  std::optional<Reply> registration_;
  bool authenticated_ = false;
  bool loggedOut_ = false;
  // Reports not yet answered: serial to the time of sending.
  std::map<std::uint16_t, Clock::time_point> pending_;
  Position position_;
  std::map<std::uint16_t, std::uint8_t> generalReplies_;  // attachment frames answered: serial -> result
  std::optional<UploadVerdict> verdict_;
};

}  // namespace

FleetStats RunFleet(const FleetOptions& options) {
  asio::io_context io;
  Shared shared;
  const std::size_t count = options.vehicles.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Source addresses are dealt out in turn: with 3 of them, vehicle 4 gets index 4 % 3 = 1. An
    // empty string means no bind.
    std::string source = options.sources.empty() ? "" : options.sources[i % options.sources.size()];
    auto v = std::make_shared<Vehicle>(io, options.vehicles[i], options, shared, std::move(source));
    Clock::duration delay{};
    // Spreads the starts evenly: 4 vehicles over 1000 ms begin at 0, 250, 500 and 750 ms.
    if (count > 1 && options.connectSpread.count() > 0) delay = options.connectSpread * i / count;
    // The lambda holds a shared_ptr to the vehicle, which keeps it alive while Run is going.
    asio::co_spawn(
        io, [v, delay] { return v->Run(delay); }, asio::detached);
  }
  std::vector<std::thread> threads;
  // Starts one thread fewer than asked for, because the calling thread runs the context too; 0
  // therefore behaves like 1.
  for (std::size_t i = 1; i < std::max<std::size_t>(1, options.threads); ++i)
    threads.emplace_back([&] { io.run(); });
  // Returns when no work is left. The vehicles have to be spawned before this, as a context
  // without work would return at once.
  io.run();
  for (auto& t : threads) t.join();
  return std::move(shared.stats);
}

// Accepts two layouts: a plain array of objects with phone, plate and terminalId, or an object
// whose tables hold devices, with the phone nested in each device's settings and the plate taken
// from its id. Entries that are not objects are skipped.
common::Result<std::vector<Identity>> LoadFleetFile(const std::string& path, Edition edition) {
  std::ifstream in(path);
  if (!in) return common::Fail(fmt::format("cannot open {}", path));
  std::stringstream text;
  text << in.rdbuf();
  // The false turns off exceptions, so bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded()) return common::Fail(fmt::format("{} is not JSON", path));
  std::vector<Identity> out;
  auto add = [&](std::string phone, std::string plate, std::string terminalId) {
    Identity id;
    id.phone = std::move(phone);
    id.plate = std::move(plate);
    // An empty id leaves the default that Identity sets.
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
        // Devices without a phone number are skipped in this layout, as the number identifies the
        // terminal.
        if (!phone.empty()) add(phone, d.value("id", ""), "");
      }
    }
  }
  // An empty list is an error, so a successful result holds at least one vehicle.
  if (out.empty()) return common::Fail(fmt::format("{} lists no vehicles", path));
  return out;
}

}  // namespace jt808_sim
