/*
 * Runs a load test with a fleet of simulated terminals and measures how quickly the server replies
 * to their location reports. RunLoad spreads the terminals over one io_context per thread and
 * starts a coroutine for each. Each coroutine connects, registers and authenticates, then parks
 * until a separate starter thread releases the whole fleet together. From then on a terminal keeps
 * one report in flight and records its latency or its loss. Counters and logs belong to one thread
 * each, so they need no locks and are merged after the threads have joined; just two atomic
 * counters are shared during the run.
 */
#include "jt808_sim/load.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <cmath>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "jt808/message_ids.h"

namespace jt808_sim {

using asio::use_awaitable;
using asio::experimental::as_tuple;

void LoadStats::Answer(LoadClock::duration latency) {
  ++answered;
  // Clamping keeps the cast to 32 bits valid: a negative latency becomes 0, and one beyond about
  // 4295 seconds is stored as the largest value instead of wrapping to a small one.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
  latenciesUs.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, UINT32_MAX)));
}

// Adds the result of another thread. Counters add up and the samples are joined, because quantiles
// can't be computed from the quantiles of the parts.
void LoadStats::Merge(const LoadStats& o) {
  terminals += o.terminals;
  connected += o.connected;
  authenticated += o.authenticated;
  failures += o.failures;
  connectFailed += o.connectFailed;
  unregistered += o.unregistered;
  unauthenticated += o.unauthenticated;
  closed += o.closed;
  sent += o.sent;
  answered += o.answered;
  lost += o.lost;
  latenciesUs.insert(latenciesUs.end(), o.latenciesUs.begin(), o.latenciesUs.end());
  // The threads report over the same window, so the longest time is kept; adding the times would
  // divide the rate by the number of threads.
  seconds = std::max(seconds, o.seconds);
}

// Nearest-rank quantile: the smallest sample with at least the share q of the samples at or below
// it. With 5 samples, q=0.5 gives ceil(2.5)=3, so index 2, the third smallest; q=1.0 gives index
// 4, the maximum. Without samples the result is 0.
double LoadStats::LatencyMs(double q) const {
  if (latenciesUs.empty()) return 0;
  // nth_element reorders its input, so this const method works on a copy. It puts just the wanted
  // element in its sorted place, which is cheaper than a full sort.
  std::vector<std::uint32_t> v = latenciesUs;
  const auto n = v.size();
  auto rank = static_cast<std::size_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(n)));
  // q=0 gives rank 0, which has no element before it and so maps to the first; min guards the
  // upper end against rounding.
  const std::size_t i = rank == 0 ? 0 : std::min(rank, n) - 1;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return static_cast<double>(v[i]) / 1000.0;
}

// One flat JSON object on one line. The load mode in main.cpp cuts off its outer braces to add
// more members, so it must keep starting with { and ending with }.
std::string LoadStats::SummaryJson() const {
  return fmt::format(
      R"({{"terminals":{},"connected":{},"authenticated":{},"failures":{},"connectFailed":{},"unregistered":{},)"
      R"("unauthenticated":{},"closed":{},"sent":{},"answered":{},"lost":{},)"
      R"("p50Ms":{:.3f},"p99Ms":{:.3f},"maxMs":{:.3f},"reportsPerSecond":{:.1f},"seconds":{:.1f}}})",
      terminals, connected, authenticated, failures, connectFailed, unregistered, unauthenticated, closed,
      sent, answered, lost, LatencyMs(0.5), LatencyMs(0.99), LatencyMs(1.0), ReportsPerSecond(), seconds);
}

std::string LoadStats::SummaryText() const {
  return fmt::format(
      "terminals={} connected={} authenticated={} failures={} reports sent={} answered={} lost={} "
      "latency ms p50={:.3f} p99={:.3f} max={:.3f} achieved={:.1f} reports/s over {:.1f} s",
      terminals, connected, authenticated, failures, sent, answered, lost, LatencyMs(0.5), LatencyMs(0.99),
      LatencyMs(1.0), ReportsPerSecond(), seconds);
}

