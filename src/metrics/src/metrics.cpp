/*
 * Holds the counters of the process and renders them as Prometheus text. Each hook reaches the one
 * shared Registry through R(), picks a series by enum value, stream index or message id, and
 * changes it. Series with a fixed set of labels are made together with the Registry, those of
 * message ids when an id is first counted. Latencies live outside the library's registry, in
 * Latency objects, and join the other families in Serialize. The label tables are indexed by the
 * header's enums, so the two must stay in the same order.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

namespace metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

// Message ids with a series of their own; every other id counts as "other".
constexpr std::uint16_t kKnownIds[] = {
    0x0001, 0x0002, 0x0003, 0x0100, 0x0102, 0x0104, 0x0107, 0x0108, 0x0200, 0x0201, 0x0704,
    0x0800, 0x0801, 0x0802, 0x0805, 0x0900, 0x0B02, 0x0B03, 0x0B04, 0x0B05, 0x0B09, 0x1210,
    0x1211, 0x1212, 0x8001, 0x8003, 0x8100, 0x8103, 0x8104, 0x8105, 0x8106, 0x8107, 0x8108,
    0x8201, 0x8202, 0x8203, 0x8300, 0x8600, 0x8601, 0x8602, 0x8603, 0x8604, 0x8605, 0x8606,
    0x8607, 0x8800, 0x8801, 0x8802, 0x8803, 0x8804, 0x8805, 0x8900, 0x9208, 0x9212};
constexpr std::size_t kIdSlots = std::size(kKnownIds) + 1;  // slot 0: "other"

// This table and the two after it are indexed by the enum's numeric value, so a new enumerator
// needs its text at the same position.
constexpr const char* kCloseReasons[] = {"eof", "idle", "error", "closed"};
constexpr const char* kDecodeKinds[] = {"short_read", "noise",   "stale_partial", "split",
                                        "packet",     "version", "message"};
constexpr const char* kMethods[] = {"Event", "CommandLog", "UpdateTableData", "FindTableData", "HealthCheck"};
// The array's size comes from the constant, so a surplus name does not compile, but a missing one
// would leave a null pointer for Series to use as a label.
constexpr const char* kStreams[kPlatformStreams] = {"Schema",   "Start", "Run",      "WriteTag",
                                                    "BatchRun", "Debug", "HttpProxy"};
// Indexed by the terminal's result code, 0 to 4; the last entry takes the codes above that, so it
// has to stay last.
constexpr const char* kCommandResults[] = {"success",       "failure",         "bad_request",
                                           "not_supported", "alarm_confirmed", "other"};
// The "message" and "reason" labels of each refusal, in the enum's order.
constexpr std::pair<const char*, const char*> kRefusals[] = {
    {"register", "vehicle_registered"},  {"register", "vehicle_not_found"},
    {"register", "terminal_registered"}, {"register", "terminal_not_found"},
    {"authenticate", "not_registered"},  {"authenticate", "unknown_terminal"},
    {"authenticate", "wrong_code"},
};
// These checks compare lengths alone: two swapped entries would still compile and count under each
// other's label.
static_assert(std::size(kRefusals) == static_cast<std::size_t>(Refusal::kCount));
static_assert(std::size(kCloseReasons) == static_cast<std::size_t>(CloseReason::kCount));
static_assert(std::size(kDecodeKinds) == static_cast<std::size_t>(DecodeFailure::kCount));
static_assert(std::size(kMethods) == static_cast<std::size_t>(PlatformMethod::kCount));

// Bucket bounds: broker publishes and platform calls both run from well under
// a millisecond on a local network to their time-outs.
constexpr double kBoundsSeconds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// The 14 bounds give 15 buckets. The bounds must stay in ascending order, because Observe stops at
// the first one that is not exceeded.
constexpr std::size_t kBuckets = std::size(kBoundsSeconds) + 1;  // the last: +Inf

// A latency histogram whose observation is two relaxed atomic adds: the I/O
// threads that publish share no lock (the library's histogram takes a mutex).
class Latency {
 public:
  // Finds the first bound the duration does not exceed and counts it there: 3 ms passes 0.5, 1 and
  // 2.5 ms and lands at index 3, the 5 ms bucket. More than 10 s runs off the bounds to index 14,
  // the +Inf bucket.
  void Observe(std::chrono::steady_clock::duration d) {
    // A negative duration would turn into a huge unsigned number, so it counts as zero.
    const auto ns = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
    std::size_t i = 0;
    while (i < std::size(kBoundsNs) && ns > kBoundsNs[i]) ++i;
    // Relaxed order is enough because neither counter is used to publish other data. A scrape
    // between the two adds may see the observation without its time.
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sumNs_.fetch_add(ns, std::memory_order_relaxed);
  }

  // Turns the separate bucket counts into the running totals that Prometheus expects: counts of 2,
  // 1 and 0 are reported as 2, 3 and 3.
  prometheus::ClientMetric Collect(std::vector<prometheus::ClientMetric::Label> labels) const {
    prometheus::ClientMetric m;
    m.label = std::move(labels);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      cumulative += counts_[i].load(std::memory_order_relaxed);
      m.histogram.bucket.push_back({cumulative, i < std::size(kBoundsSeconds)
                                                    ? kBoundsSeconds[i]
                                                    : std::numeric_limits<double>::infinity()});
    }
    // Taken from the same running total as the buckets, so the count equals the +Inf bucket even
    // while other threads are observing.
    m.histogram.sample_count = cumulative;
    // The sum is gathered in nanoseconds and reported in seconds, the unit of the bounds and of
    // the metric names.
    m.histogram.sample_sum = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
    return m;
  }

 private:
  // The bounds as whole nanoseconds, worked out at compile time so that Observe compares integers.
  // Adding 0.5 rounds to the nearest value, since a decimal such as 0.0005 has no exact double and
  // the product could fall just below the whole number.
  static constexpr auto kBoundsNs = [] {
    std::array<std::uint64_t, std::size(kBoundsSeconds)> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint64_t>(kBoundsSeconds[i] * 1e9 + 0.5);
    return out;
  }();
  // Each element holds its own bucket's count, not a running total, so an observation touches one
  // bucket.
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  // In 64 bits, nanoseconds add up to more than 500 years of summed latency before they wrap.
  std::atomic<std::uint64_t> sumNs_{0};
};

// Gives a family without samples; CollectLatencies adds the metrics to it.
prometheus::MetricFamily HistogramFamily(std::string name, std::string help) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = prometheus::MetricType::Histogram;
  return f;
}

// The per-message-id counters of one direction: the series of an id is made
// the first time the id is counted and found by index from then on.
class ById {
 public:
  explicit ById(Family<Counter>& family) : family_(family) {}

  void Increment(std::uint16_t id) {
    // The table has an entry for each 16-bit value, so an id sent by a terminal needs no range
    // check.
    const std::size_t slot = kSlotOf[id];
    // The acquire pairs with the release in Make, so a thread that sees the pointer also sees the
    // finished counter. Once the series exists, this path does not take mu_.
    Counter* c = slots_[slot].load(std::memory_order_acquire);
    if (c == nullptr) c = Make(slot);
    c->Increment();
  }

 private:
  // Slow path for a slot that looked empty. Two threads may arrive together, so the slot is read
  // again under the lock and the second finds the counter made by the first.
  Counter* Make(std::size_t slot) {
    std::lock_guard lock(mu_);
    Counter* c = slots_[slot].load(std::memory_order_relaxed);
    if (c == nullptr) {
      // Slots are shifted by one against kKnownIds: 0x0200 is at position 8, has slot 9 and gets
      // the label "0x0200".
      const std::string label =
          slot == 0 ? std::string("other") : fmt::format("0x{:04X}", kKnownIds[slot - 1]);
      // The family owns the counter and keeps it at the same address, which is why a plain pointer
      // can be cached for later calls.
      c = &family_.Add({{"msg_id", label}});
      slots_[slot].store(c, std::memory_order_release);
    }
    return c;
  }

  static const std::array<std::uint8_t, 65536> kSlotOf;
  Family<Counter>& family_;
  std::mutex mu_;
  // Null until an id is first counted, so the output lists just the ids that have occurred.
  std::array<std::atomic<Counter*>, kIdSlots> slots_{};
};

const std::array<std::uint8_t, 65536> ById::kSlotOf = [] {
  // Slot numbers are stored in one byte, so the slots, "other" included, may not exceed 256.
  static_assert(kIdSlots <= 256);
  // Zero filling sends ids that are not listed to slot 0, the "other" series.
  std::array<std::uint8_t, 65536> slots{};
  for (std::size_t i = 0; i < std::size(kKnownIds); ++i)
    slots[kKnownIds[i]] = static_cast<std::uint8_t>(i + 1);
  return slots;
}();

// Adds one series per value, in the order of `values`, so the caller can index the result by enum.
// Making them up front lets them show as 0 before the first event.
template <typename T, std::size_t N>
std::array<T*, N> Series(Family<T>& family, const char* label, const char* const (&values)[N]) {
  std::array<T*, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = &family.Add({{label, values[i]}});
  return out;
}

// Members are initialised in the order they are declared. `registry` must stay first, because the
// initialisers below register their families with it, and it keeps alive what the references and
// pointers here refer to.
struct Registry {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();

  // Follows connections up and down, so it is right only while accepted and closed calls come in
  // pairs.
  Gauge& connectionsOpen = prometheus::BuildGauge()
                               .Name("jt808_connections_open")
                               .Help("Terminal connections open now")
                               .Register(*registry)
                               .Add({});
  Counter& connectionsAccepted = prometheus::BuildCounter()
                                     .Name("jt808_connections_accepted_total")
                                     .Help("Terminal connections accepted")
                                     .Register(*registry)
                                     .Add({});
  std::array<Counter*, std::size(kCloseReasons)> connectionsClosed =
      Series(prometheus::BuildCounter()
                 .Name("jt808_connections_closed_total")
                 .Help("Terminal connections closed, by reason")
                 .Register(*registry),
             "reason", kCloseReasons);
  // Has to stay above the two gauges that follow, since they are created from it.
  Family<Gauge>& sessions = prometheus::BuildGauge()
                                .Name("jt808_sessions")
                                .Help(
                                    "Terminal connections by state: connected (not yet authenticated) "
                                    "or authenticated")
                                .Register(*registry);
  Gauge& sessionsConnected = sessions.Add({{"state", "connected"}});
  Gauge& sessionsAuthenticated = sessions.Add({{"state", "authenticated"}});
  ById framesIn{prometheus::BuildCounter()
                    .Name("jt808_frames_in_total")
                    .Help("Frames decoded from terminals, by message id")
                    .Register(*registry)};
  ById framesOut{prometheus::BuildCounter()
                     .Name("jt808_frames_out_total")
                     .Help("Frames written to terminals, by message id")
                     .Register(*registry)};
  std::array<Counter*, std::size(kDecodeKinds)> decodeFailures =
      Series(prometheus::BuildCounter()
                 .Name("jt808_decode_failures_total")
                 .Help("Terminal input that could not be decoded, by kind")
                 .Register(*registry),
             "kind", kDecodeKinds);
  Counter& pointsPublished = prometheus::BuildCounter()
                                 .Name("jt808_points_published_total")
                                 .Help("Data points the broker accepted")
                                 .Register(*registry)
                                 .Add({});
  Counter& pointsFailed = prometheus::BuildCounter()
                              .Name("jt808_points_failed_total")
                              .Help("Data points that could not be built or published")
                              .Register(*registry)
                              .Add({});
  // Neither histogram is registered with `registry`, so collecting that alone would miss them;
  // CollectLatencies adds them.
  Latency publishSeconds;                                // jt808_broker_publish_seconds
  std::array<Latency, std::size(kMethods)> callSeconds;  // jt808_platform_call_seconds{method}
  std::array<Counter*, std::size(kMethods)> callFailures =
      Series(prometheus::BuildCounter()
                 .Name("jt808_platform_call_failures_total")
                 .Help("Failed calls to the platform's driver service, by method")
                 .Register(*registry),
             "method", kMethods);
  std::array<Gauge*, kPlatformStreams> streamOpen =
      Series(prometheus::BuildGauge()
                 .Name("jt808_platform_stream_open")
                 .Help("1 while the platform stream is open, else 0")
                 .Register(*registry),
             "stream", kStreams);
  // Set through its own hook, not summed from streamOpen, so the caller has to keep the two in
  // step.
  Gauge& streamsOpen = prometheus::BuildGauge()
                           .Name("jt808_platform_streams_open")
                           .Help("Platform streams open now, of the 7 a healthy session holds")
                           .Register(*registry)
                           .Add({});
  Gauge& configurationReceived =
      prometheus::BuildGauge()
          .Name("jt808_configuration_received")
          .Help("1 once the platform's configuration push has been applied, else 0")
          .Register(*registry)
          .Add({});
  Gauge& brokerConnected = prometheus::BuildGauge()
                               .Name("jt808_broker_connected")
                               .Help("1 while the broker connection is up, else 0")
                               .Register(*registry)
                               .Add({});
  // Built by hand because these series carry two labels, while Series sets one.
  std::array<Counter*, std::size(kRefusals)> refused = [this] {
    auto& family = prometheus::BuildCounter()
                       .Name("jt808_terminals_refused_total")
                       .Help("Registrations and authentications refused, by message and reason")
                       .Register(*registry);
    std::array<Counter*, std::size(kRefusals)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = &family.Add({{"message", kRefusals[i].first}, {"reason", kRefusals[i].second}});
    }
    return out;
  }();
  Counter& attachmentFiles = prometheus::BuildCounter()
                                 .Name("jt808_attachment_files_stored_total")
                                 .Help("Alarm attachment files written to disk")
                                 .Register(*registry)
                                 .Add({});
  Counter& attachmentBytes = prometheus::BuildCounter()
                                 .Name("jt808_attachment_bytes_stored_total")
                                 .Help("Bytes of the alarm attachment files written to disk")
                                 .Register(*registry)
                                 .Add({});
  Counter& commandsSent = prometheus::BuildCounter()
                              .Name("jt808_commands_sent_total")
                              .Help("Commands written to terminals")
                              .Register(*registry)
                              .Add({});
  std::array<Counter*, std::size(kCommandResults)> commandsAnswered =
      Series(prometheus::BuildCounter()
                 .Name("jt808_commands_answered_total")
                 .Help("Commands the terminal answered, by the answer's result")
                 .Register(*registry),
             "result", kCommandResults);
  Counter& commandsTimedOut = prometheus::BuildCounter()
                                  .Name("jt808_commands_timed_out_total")
                                  .Help("Commands that got no answer in time")
                                  .Register(*registry)
                                  .Add({});
};

// The histograms kept outside the library's registry, in its exposition form.
std::vector<prometheus::MetricFamily> CollectLatencies(const Registry& r) {
  std::vector<prometheus::MetricFamily> out;
  out.push_back(HistogramFamily("jt808_broker_publish_seconds",
                                "Time from handing a data point to the runtime (building its document, then "
                                "the broker publish) to its outcome"));
  out.back().metric.push_back(r.publishSeconds.Collect({}));
  out.push_back(HistogramFamily("jt808_platform_call_seconds",
                                "Duration of calls to the platform's driver service, by method"));
  // back() is now the platform call family, so this loop has to follow its push_back. Methods not
  // called yet appear with zero counts.
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    out.back().metric.push_back(r.callSeconds[i].Collect({{"method", kMethods[i]}}));
  }
  return out;
}

// Made on first use and never destroyed: hooks may run while the process ends.
Registry& R() {
  // The language guarantees that a local static is initialised once, even when several threads
  // make the first call together.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void ConnectionAccepted() {
  Registry& r = R();
  r.connectionsAccepted.Increment();
  r.connectionsOpen.Increment();
}

// Call it once for each connection reported as accepted: a missed or repeated call leaves the open
// gauge wrong from then on. The reason indexes the array unchecked, so kCount must not be passed.
void ConnectionClosed(CloseReason reason) {
  Registry& r = R();
  r.connectionsClosed[static_cast<std::size_t>(reason)]->Increment();
  r.connectionsOpen.Decrement();
}

void FrameIn(std::uint16_t messageId) { R().framesIn.Increment(messageId); }
void FrameOut(std::uint16_t messageId) { R().framesOut.Increment(messageId); }
// The kind is used as an index without a check, so it must be one of the values before kCount.
void DecodeFailed(DecodeFailure kind) { R().decodeFailures[static_cast<std::size_t>(kind)]->Increment(); }

// Overwrites both gauges with fresh counts, so an error in one count does not carry over to the
// next.
void SetSessions(std::size_t connected, std::size_t authenticated) {
  Registry& r = R();
  r.sessionsConnected.Set(static_cast<double>(connected));
  r.sessionsAuthenticated.Set(static_cast<double>(authenticated));
}

// Failed points are timed as well, so the histogram's count covers published and failed points
// together.
void PointDone(std::chrono::steady_clock::duration took, bool published) {
  Registry& r = R();
  r.publishSeconds.Observe(took);
  (published ? r.pointsPublished : r.pointsFailed).Increment();
}

// Time is recorded for failures too. The histogram's count is therefore the number of calls, and
// the failure counter a part of it.
void PlatformCallDone(PlatformMethod method, std::chrono::steady_clock::duration took, bool ok) {
  Registry& r = R();
  const auto i = static_cast<std::size_t>(method);
  r.callSeconds[i].Observe(took);
  if (!ok) r.callFailures[i]->Increment();
}

void PlatformStream(int index, bool open) {
  // Indexes outside 0 to 6 are ignored instead of reaching past the array.
  if (index < 0 || index >= kPlatformStreams) return;
  R().streamOpen[static_cast<std::size_t>(index)]->Set(open ? 1 : 0);
}

void PlatformStreamsOpen(int count) { R().streamsOpen.Set(count); }

void ConfigurationReceived(bool received) { R().configurationReceived.Set(received ? 1 : 0); }

void BrokerConnected(bool connected) { R().brokerConnected.Set(connected ? 1 : 0); }

// The text is a string literal, so the pointer stays valid for the whole run. A value outside the
// table gives "other", while TerminalRefused counts nothing for it.
const char* RefusalLabel(Refusal reason) {
  const auto i = static_cast<std::size_t>(reason);
  return i < std::size(kRefusals) ? kRefusals[i].second : "other";
}

void TerminalRefused(Refusal reason) {
  const auto i = static_cast<std::size_t>(reason);
  if (i < std::size(kRefusals)) R().refused[i]->Increment();
}

void AttachmentStored(std::uint64_t bytes) {
  Registry& r = R();
  r.attachmentFiles.Increment();
  // The library counts in doubles, which hold whole numbers exactly up to 2^53, so byte totals
  // stay exact far beyond usual sizes.
  r.attachmentBytes.Increment(static_cast<double>(bytes));
}

void CommandSent() { R().commandsSent.Increment(); }

void CommandAnswered(std::uint8_t result) {
  // Limits the code to the last index, 5: result 3 counts as "not_supported", result 9 as "other".
  const std::size_t i = std::min<std::size_t>(result, std::size(kCommandResults) - 1);
  R().commandsAnswered[i]->Increment();
}

void CommandTimedOut() { R().commandsTimedOut.Increment(); }

// Hooks may run during the export, so the values are not one snapshot of a single moment. The
// session gauges show what SetSessions last stored; a caller that wants current numbers sets them
// first.
std::string Serialize() {
  Registry& r = R();
  auto families = r.registry->Collect();
  // Appended after the registry's families, so that one serializer call writes both groups in the
  // same format.
  for (auto& f : CollectLatencies(r)) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace metrics