// Reads CPU time and resident memory from Linux /proc. Returns nothing if the process has no
// readable stat line, for example because it has exited.
std::optional<ProcessSample> SampleProcess(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first word read is field 3.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  ProcessSample s;
  // The kernel counts CPU time in clock ticks: 250 ticks at 100 ticks per second are 2500 ms. The
  // value is cumulative since the process began, so the load of a phase is the difference of two
  // samples.
  s.cpuMs = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  while (std::getline(status, line)) {
    // rfind with position 0 tests for the prefix. stoull skips the blanks before the number and
    // stops at the unit behind it.
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stoull(line.substr(6));
  }
  return s;
}

namespace {

// One terminal of the load: connects, registers, authenticates, then sends a
// location report at each of its times and waits for its reply (or its
// deadline) before the next. It never closes its connection itself: the run
// samples the watched process while every connection is still open.
// A location report as it went out, for the report log.
struct SentReport {
  // An index keeps the record small while reports are going out; the phone is looked up when the
  // log is written.
  std::uint32_t terminal;  // index into the vehicles
  std::uint32_t mileage;   // 0.1 km
  std::int64_t unixUs;
};

class Terminal final {
 public:
  Terminal(asio::io_context& io, Identity id, const LoadOptions& o, LoadStats& stats,
           std::atomic<std::uint64_t>& authenticated, std::atomic<std::uint64_t>& settled, std::string source,
           std::uint32_t index, std::vector<SentReport>* log)
      : source_(std::move(source)),
        index_(index),
        log_(log),
        socket_(io),
        timer_(io),
        watchdog_(io),
        id_(std::move(id)),
        o_(o),
        stats_(stats),
        authenticated_(authenticated),
        settled_(settled),
        report_(o.replyTimeout) {}

  // Reporting begins at `start` (called on the terminal's own thread).
  void Go(LoadClock::time_point start) {
    start_ = start;
    timer_.cancel();
  }

  // `offset`: where in each interval this terminal's reports fall.
  asio::awaitable<void> Run(asio::ip::tcp::endpoint endpoint, LoadClock::time_point connectAt,
                            LoadClock::duration offset, LoadClock::duration interval) {
    co_await Connect(endpoint, connectAt);
    // Counts terminals that failed as well as those that authenticated; otherwise one refused
    // terminal would hold the starter until its time limit.
    settled_.fetch_add(1, std::memory_order_relaxed);
    if (!authenticated_now_) co_return;
    // Every terminal starts reporting at once, when the whole fleet is in.
    if (!start_) {
      // A timer that never expires by itself serves as an event: Go cancels it to wake the
      // coroutine. The pending wait also keeps this thread's io_context from running out of work.
      timer_.expires_at(LoadClock::time_point::max());
      co_await timer_.async_wait(as_tuple(use_awaitable));
    }
    if (!start_) co_return;
    const auto end = *start_ + o_.duration;
    auto next = *start_ + offset;
    // The end time is checked before each report, so a report sent just before it may still wait
    // for its reply beyond the window.
    while (next < end && !closed_) {
      timer_.expires_at(next);
      co_await timer_.async_wait(as_tuple(use_awaitable));
      position_.latitude += 0.0001;
      position_.longitude += 0.0001;
      position_.direction = static_cast<std::uint16_t>((position_.direction + 1) % 360);
      position_.mileageKm += 0.1;
      // If the write fails, Send sets closed_ and Await returns at once, so the report counts as
      // sent and lost. Thus sent always equals answered plus lost once the loop is left.
      const std::uint16_t serial = Send(jt808::UP_POSINFO, LocationBody(position_));
      report_.Sent(serial, LoadClock::now());
      if (log_) {
        // Wall-clock time, so that the log can be compared with times taken by other processes;
        // latency is measured on LoadClock instead.
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // Rounding absorbs the error of repeatedly adding 0.1: ten additions from 0 give
        // 0.9999999999999999, which truncation would log as 9 units instead of 10. Mileage grows
        // by one unit per report, so it tells apart the reports of one terminal.
        log_->push_back(
            {index_, static_cast<std::uint32_t>(std::llround(position_.mileageKm * 10)), us.count()});
      }
      ++stats_.sent;
      std::optional<LoadClock::duration> latency;
      co_await Await(
          [&](const Reply& r) {
            if (r.msg.Type != jt808::PLATFORM_COMMONUSERESP || r.answeredType != jt808::UP_POSINFO)
              return false;
            // The matcher also takes the time, so latency ends when the reply is examined. If
            // Answered yields nothing for this serial, the frame is dropped and the wait goes on.
            // The result code isn't looked at: a refusal counts as an answer too.
            latency = report_.Answered(r.answeredSerial, LoadClock::now());
            return latency.has_value();
          },
          report_.Deadline());
      if (latency) {
        stats_.Answer(*latency);
      } else {
        // Given up at its deadline, or the connection is gone: lost either way.
        report_.Expire(report_.Deadline());
        ++stats_.lost;
      }
      // A late reply delays the next report; missed times are not made up in a burst.
      next += interval;
      // With an interval of 1000 ms, a report due at 5000 and answered at 7300 puts the next one
      // at 7300, not 6000, and later ones count from there.
      next = std::max(next, LoadClock::now());
    }
    if (closed_) {
      ++stats_.failures;
      ++stats_.closed;
    }
  }

 private:
  // Connects, registers and authenticates; sets authenticated_now_ when all went well.
  asio::awaitable<void> Connect(asio::ip::tcp::endpoint endpoint, LoadClock::time_point connectAt) {
    // Waits for this terminal's turn in the connection spread; a time already past completes at
    // once.
    timer_.expires_at(connectAt);
    co_await timer_.async_wait(as_tuple(use_awaitable));
    if (!source_.empty()) {
      std::error_code ec;
      auto address = asio::ip::make_address(source_, ec);
      // Binding needs an open socket, so it is opened here; without a source address async_connect
      // opens it itself. The source must be of the same address family as the endpoint, or the
      // bind fails and counts as a failed connection.
      if (!ec) socket_.open(endpoint.protocol(), ec);
#ifdef IP_BIND_ADDRESS_NO_PORT
      // The port is chosen at connect time, per destination: more connections fit.
      const int one = 1;
      if (!ec) ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
      if (!ec) socket_.bind({address, 0}, ec);
      if (ec) {
        ++stats_.failures;
        ++stats_.connectFailed;
        co_return;
      }
    }
    auto [cec] = co_await socket_.async_connect(endpoint, as_tuple(use_awaitable));
    if (cec) {
      ++stats_.failures;
      ++stats_.connectFailed;
      co_return;
    }
    std::error_code ignored;
    // Sends small frames at once instead of holding them back to be combined, which would add to
    // the measured latency. Failing to set it is no reason to give up the terminal.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    ++stats_.connected;

    Send(jt808::TERMINAL_REGISTER, RegisterBody(id_));
    auto reg = co_await Await([](const Reply& r) { return r.msg.Type == jt808::TERMINAL_REGISTERRESP; },
                              LoadClock::now() + o_.replyTimeout);
    // No reply covers both a passed deadline and a lost connection; either counts as unregistered,
    // as does a non-zero result.
    if (!reg || reg->result != 0) {
      ++stats_.failures;
      ++stats_.unregistered;
      co_return;
    }
    Send(jt808::TERMINAL_AUTH, AuthBody(id_, reg->authCode));
    auto auth = co_await Await(
        [](const Reply& r) {
          // The same general response type answers several messages, so the answered type must
          // match as well.
          return r.msg.Type == jt808::PLATFORM_COMMONUSERESP && r.answeredType == jt808::TERMINAL_AUTH;
        },
        LoadClock::now() + o_.replyTimeout);
    if (!auth || auth->result != 0) {
      ++stats_.failures;
      ++stats_.unauthenticated;
      co_return;
    }
    // This counter belongs to the thread's own statistics; the atomic one beside it is what the
    // starter thread may read while the run goes on.
    ++stats_.authenticated;
    authenticated_.fetch_add(1, std::memory_order_relaxed);
    authenticated_now_ = true;
  }

  // Returns the serial used, which a reply quotes back. Serials start at 0 with the registration,
  // so the authentication has 1 and the first report 2; after 65535 they wrap to 0. A serial is
  // used up even if no frame could be built.
  std::uint16_t Send(std::uint16_t type, const common::Bytes& body) {
    const std::uint16_t serial = serial_++;
    auto frame = EncodeFrame(id_, type, serial, body);
    if (!frame) return serial;
    // The replies are waited for one at a time, so one write at a time suffices;
    // a frame is small enough for the socket buffer.
    std::error_code ec;
    asio::write(socket_, asio::buffer(*frame), ec);
    if (ec) closed_ = true;
    return serial;
  }

  // Reads until a frame that `match` takes arrives (returned) or `deadline`
  // passes or the connection ends (nothing). Frames not taken are dropped.
  template <typename Match>
  asio::awaitable<std::optional<Reply>> Await(Match match, LoadClock::time_point deadline) {
    while (!closed_) {
      // One read may bring several frames, and those behind a match stay queued for the next call.
      // The queue is emptied before the deadline is checked, so a reply already read still counts.
      while (!received_.empty()) {
        Reply r = std::move(received_.front());
        received_.pop_front();
        if (match(r)) co_return r;
      }
      if (LoadClock::now() >= deadline) break;
      watchdog_.expires_at(deadline);
      // Cancelling the read is how the deadline interrupts it. Setting or cancelling the timer
      // ends an older wait with an error, which the handler ignores.
      watchdog_.async_wait([this](std::error_code ec) {
        if (!ec) socket_.cancel();
      });
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf_), as_tuple(use_awaitable));
      watchdog_.cancel();
      // An aborted read means the watchdog fired, not that the connection is lost: the loop goes
      // round, finds the deadline passed and leaves with the connection intact.
      if (ec == asio::error::operation_aborted) continue;
      if (ec) {
        closed_ = true;
        break;
      }
      (void)splitter_.Split(std::span<const std::uint8_t>(buf_.data(), n),
                            [&](std::span<const std::uint8_t> f) {
                              if (auto r = DecodeReply(f)) received_.push_back(std::move(*r));
                            });
    }
    co_return std::nullopt;
  }

  std::string source_;
  std::uint32_t index_;
  std::vector<SentReport>* log_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer watchdog_;
  Identity id_;
  // These references point into RunLoad's frame and its caller's options, which must outlive the
  // terminal.
  const LoadOptions& o_;
  LoadStats& stats_;
  std::atomic<std::uint64_t>& authenticated_;
  std::atomic<std::uint64_t>& settled_;
  // Empty until Go has run. Go is posted to this terminal's own io_context, so no lock is needed.
  std::optional<LoadClock::time_point> start_;
  bool authenticated_now_ = false;
  OutstandingReport report_;
  Position position_;
  jt808::FrameSplitter splitter_;
  std::array<std::uint8_t, 512> buf_{};
  std::deque<Reply> received_;
  std::uint16_t serial_ = 0;
  bool closed_ = false;
};

}  // namespace

LoadResult RunLoad(const LoadOptions& o) {
  LoadResult result;
  if (o.watchPid) result.before = SampleProcess(*o.watchPid);
  // The calling thread runs the first context itself, so there must be at least one.
  const std::size_t threads = std::max<std::size_t>(1, o.threads);
  const std::size_t count = o.vehicles.size();
  asio::ip::tcp::endpoint endpoint;
  {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    auto found = resolver.resolve(o.host, std::to_string(o.port), ec);
    if (ec || found.empty()) {
      result.stats.terminals = count;
      // Without an address no terminal can start, so all count as failed, while the counters for
      // the kinds of failure stay as they were.
      result.stats.failures = count;
      return result;
    }
    endpoint = *found.begin();
  }
  const double rate = o.rate > 0 ? o.rate : 1.0;
  // A rate of 4 gives 250 ms; a rate that isn't positive has been replaced by 1, so this never
  // divides by zero.
  const auto interval =
      std::chrono::duration_cast<LoadClock::duration>(std::chrono::duration<double>(1.0 / rate));
  const auto start = LoadClock::now();

  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Sized once and never resized: the terminals hold references to their thread's element, and
  // pointers into the logs created below.
  std::vector<LoadStats> stats(threads);
  for (std::size_t t = 0; t < threads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  std::atomic<std::uint64_t> authenticated{0}, settled{0};
  std::vector<std::vector<SentReport>> logs(threads);
  std::vector<std::unique_ptr<Terminal>> terminals;
  terminals.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Deals the terminals out in turn. The starter relies on this rule to find them again: with 3
    // threads, thread 1 has terminals 1, 4, 7 and so on.
    const std::size_t t = i % threads;
    ++stats[t].terminals;
    std::string source = o.sources.empty() ? "" : o.sources[i % o.sources.size()];
    terminals.push_back(std::make_unique<Terminal>(*ios[t], o.vehicles[i], o, stats[t], authenticated,
                                                   settled, std::move(source), static_cast<std::uint32_t>(i),
                                                   o.reportLog.empty() ? nullptr : &logs[t]));
    // Connections start evenly over the spread, and the reports fall evenly
    // over each interval, so neither arrives as one burst.
    const auto connectAt = start + (count > 1 ? o.connectSpread * i / count : LoadClock::duration{});
    // With 4 terminals and an interval of 1000 ms the offsets are 0, 250, 500 and 750 ms.
    const auto offset = interval * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(count);
    asio::co_spawn(*ios[t], terminals.back()->Run(endpoint, connectAt, offset, interval), asio::detached);
  }

  // Reporting begins once every terminal has authenticated or failed (or a
  // minute after the last connection started), and `settle` later.
  std::thread starter([&] {
    const auto giveUp = start + o.connectSpread + std::chrono::seconds(60);
    // The time limit keeps a terminal stuck while connecting from holding up the rest; it gets its
    // start time all the same and joins in if it authenticates later.
    while (settled.load() < count && LoadClock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(o.settle);
    if (o.startAtUnixMs > 0) {
      std::this_thread::sleep_until(
          std::chrono::system_clock::time_point(std::chrono::milliseconds(o.startAtUnixMs)));
    }
    // Taken after settling and before the first report, so that the difference to the last sample
    // covers the reporting phase without the logins.
    if (o.watchPid) result.reporting = SampleProcess(*o.watchPid);
    if (o.progress)
      o.progress(fmt::format(R"({{"type":"reporting","authenticated":{}}})", authenticated.load()));
    const auto reportingStart = LoadClock::now();
    for (std::size_t t = 0; t < threads; ++t) {
      // Posting runs Go on the thread that owns the terminal. One start time is shared by all
      // threads, so the offsets stay even across the whole fleet.
      asio::post(*ios[t], [&, t, reportingStart] {
        for (std::size_t i = t; i < count; i += threads) terminals[i]->Go(reportingStart);
      });
    }
  });
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back([&, t] { ios[t]->run(); });
  // Each run returns when its context has no work left, that is, when its terminals are done. A
  // context whose terminals all failed may return before the starter posts to it; that handler
  // then simply never runs.
  ios[0]->run();
  for (auto& w : workers) w.join();
  starter.join();
  // Every terminal has finished and every connection is still open.
  if (o.watchPid) result.reported = SampleProcess(*o.watchPid);
  if (o.progress) o.progress(R"({"type":"reported"})");
  for (auto& s : stats) {
    // This is the configured window, not the time measured.
    s.seconds = std::chrono::duration<double>(o.duration).count();
    result.stats.Merge(s);
  }
  if (!o.reportLog.empty()) {
    std::ofstream out(o.reportLog, std::ios::trunc);
    // Lines are grouped by thread and in sending order within each, so with several threads the
    // file as a whole isn't sorted by time.
    for (const auto& log : logs) {
      for (const auto& r : log)
        out << o.vehicles[r.terminal].phone << ' ' << r.mileage << ' ' << r.unixUs << '\n';
    }
  }
  // Destroying the terminals closes their connections, which must not happen before the last
  // process sample is taken.
  terminals.clear();
  return result;
}

}  // namespace jt808_sim
