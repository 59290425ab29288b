// The driver over real sockets on 127.0.0.1, with an App that records what
// the driver hands to the platform.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "fixtures.h"
#include "jt808/diagnostics.h"
#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "jt808_sim/blocking_terminal.h"
#include "jt808_sim/commands.h"
#include "log_capture.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "terminal/jt808_driver.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using jt808_sim::BlockingTerminal;
using jt808_sim::Identity;

// One platform record update as the driver requested it, kept so that tests can compare table,
// record id and the exact set of fields.
struct UpdateCall {
  std::string table;
  std::string id;
  runtime::TableFields data;
};

// Records points, record updates and platform log lines. Completions run on a
// thread of its own, as the runtime's do.
class RecordingApp final : public runtime::App {
 public:
  RecordingApp() : worker_([this] { Work(); }) {}
  // Setting the flag under the mutex keeps the worker from missing it between testing its
  // condition and going to sleep. Work() leaves its loop only with an empty queue, so join()
  // returns after every queued completion has run.
  ~RecordingApp() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

  // Both switches are read on the worker when a job runs, not when the driver makes the call. A
  // test must therefore let earlier calls finish before it flips them, or those calls get the new
  // outcome.
  std::atomic<bool> failPoints{false};
  std::atomic<bool> failUpdates{false};

  // Counts all points since the app was created, the "online" ones included. On timeout it returns
  // what has arrived so far instead of failing, so callers check the size before they index.
  std::vector<runtime::Point> WaitPoints(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return points_.size() >= n; });
    return points_;
  }
  std::vector<runtime::Point> Points() {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::vector<UpdateCall> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  common::Status FindDevice(const common::Context&, const std::string&, const std::string&,
                            nlohmann::json&) override {
    return {};
  }
  std::string GetProjectId() const override { return "proj"; }
  void LogDebug(const std::string&, const std::string&, const nlohmann::json&) override {}
  // Runs on the caller's thread, so a line is visible as soon as the driver's call returns. It is
  // stored as table|id|message with empty parts kept, and get<std::string>() throws if the message
  // is not a JSON string.
  void LogError(const std::string& table, const std::string& id, const nlohmann::json& message) override {
    std::lock_guard lock(mu_);
    errors_.push_back(table + "|" + id + "|" + message.get<std::string>());
  }
  void LogInfo(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const std::string&, const nlohmann::json&) override {}
  common::Status RunLog(const common::Context&, const runtime::Log&) override { return {}; }
  // Tests hand the app to JT808Driver::Start themselves, so a call of this entry point is a
  // mistake and ends the process.
  [[noreturn]] void Start(runtime::Driver&) override { std::abort(); }
  // This and WritePoints fail on purpose and record nothing: a driver that used the blocking forms
  // would leave the updates and points the tests look for missing.
  common::Status UpdateTableData(const common::Context&, const std::string&, const std::string&,
                                 const runtime::TableFields&) override {
    return common::Fail("blocking form used on an I/O thread");
  }
  void UpdateTableDataAsync(const common::Context&, const std::string& table, const std::string& id,
                            const runtime::TableFields& data, runtime::Done done) override {
    // The job outlives this call, so it captures copies of the arguments, not references. The
    // context is not kept.
    Later([this, table, id, data, done] {
      if (failUpdates) return done(common::Fail("platform unavailable"));
      {
        std::lock_guard lock(mu_);
        updates_.push_back({table, id, data});
      }
      // The update is recorded before done runs. If the driver answers the terminal only from that
      // completion, a test that has read the answer can call Updates() without waiting, and the
      // tests below count on this.
      cv_.notify_all();
      done({});
    });
  }
  common::Status WriteEvent(const common::Context&, const runtime::Event&) override { return {}; }
  common::Status WritePoints(const common::Context&, const runtime::Point&) override {
    return common::Fail("blocking form used on an I/O thread");
  }
  void WritePointsAsync(const common::Context&, const runtime::Point& point, runtime::Done done) override {
    // Same order as for updates: record, wake the waiters, then complete. On failure done gets the
    // error and nothing is recorded, so Points() holds accepted points only.
    Later([this, point, done] {
      if (failPoints) return done(common::Fail("broker unavailable"));
      {
        std::lock_guard lock(mu_);
        points_.push_back(point);
      }
      cv_.notify_all();
      done({});
    });
  }
  common::Status WriteWarning(const common::Context&, const runtime::Warn&) override { return {}; }
  common::Status WriteWarningRecovery(const common::Context&, const std::string&, const std::string&,
                                      const runtime::WarnRecovery&) override {
    return {};
  }

 private:
  // Queues a job for the worker and returns at once, so no completion ever runs inside the
  // driver's own call. The worker and the threads in WaitPoints share cv_, hence notify_all:
  // waking a single waiter could pick the wrong one.
  void Later(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      // Reached with an empty queue only when stop_ is set. Jobs still queued at shutdown are run
      // first, so their completions are not lost.
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      // The mutex is released while the job runs, because the job locks mu_ itself to record its
      // result and its completion may queue further work through Later().
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::vector<runtime::Point> points_;
  std::vector<UpdateCall> updates_;
  std::vector<std::string> errors_;
  // Declared last so that the thread starts after the mutex, the queue and the flag it uses have
  // been constructed.
  std::thread worker_;
};

// The configuration given to Start. Vehicles 1 to 3 have only a phone number and must register
// first, 粤A00004 also fixes the terminal ID it accepts, and 粤A00005 is already registered with a
// known code, so tests can authenticate it directly.
constexpr const char* kFleet = R"({
  "id": "inst", "tables": [{"id": "t1", "project": "proj", "devices": [
    {"id": "粤A00001", "device": {"settings": {"mobileNumber": "13800000001"}}},
    {"id": "粤A00002", "device": {"settings": {"mobileNumber": "13800000002"}}},
    {"id": "粤A00003", "device": {"settings": {"mobileNumber": "13800000003"}}},
    {"id": "粤A00004", "device": {"settings": {"mobileNumber": "13800000004", "terminalid": "T000004"}}},
    {"id": "粤A00005", "device": {"settings": {"mobileNumber": "13800000005", "terminalid": "T000005",
                                               "authCode": "0123456789abcdef", "registeredVehicle": true}}}
  ]}]})";

// The terminal ID is "T" and the last six digits of the phone: 13800000004 gives T000004, which is
// what kFleet configures for that vehicle. A phone shorter than six characters makes substr throw.
Identity Vehicle(const std::string& phone, const std::string& plate,
                 jt808_sim::Edition edition = jt808_sim::Edition::k2013) {
  Identity id;
  id.phone = phone;
  id.plate = plate;
  id.terminalId = "T" + phone.substr(phone.size() - 6);
  id.edition = edition;
  return id;
}

// Takes the identity by value, so the caller's own is unchanged.
Identity WithTerminalId(Identity id, const std::string& terminalId) {
  id.terminalId = terminalId;
  return id;
}

// Waits until `done` holds, for state that offers no notification.
template <typename Pred>
bool test_wait(Pred done, std::chrono::milliseconds timeout = 5s) {
  // Nobody notifies this local condition variable; wait_for on it is just a pause of about 10 ms
  // between polls. The predicate is tested before the deadline, so it is evaluated at least once
  // even with a zero timeout.
  std::mutex mu;
  std::condition_variable cv;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv.wait_for(lock, 10ms);
  }
  return true;
}

common::Bytes ToBytes(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// Each test gets a driver on a port of its own with kFleet loaded, a recording app and a log
// capture. Tests play the terminal through Connect() and compare the replies with what app_ and
// logs_ collected. A test that needs other options resets driver_ and calls StartDriver again.
class DriverTest : public ::testing::Test {
 protected:
  // The empty function is spelled out with its type because a bare {} would also fit the overload
  // that takes milliseconds.
  void SetUp() override { StartDriver(std::function<void(DriverOptions&)>()); }

  void TearDown() override {
    // The driver goes first, while app_ and the sink's buffer still exist. The sink holds a
    // pointer to this fixture, so it has to be removed before the fixture is destroyed.
    driver_.reset();
    jt808::SetDiagnosticSink({});
  }

  // Lines the codec printed so far.
  std::vector<std::string> Diagnostics() {
    std::lock_guard lock(diagMu_);
    return diag_;
  }

  // Shorthand for tests that change nothing but the idle timeout.
  void StartDriver(std::chrono::milliseconds idle) {
    StartDriver([idle](DriverOptions& o) { o.IdleTimeout = idle; });
  }
  // Creates and starts a driver and replaces driver_. A failed ASSERT in here returns from this
  // helper only, not from a test that called it.
  void StartDriver(const std::function<void(DriverOptions&)>& tune) {
    jt808::SetDiagnosticSink([this](std::string_view line) {
      std::lock_guard lock(diagMu_);
      // The view is copied into a string because the line need not outlive the call. The lock is
      // needed as lines can come from the driver's threads while the test reads them.
      diag_.emplace_back(line);
    });
    logging::SetDefault(logging::Logger(logging::Format::kJson, logs_, {}, logging::InfoLevel));
    DriverOptions o;
    o.Host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so parallel runs do not collide. Connect() asks
    // the driver for the actual number.
    o.Port = 0;
    o.IoThreads = 2;
    o.Attachments.Dir = attachDir_;
    o.CommandTimeout = commandTimeout_;
    // Runs after the defaults above, so a test can override any of them. OnListenerFailed is set
    // afterwards and stays the fixture's: a listener failure always fails the test.
    if (tune) tune(o);
    o.OnListenerFailed = [](const common::Error& e) { ADD_FAILURE() << "listener failed: " << e.text(); };
    auto created = JT808Driver::Create(o);
    ASSERT_TRUE(created) << created.error().text();
    driver_ = std::move(*created);
    ASSERT_TRUE(driver_->Start(common::Context(), app_, ToBytes(kFleet)));
  }

  // A failed connection is recorded but the terminal is returned all the same, so the pointer is
  // never null.
  std::unique_ptr<BlockingTerminal> Connect(Identity id) {
    auto t = std::make_unique<BlockingTerminal>(std::move(id), "127.0.0.1", driver_->Port());
    EXPECT_TRUE(t->connected());
    return t;
  }

  // Sends a heartbeat and expects its reply: proves everything sent before it
  // was handled (and shows what got no reply).
  void ExpectHeartbeatAnswered(BlockingTerminal& t) {
    auto serial = t.Send(jt808::TERMINAL_HEARTBEAT, {});
    // Reads exactly one reply. Replies to earlier messages must have been taken before, otherwise
    // one of those is found here and the check fails.
    auto r = t.Next();
    ASSERT_TRUE(r.has_value()) << "no heartbeat reply";
    EXPECT_EQ(r->msg.Type, jt808::PLATFORM_COMMONUSERESP);
    EXPECT_EQ(r->answeredType, jt808::TERMINAL_HEARTBEAT);
    EXPECT_EQ(r->answeredSerial, serial);
  }
  // A registration as a probe on a connection without an authenticated session.
  void ExpectRegistrationIsNextReply(BlockingTerminal& t) {
    // A heartbeat cannot serve as the probe here, since it gets no reply before authentication.
    // The result code is not checked, but an accepted registration does change the vehicle's
    // stored record.
    auto serial = t.Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(t.identity()));
    auto r = t.Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->msg.Type, jt808::TERMINAL_REGISTERRESP);
    EXPECT_EQ(r->answeredSerial, serial);
  }

  // What the driver logs, at information level and above.
  std::shared_ptr<test_support::LogCapture> logs_ = std::make_shared<test_support::LogCapture>();
  // Declared before driver_, so that it is destroyed after the driver that was started with it.
  RecordingApp app_;
  // Read by StartDriver, so a new value takes effect only with a new driver. It is short to keep
  // the test of an unanswered command quick.
  std::chrono::milliseconds commandTimeout_{1500};
  test_support::ScratchDir scratch_;
  // Built from scratch_, which therefore has to stay declared above it.
  std::string attachDir_ = scratch_.path() + "/attachments";
  std::unique_ptr<JT808Driver> driver_;
  // Guards diag_. Both are declared after driver_ and would be destroyed before it, which is why
  // TearDown ends the driver and removes the sink explicitly.
  std::mutex diagMu_;
  std::vector<std::string> diag_;
};

// If a point carried one ID twice, the later value would win and the map would be smaller than the
// field list. Tests compare the two sizes to show that IDs are unique.
std::map<std::string, runtime::Value> FieldMap(const runtime::Point& p) {
  std::map<std::string, runtime::Value> m;
  for (const auto& f : p.Fields) m[f.Tag.ID] = f.Value;
  return m;
}

// The value of one series of the process's counters (0 when absent).
double Counter(const std::string& series) {
  // Counters belong to the whole process and keep their values from one test to the next, so
  // callers compare differences, not absolute values.
  std::istringstream in(metrics::Serialize());
  for (std::string line; std::getline(in, line);) {
    // The space after the name makes the match exact, so a longer series name with the same
    // beginning is skipped. For "name{...} 3" the text after the space gives 3.0.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return 0;
}

// Builds the series name as the metrics text spells it. The labels must stand in this order,
// because Counter() compares plain text.
std::string Refused(const std::string& message, const std::string& reason) {
  return "jt808_terminals_refused_total{message=\"" + message + "\",reason=\"" + reason + "\"}";
}

// The "online" values of the points written for `id`, in order.
std::vector<bool> OnlineValues(const std::vector<runtime::Point>& points, const std::string& id) {
  // Points without an "online" field, such as location reports, add nothing, so the result is the
  // vehicle's sequence of going online and offline.
  std::vector<bool> out;
  for (const auto& p : points) {
    if (p.ID != id) continue;
    for (const auto& f : p.Fields) {
      if (f.Tag.ID == "online") out.push_back(std::get<bool>(f.Value));
    }
  }
  return out;
}

TEST_F(DriverTest, RegistrationAnswersByWhatTheTablesHold) {
  // Registered beforehand: 13800000001 for 粤A00001.
  auto first = Connect(Vehicle("13800000001", "粤A00001"));
  // This registration sets up the state that the rows below are judged against: phone 13800000001
  // now holds 粤A00001 and has a code.
  first->Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(first->identity()));
  auto issued = first->Next();
  ASSERT_TRUE(issued.has_value());
  ASSERT_EQ(issued->result, 0);
  // The reply is the first message the platform sends on this connection, so its serial number is
  // 0.
  EXPECT_EQ(issued->msg.SerialNumber, 0);
  EXPECT_TRUE(std::regex_match(issued->authCode, std::regex("[0-9a-f]{16}"))) << issued->authCode;
  // Read without waiting: the check holds only if the driver answers the terminal after the
  // platform has taken the update.
  auto updates = app_.Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].table, "t1");
  EXPECT_EQ(updates[0].id, "粤A00001");
  // The whole map is compared, so an extra field in the update fails the test just as a missing
  // one does.
  EXPECT_EQ(updates[0].data, (runtime::TableFields{{"device.settings.authCode", issued->authCode},
                                                   {"device.settings.terminalid", "T000001"},
                                                   {"device.settings.mobileNumber", "13800000001"},
                                                   {"device.settings.registeredVehicle", true}}));

  // The rows depend on the registration above and on each other: a refused row that stored
  // anything would change the answers that follow.
  struct Row {
    const char* name;
    Identity id;
    std::uint8_t result;
    bool sameCode;
  } rows[] = {
      {"repeated registration gets the same code", Vehicle("13800000001", "粤A00001"), 0, true},
      {"unknown phone", Vehicle("13899999999", "粤A00001"), jt808::NotFoundTerminal, false},
      {"unknown plate", Vehicle("13800000002", "粤B99999"), jt808::NotFoundVehicle, false},
      {"registered terminal asks for another vehicle", Vehicle("13800000001", "粤A00002"),
       jt808::AlreadyRegisteredTerminal, false},
      {"vehicle registered by another terminal", Vehicle("13800000002", "粤A00001"),
       jt808::AlreadyRegisteredVehicle, false},
      {"unregistered terminal names another unregistered vehicle", Vehicle("13800000003", "粤A00002"),
       jt808::NotFoundVehicle, false},
      {"terminal ID other than the configured one", WithTerminalId(Vehicle("13800000004", "粤A00004"), "T9"),
       jt808::NotFoundTerminal, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has a connection of its own, so every reply starts again at serial number 0.
    auto t = Connect(row.id);
    auto serial = t->Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(row.id));
    auto r = t->Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->msg.Type, jt808::TERMINAL_REGISTERRESP);
    EXPECT_EQ(r->msg.SerialNumber, 0);
    EXPECT_EQ(r->answeredSerial, serial);
    EXPECT_EQ(r->result, row.result);
    if (row.sameCode) {
      // A terminal that lost its code can ask for it again: repeating the registration returns the
      // stored code instead of issuing a new one.
      EXPECT_EQ(r->authCode, issued->authCode);
    } else {
      // The three bytes are the answered serial number, two bytes, and the result, one byte.
      EXPECT_EQ(r->msg.MessageBody.size(), 3u);  // no code
    }
  }
  EXPECT_EQ(app_.Updates().size(), 1u);  // nothing written after the first registration
  // Refused registrations change nothing: the vehicles named still register,
  // the one with a configured terminal ID only from that terminal.
  auto second = Connect(Vehicle("13800000002", "粤A00002"));
  EXPECT_TRUE(second->Login().has_value());
  auto third = Connect(Vehicle("13800000003", "粤A00003"));
  EXPECT_TRUE(third->Login().has_value());
  auto fourth = Connect(Vehicle("13800000004", "粤A00004"));
  EXPECT_TRUE(fourth->Login().has_value());
}

TEST_F(DriverTest, AuthenticationChecksTheCode) {
  auto t = Connect(Vehicle("13800000003", "粤A00003"));
  t->Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(t->identity()));
  auto reg = t->Next();
  ASSERT_TRUE(reg && reg->result == 0);
  // Stored, but not yet the phone number's session: that takes authentication.
  EXPECT_FALSE(driver_->Sessions().GetByMobileNumber("13800000003"));
  auto sessions = driver_->Sessions().Snapshot();
  ASSERT_EQ(sessions.size(), 1u);
  const Session& session = sessions[0];
  EXPECT_EQ(session.MobileNumber, "13800000003");
  EXPECT_FALSE(session.IsAuthenticated);
  // Serial number 0 went to the registration reply, so the next message will carry 1.
  EXPECT_EQ(session.CurrentFlowId, 1);
  EXPECT_EQ(session.Table, "t1");

  // A wrong code and a heartbeat before authentication get no reply.
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "ffffffffffffffff"));
  t->Send(jt808::TERMINAL_HEARTBEAT, {});
  // The wrong code and the heartbeat were sent before this registration. If either had been
  // answered, that reply would be read here in its place.
  ExpectRegistrationIsNextReply(*t);
  ASSERT_EQ(driver_->Sessions().Snapshot().size(), 1u);
  EXPECT_FALSE(driver_->Sessions().Snapshot()[0].IsAuthenticated);
  // No "online" point yet: a vehicle counts as online from authentication, not from registration.
  EXPECT_TRUE(app_.Points().empty());

  // The right code with trailing NULs.
  auto serial =
      t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), reg->authCode + std::string(2, '\0')));
  auto ok = t->Next();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->msg.Type, jt808::PLATFORM_COMMONUSERESP);
  // Still 1 although two registration replies have gone out by now, so the repeated registration
  // must not move the numbering on.
  EXPECT_EQ(ok->msg.SerialNumber, 1);
  EXPECT_EQ(ok->answeredSerial, serial);
  EXPECT_EQ(ok->answeredType, jt808::TERMINAL_AUTH);
  EXPECT_EQ(ok->result, 0);
  // Waits because the "online" point is not tied to the reply that was just read.
  auto points = app_.WaitPoints(1);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Table, "t1");
  EXPECT_EQ(points[0].ID, "粤A00003");
  ASSERT_EQ(points[0].Fields.size(), 1u);
  EXPECT_EQ(points[0].Fields[0].Tag.ID, "online");
  EXPECT_EQ(std::get<bool>(points[0].Fields[0].Value), true);

  auto hb = t->Send(jt808::TERMINAL_HEARTBEAT, {});
  auto r = t->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->msg.SerialNumber, 2);
  EXPECT_EQ(r->answeredSerial, hb);

  // On a fresh connection the earlier code opens a session of its own.
  auto again = Connect(Vehicle("13800000003", "粤A00003"));
  again->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(again->identity(), reg->authCode));
  auto fresh = again->Next();
  ASSERT_TRUE(fresh.has_value());
  // The first reply on this connection carries 1, not 0: a session opened by authentication alone
  // numbers its messages as if a registration reply had come before.
  EXPECT_EQ(fresh->msg.SerialNumber, 1);
  auto s = driver_->Sessions().GetByMobileNumber("13800000003");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LicensePlate, "粤A00003");
  // The table name is filled in by a registration, as the first session above shows with t1. A
  // session opened by authentication alone leaves it empty, while plate and terminal ID come from
  // the configured record.
  EXPECT_EQ(s->Table, "");
  EXPECT_EQ(s->TerminalId, "T000003");
}

TEST_F(DriverTest, EmptyStoredCodeNeverAuthenticates) {
  // 粤A00004 has a terminal id but no code: an empty code must not log in.
  auto t = Connect(Vehicle("13800000004", "粤A00004"));
  // Two forms of an empty code are tried: no body at all, and three NULs, which become empty once
  // trailing NULs are dropped as in the test above. Neither may get a reply before the
  // registration does.
  t->Send(jt808::TERMINAL_AUTH, {});
  t->Send(jt808::TERMINAL_AUTH, common::Bytes{0, 0, 0});
  ExpectRegistrationIsNextReply(*t);
  EXPECT_TRUE(app_.Points().empty());
}

TEST_F(DriverTest, LocationReportsArePublishedRecordedAndAnswered) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  // Takes the "online" point out of the way, so that the counts read in the loop cannot change
  // through a late arrival.
  app_.WaitPoints(1);

  jt808_sim::Position p;
  p.alarm = 1;  // emergency only
  p.time = 1700000000;
  p.activeSafety = true;
  struct Row {
    const char* name;
    std::uint16_t type;
    common::Bytes body;
    // The query reply has one field more than the report, 36 against 35: the serial number of the
    // query it answers.
    std::size_t fields;
  } rows[] = {
      {"report", jt808::UP_POSINFO, jt808_sim::LocationBody(p), 35},
      {"query reply", jt808::GET_POSINFORESP, jt808_sim::LocationReplyBody(7, p), 36},
  };
  // The authentication reply took serial number 1, so the two rows expect 2 and 3.
  std::uint16_t expectSerial = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = app_.Points().size();
    const auto updatesBefore = app_.Updates().size();
    auto serial = t->Send(row.type, row.body);
    auto r = t->Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->msg.SerialNumber, expectSerial++);
    EXPECT_EQ(r->answeredSerial, serial);
    EXPECT_EQ(r->answeredType, row.type);
    // Points accumulate across the rows. Asking for one more than before and then checking the
    // exact count also catches a report that is published twice.
    auto points = app_.WaitPoints(before + 1);
    ASSERT_EQ(points.size(), before + 1);
    const auto& point = points.back();
    EXPECT_EQ(point.Table, "t1");
    EXPECT_EQ(point.ID, "粤A00005");
    // A live report leaves the point's own time at 0 and carries the terminal's time in the
    // "dateTime" field. Batch uploads set UnixTime instead.
    EXPECT_EQ(point.UnixTime, 0);
    auto fields = FieldMap(point);
    EXPECT_EQ(point.Fields.size(), row.fields);
    EXPECT_EQ(fields.size(), row.fields);
    EXPECT_EQ(std::get<std::int64_t>(fields["warningMark"]), 1);
    EXPECT_EQ(std::get<std::int64_t>(fields["emergency"]), 1);
    EXPECT_EQ(std::get<std::int64_t>(fields["overSpeed"]), 0);
    EXPECT_EQ(std::get<std::int64_t>(fields["dateTime"]), 1700000000);
    EXPECT_EQ(std::get<std::int64_t>(fields["speed"]), 60);
    EXPECT_DOUBLE_EQ(std::get<double>(fields["latitude"]), 22.543096);
    EXPECT_DOUBLE_EQ(std::get<double>(fields["mileage"]), 1234.5);
    if (row.fields == 36) {
      // The 7 that was passed to LocationReplyBody in the table above.
      EXPECT_EQ(std::get<std::int64_t>(fields["respSerialNumber"]), 7);
    }
    auto updates = app_.Updates();
    // No wait is needed if the reply follows both the point and the record update, so this also
    // checks that order.
    ASSERT_EQ(updates.size(), updatesBefore + 1);
    const auto& u = updates.back();
    EXPECT_EQ(u.table, "t1");
    EXPECT_EQ(u.id, "粤A00005");
    ASSERT_EQ(u.data.size(), 2u);
    // at() throws when a key is missing, which fails the test, whereas operator[] on a constant
    // JSON object must not be used with an absent key.
    EXPECT_EQ(u.data.at("device.settings.statusDetail").at("acc"), 1);
    EXPECT_EQ(u.data.at("device.settings.statusDetail").at("fixPos"), 1);
    EXPECT_TRUE(u.data.at("device.settings.dateTime").is_string());
  }
}

// A batch of two positions a minute apart.
common::Bytes TwoPositionBatch() {
  jt808_sim::Position a, b;
  a.time = 1700000000;
  b.time = 1700000060;
  return jt808_sim::BatchLocationBody({a, b});
}

TEST_F(DriverTest, BatchUploadPublishesEveryGoodPositionBeforeTheReply) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  app_.WaitPoints(1);

  auto body = TwoPositionBatch();
  // A third item whose location block is cut short.
  body[1] = 3;
  // The item announces five bytes and five follow, so the batch itself can be walked to its end.
  // Only the location block inside is too short to decode, and the two good positions must survive
  // that.
  body.insert(body.end(), {0x00, 0x05, 1, 2, 3, 4, 5});
  auto serial = t->Send(jt808::POSDATABATCHUPLOAD, body);
  auto r = t->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->answeredSerial, serial);
  EXPECT_EQ(r->answeredType, jt808::POSDATABATCHUPLOAD);
  auto points = app_.Points();  // published before the reply was written
  // One "online" point and the two good positions; the short item gives none.
  ASSERT_EQ(points.size(), 3u);
  // Batch positions carry their own time in milliseconds: 1700000000 s becomes 1700000000000, and
  // the second, a minute later, ends in 60000.
  EXPECT_EQ(points[1].UnixTime, 1700000000000);
  EXPECT_EQ(points[2].UnixTime, 1700000060000);
  EXPECT_EQ(points[1].Fields.size(), 35u);
}

// One package of a 2013-header frame split into `total` packages.
common::Bytes SubPackageFrame(std::uint16_t type, std::uint16_t serial, std::uint16_t number,
                              std::uint16_t total, std::span<const std::uint8_t> part) {
  // Bit 0x2000 marks a split message and the low ten bits hold the length of this package's part.
  // A part must stay under 1024 bytes or its length would run into the flag bits; 40 bytes give
  // 0x2028.
  const auto props = static_cast<std::uint16_t>(0x2000 | part.size());
  // Header fields in wire order, high byte first: type, properties, phone as six BCD bytes, serial
  // number, package count, package number. The phone is fixed, so the frame fits only the terminal
  // 13800000005.
  common::Bytes c{static_cast<std::uint8_t>(type >> 8),
                  static_cast<std::uint8_t>(type),
                  static_cast<std::uint8_t>(props >> 8),
                  static_cast<std::uint8_t>(props),
                  0x01,
                  0x38,
                  0x00,
                  0x00,
                  0x00,
                  0x05,  // 013800000005
                  static_cast<std::uint8_t>(serial >> 8),
                  static_cast<std::uint8_t>(serial),
                  static_cast<std::uint8_t>(total >> 8),
                  static_cast<std::uint8_t>(total),
                  static_cast<std::uint8_t>(number >> 8),
                  static_cast<std::uint8_t>(number)};
  c.insert(c.end(), part.begin(), part.end());
  std::uint8_t check = 0;
  // The check byte is the XOR of header and body as they are before escaping.
  for (auto b : c) check ^= b;
  c.push_back(check);
  common::Bytes frame{0x7e};
  // Escaping comes last and covers the check byte too, so 0x7e appears in the frame only as the
  // two marks added around it.
  auto escaped = jt808::MessageEscape(c);
  frame.insert(frame.end(), escaped.begin(), escaped.end());
  frame.push_back(0x7e);
  return frame;
}

TEST_F(DriverTest, SplitMessagesAreJoinedBeforeTheyAreHandled) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  app_.WaitPoints(1);

  const auto body = TwoPositionBatch();
  const std::span<const std::uint8_t> whole(body);
  // With an odd size the second part is one byte longer; first(half) and subspan(half) still cover
  // the body without a gap.
  const std::size_t half = body.size() / 2;
  // The second package first: nothing is handled until both are there.
  t->SendRaw(SubPackageFrame(jt808::POSDATABATCHUPLOAD, 101, 2, 2, whole.subspan(half)));
  // A single package is acknowledged under its own serial number although its message is not
  // complete yet.
  auto ack = t->Next();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->answeredType, jt808::POSDATABATCHUPLOAD);
  EXPECT_EQ(ack->answeredSerial, 101);
  // Only the "online" point so far: half a batch publishes nothing.
  EXPECT_EQ(app_.Points().size(), 1u);
  // Package 1 arrives last, so the parts have to be joined by package number and not by order of
  // arrival.
  t->SendRaw(SubPackageFrame(jt808::POSDATABATCHUPLOAD, 100, 1, 2, whole.first(half)));
  auto r = t->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->answeredType, jt808::POSDATABATCHUPLOAD);
  EXPECT_EQ(r->answeredSerial, 100);  // the package that completed the message
  auto points = app_.Points();
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[1].UnixTime, 1700000000000);
  EXPECT_EQ(points[2].UnixTime, 1700000060000);
}

TEST_F(DriverTest, PlatformFailuresLeaveReportsUnanswered) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  app_.WaitPoints(1);
  // Each row breaks one of the two platform calls a report makes. In the second row the point
  // itself is accepted and only the record update fails, and the report must still go unanswered.
  struct Row {
    const char* name;
    bool points;
    bool updates;
  } rows[] = {{"broker down", true, false}, {"platform record update fails", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app_.failPoints = row.points;
    app_.failUpdates = row.updates;
    const auto updatesBefore = app_.Updates().size();
    t->Send(jt808::UP_POSINFO, jt808_sim::LocationBody({}));
    // The heartbeat's reply must be the next one, which shows that the report got none. It also
    // means the report is done with before the next row flips the switches.
    ExpectHeartbeatAnswered(*t);
    // No update is recorded: a point the broker refused is never followed by one.
    EXPECT_EQ(app_.Updates().size(), updatesBefore);
  }
  auto errors = app_.Errors();
  // Only the refused point is reported through LogError. The failed record update adds no line
  // there.
  ASSERT_EQ(errors.size(), 1u);
  // The table before the first bar is empty because the session was opened by authentication
  // alone, and the record is named by the phone number.
  EXPECT_EQ(errors[0], "|13800000005|存数据点:broker unavailable");
}

TEST_F(DriverTest, ClosedConnectionMarksTheVehicleOfflineAndForgetsIt) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  // A partial frame is kept for the connection when it closes.
  auto frame = t->Frame(jt808::UP_POSINFO, jt808_sim::LocationBody({}));
  t->SendRaw(std::span<const std::uint8_t>(frame).first(20));
  // The codec prints this line when it keeps an incomplete frame. Without the wait, the close
  // could overtake the data and the case with a leftover would not be tested.
  ASSERT_TRUE(test_wait([&] {
    auto d = Diagnostics();
    return std::find(d.begin(), d.end(), "缓存本包") != d.end();
  }));
  t->Close();
  // The first point is "online" from the login, the second is the "offline" one written on
  // closing.
  auto points = app_.WaitPoints(2);
  ASSERT_GE(points.size(), 2u);
  const auto& last = points.back();
  EXPECT_EQ(last.ID, "粤A00005");
  ASSERT_EQ(last.Fields.size(), 1u);
  EXPECT_EQ(last.Fields[0].Tag.ID, "online");
  EXPECT_EQ(std::get<bool>(last.Fields[0].Value), false);
  // Polled, because the removal of the session need not happen before the offline point is seen.
  EXPECT_TRUE(test_wait([&] { return driver_->Sessions().Size() == 0; }));
}

TEST_F(DriverTest, ReconnectedTerminalStaysOnline) {
  auto oldConn = Connect(Vehicle("13800000005", "粤A00005"));
  oldConn->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(oldConn->identity(), "0123456789abcdef"));
  ASSERT_TRUE(oldConn->Next().has_value());
  auto newConn = Connect(Vehicle("13800000005", "粤A00005"));
  newConn->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(newConn->identity(), "0123456789abcdef"));
  ASSERT_TRUE(newConn->Next().has_value());
  // The old connection ends after the same phone has logged in on a new one. Its cleanup must not
  // remove the newer session or mark the vehicle offline.
  oldConn->Close();
  EXPECT_TRUE(test_wait([&] { return driver_->Sessions().Size() == 1; }));
  auto found = driver_->Sessions().GetByMobileNumber("13800000005");
  ASSERT_TRUE(found) << found.error().text();
  ExpectHeartbeatAnswered(*newConn);
  // No location is sent in this test, so every point has "online" as its first field, and each
  // must be true.
  for (const auto& p : app_.Points()) {
    EXPECT_TRUE(std::get<bool>(p.Fields[0].Value)) << "offline written while the terminal is connected";
  }
}

TEST_F(DriverTest, LogoutClearsTheRegistration) {
  auto t = Connect(Vehicle("13800000002", "粤A00002"));
  auto code = t->Login();
  ASSERT_TRUE(code.has_value());
  auto serial = t->Send(jt808::TERMINAL_LOGOUT, {});
  auto r = t->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->answeredSerial, serial);
  EXPECT_EQ(r->answeredType, jt808::TERMINAL_LOGOUT);
  auto updates = app_.Updates();
  // The first update comes from the registration inside Login(), the second from the logout.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].id, "粤A00002");
  // Logout empties all four fields that a registration writes, so the vehicle is free to be
  // registered again.
  EXPECT_EQ(updates[1].data, (runtime::TableFields{{"device.settings.authCode", ""},
                                                   {"device.settings.terminalid", ""},
                                                   {"device.settings.mobileNumber", ""},
                                                   {"device.settings.registeredVehicle", false}}));
  EXPECT_EQ(driver_->Sessions().Size(), 0u);
  // The old code no longer logs in; the terminal may register again.
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), *code));
  // The login attempt with the old code was sent first. That the registration is answered next
  // shows the attempt got no reply.
  ExpectRegistrationIsNextReply(*t);
}

TEST_F(DriverTest, LogoutNamingAnotherPhoneLeavesThatVehicleAlone) {
  auto victim = Connect(Vehicle("13800000005", "粤A00005"));
  victim->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(victim->identity(), "0123456789abcdef"));
  ASSERT_TRUE(victim->Next().has_value());
  auto t = Connect(Vehicle("13800000002", "粤A00002"));
  ASSERT_TRUE(t->Login().has_value());
  // A logout on t's connection whose header names the victim's phone.
  auto forged = jt808_sim::EncodeFrame(victim->identity(), jt808::TERMINAL_LOGOUT, 77, {});
  ASSERT_TRUE(forged);
  t->SendRaw(*forged);
  // The reply to the logout arrives on t's connection, so by now the message has been handled and
  // the other vehicle's state can be checked.
  ASSERT_TRUE(t->Next().has_value());
  // Only t was logged out: the victim's session and its next login are untouched.
  auto found = driver_->Sessions().GetByMobileNumber("13800000005");
  ASSERT_TRUE(found) << found.error().text();
  ExpectHeartbeatAnswered(*victim);
  // A login with the stored code works only if the vehicle's record was not cleared either; the
  // live session alone would not show that.
  auto again = Connect(Vehicle("13800000005", "粤A00005"));
  again->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(again->identity(), "0123456789abcdef"));
  auto r = again->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->answeredType, jt808::TERMINAL_AUTH);
}

TEST_F(DriverTest, TwentyNineteenHeadersEndToEnd) {
  auto t = Connect(Vehicle("13800000001", "粤A00001", jt808_sim::Edition::k2019));
  ASSERT_TRUE(t->Login().has_value());
  auto serial = t->Send(jt808::UP_POSINFO, jt808_sim::LocationBody({}));
  auto r = t->Next();
  ASSERT_TRUE(r.has_value());
  // Replies have to use the header edition the terminal used: the version flag is set and the
  // phone number decodes without the padding of the longer 2019 field.
  EXPECT_EQ(r->msg.VersionFlag, 1);
  EXPECT_EQ(r->msg.ProtocolVersion, 1);
  EXPECT_EQ(r->msg.MobileNumber, "13800000001");
  EXPECT_EQ(r->answeredSerial, serial);
  // The "online" point and the location report.
  EXPECT_EQ(app_.WaitPoints(2).size(), 2u);
}

TEST_F(DriverTest, FramesSplitAcrossReadsAndJoinedInOneRead) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  std::uint16_t s1 = 0, s2 = 0, s3 = 0;
  // Frame() only builds the bytes and hands back the serial number; nothing is sent until SendRaw.
  auto f1 = t->Frame(jt808::TERMINAL_HEARTBEAT, {}, &s1);
  auto f2 = t->Frame(jt808::UP_POSINFO, jt808_sim::LocationBody({}), &s2);
  auto f3 = t->Frame(jt808::TERMINAL_HEARTBEAT, {}, &s3);
  common::Bytes all = f1;
  all.insert(all.end(), f2.begin(), f2.end());
  all.insert(all.end(), f3.begin(), f3.end());
  // Three frames cut at arbitrary places, then three in one write.
  std::span<const std::uint8_t> whole(all);
  // A heartbeat frame has at least 15 bytes: a mark, 12 of header, the check byte and a mark.
  // Cutting at 14 leaves the first frame unfinished, and the second piece, up to byte 44, holds
  // its end and the start of the report.
  t->SendRaw(whole.first(14));
  t->SendRaw(whole.subspan(14, 30));
  t->SendRaw(whole.subspan(44));
  // The same bytes with the same serial numbers again, so a repeated serial number must be
  // answered and not dropped as a duplicate.
  t->SendRaw(whole);
  for (int round = 0; round < 2; ++round) {
    // Replies must come in the order of the frames, in both rounds.
    for (auto s : {s1, s2, s3}) {
      auto r = t->Next();
      ASSERT_TRUE(r.has_value()) << "round " << round;
      EXPECT_EQ(r->answeredSerial, s);
    }
  }
}

TEST_F(DriverTest, BadInputNeverClosesTheConnection) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  auto good = t->Frame(jt808::UP_POSINFO, jt808_sim::LocationBody({}));
  auto truncatedHeader = jt808_sim::EncodeFrame(t->identity(), jt808::TERMINAL_HEARTBEAT, 9, {});
  ASSERT_TRUE(truncatedHeader);
  // A mark and 11 header bytes closed with a mark: 13 bytes that look like a frame but end inside
  // the header.
  common::Bytes shortHeader(truncatedHeader->begin(), truncatedHeader->begin() + 12);
  shortHeader.push_back(0x7E);
  // This frame and the ones built below have a sound header and check byte. Only the body is too
  // short, so they get past the codec and reach the message handlers.
  auto shortLocation =
      jt808_sim::EncodeFrame(t->identity(), jt808::UP_POSINFO, 10, common::Bytes{1, 2, 3, 4, 5});
  auto shortRegister =
      jt808_sim::EncodeFrame(t->identity(), jt808::TERMINAL_REGISTER, 11, common::Bytes{1, 2});
  auto shortResponse =
      jt808_sim::EncodeFrame(t->identity(), jt808::TERMINAL_COMMONUSERESP, 12, common::Bytes{1});
  // Announces one parameter, 0x29, with a length of 4, but a single value byte follows.
  auto shortParams = jt808_sim::EncodeFrame(t->identity(), jt808::GET_TERMINALPARAMRESP, 13,
                                            common::Bytes{0, 1, 1, 0, 0, 0, 0x29, 4, 0});
  // Announces nine items, the first 40 bytes long, and then ends.
  auto shortBatch =
      jt808_sim::EncodeFrame(t->identity(), jt808::POSDATABATCHUPLOAD, 14, common::Bytes{0, 9, 0, 0, 40});
  struct Row {
    const char* name;
    common::Bytes bytes;
  } rows[] = {
      {"garbage", ToBytes("this is not a frame at all")},
      {"one byte", {0x7E}},
      {"eleven bytes", common::Bytes(11, 0x41)},
      {"two marks", {0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E}},
      {"frame shorter than its header", shortHeader},
      {"location body too short", *shortLocation},
      {"registration body too short", *shortRegister},
      {"general response too short", *shortResponse},
      {"parameter item runs past the body", *shortParams},
      {"batch item runs past the body", *shortBatch},
      {"a partial frame that never ends", common::Bytes(good.begin(), good.begin() + 30)},
  };
  // All rows share one connection, so whatever a row leaves in the receive buffer is also there
  // for the rows after it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto seen = Diagnostics();
    // Earlier rows may have printed the same line, so the wait below looks for an increase and not
    // for mere presence.
    const auto cachedBefore = std::count(seen.begin(), seen.end(), "缓存本包");
    t->SendRaw(row.bytes);
    // Picks out input that opens with a mark, is at least 12 bytes long and does not end with a
    // mark. Of the rows, only the last fits.
    if (row.bytes.size() >= 12 && row.bytes.front() == 0x7E && row.bytes.back() != 0x7E) {
      // Wait until the driver keeps the partial frame, so that the report
      // below arrives in a read of its own.
      ASSERT_TRUE(test_wait([&] {
        auto d = Diagnostics();
        return std::count(d.begin(), d.end(), "缓存本包") > cachedBefore;
      }));
    }
    // Straight after the bad bytes, a good report is still answered.
    std::uint16_t serial = 0;
    auto report = t->Frame(jt808::UP_POSINFO, jt808_sim::LocationBody({}), &serial);
    t->SendRaw(report);
    std::optional<jt808_sim::Reply> r;
    // Some bad messages are answered as well, so replies are skipped until the report's turns up.
    // A timeout yields no reply and ends the loop too.
    do {
      r = t->Next();
    } while (r && r->answeredType != jt808::UP_POSINFO);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->answeredSerial, serial);
  }
}

TEST_F(DriverTest, IdleTimeoutClosesSilentConnections) {
  // Options are read when a driver is created, so the one from SetUp has to give way to a new one.
  driver_.reset();
  StartDriver(200ms);
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  EXPECT_TRUE(t->Closed(5s));
  auto points = app_.WaitPoints(2);
  // Exactly two: "online" from the login and "offline" from the timeout, which is treated like any
  // other end of a connection.
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(std::get<bool>(points[1].Fields[0].Value), false);
}

TEST_F(DriverTest, UnauthenticatedConnectionsAreClosedAfterTheAuthTimeout) {
  driver_.reset();
  StartDriver([](DriverOptions& o) { o.AuthTimeout = 300ms; });
  auto member = Connect(Vehicle("13800000005", "粤A00005"));
  member->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(member->identity(), "0123456789abcdef"));
  ASSERT_TRUE(member->Next().has_value());
  std::vector<std::unique_ptr<BlockingTerminal>> strangers;
  // These connect and send nothing, so the timeout has to run from the connection itself and not
  // from a first message.
  for (int i = 0; i < 40; ++i) strangers.push_back(Connect(Vehicle("13899999999", "粤Z99999")));
  auto registeredOnly = Connect(Vehicle("13800000001", "粤A00001"));
  // Registering is not enough to stay: only authentication lifts the time limit.
  registeredOnly->Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(registeredOnly->identity()));
  ASSERT_TRUE(registeredOnly->Next().has_value());

  EXPECT_TRUE(registeredOnly->Closed(5s));
  for (auto& s : strangers) EXPECT_TRUE(s->Closed(5s));
  // The one left is the authenticated member. Polled, since a terminal can see its connection
  // close before the driver has updated the count.
  EXPECT_TRUE(test_wait([&] { return driver_->OpenConnections() == 1; })) << driver_->OpenConnections();
  ExpectHeartbeatAnswered(*member);  // the authenticated terminal stays
  EXPECT_EQ(driver_->Sessions().Size(), 1u);
}

TEST_F(DriverTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  driver_.reset();
  StartDriver([](DriverOptions& o) { o.MaxConnections = 2; });
  auto first = Connect(Vehicle("13800000001", "粤A00001"));
  auto second = Connect(Vehicle("13800000002", "粤A00002"));
  // A client's connect can succeed before the driver has accepted it. Waiting for the count makes
  // sure that the third connection is the one over the limit.
  ASSERT_TRUE(test_wait([&] { return driver_->OpenConnections() == 2; }));
  // The connection is still established at TCP level, so the check in Connect() passes; the driver
  // closes it after accepting.
  auto third = Connect(Vehicle("13800000003", "粤A00003"));
  EXPECT_TRUE(third->Closed(5s));
  EXPECT_TRUE(first->Login().has_value());  // those within the limit are served
  second.reset();
  // The slot is free only once the driver has noticed the close. Connecting sooner could meet the
  // limit again.
  ASSERT_TRUE(test_wait([&] { return driver_->OpenConnections() == 1; }));
  auto again = Connect(Vehicle("13800000003", "粤A00003"));
  EXPECT_TRUE(again->Login().has_value());
}

TEST_F(DriverTest, FixedAnswersAndConfigurationPushes) {
  common::Context ctx;
  auto schema = driver_->Schema(ctx, app_);
  ASSERT_TRUE(schema);
  // Also guards the substr below, where size() - 2 would wrap around for a shorter text.
  ASSERT_GE(schema->size(), 2u);
  EXPECT_EQ(schema->front(), '(');
  EXPECT_EQ(schema->back(), ')');
  // The schema is a JSON object wrapped in parentheses, which are cut off first. The last argument
  // turns exceptions off, so bad JSON gives a discarded value that the next line checks.
  auto inner = nlohmann::json::parse(schema->substr(1, schema->size() - 2), nullptr, false);
  ASSERT_FALSE(inner.is_discarded());
  EXPECT_TRUE(inner.contains("model"));
  EXPECT_TRUE(inner.contains("device"));
  EXPECT_EQ(inner["device"]["properties"]["settings"]["properties"]["mobileNumber"]["title"], "SIM卡号");

  auto debug = driver_->Debug(ctx, app_, {});
  ASSERT_TRUE(debug);
  EXPECT_EQ(*debug, nlohmann::json::object());
  auto batch = driver_->BatchRun(ctx, app_, {});
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->is_null());
  auto write = driver_->WriteTag(ctx, app_, {});
  ASSERT_TRUE(write);
  EXPECT_TRUE(write->is_null());
  auto proxy = driver_->HttpProxy(ctx, app_, "GET", {}, {});
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().text(), "未实现");
  // Stop reports success but leaves the listener running, as the loop count below and the login at
  // the end show.
  EXPECT_TRUE(driver_->Stop(ctx, app_));

  EXPECT_EQ(driver_->AcceptLoops(), 1);
  // A configuration that cannot be parsed is refused as a whole, before anything in use has been
  // replaced.
  EXPECT_FALSE(driver_->Start(ctx, app_, ToBytes("{not json")));
  EXPECT_EQ(driver_->AcceptLoops(), 1);
  EXPECT_TRUE(driver_->Tables().MobileDeviceMapping()->Load("13800000001").has_value());  // old tables stay
  // A later push replaces the tables and keeps the one loop, which serves new
  // connections with the new handler; the context given to Start ends when it
  // returns, the loop does not.
  auto [pushCtx, cancel] = common::Context().WithCancel();
  // The new configuration replaces the old one and is not merged with it: the phone numbers of
  // kFleet are gone afterwards.
  ASSERT_TRUE(driver_->Start(pushCtx, app_, ToBytes(R"({"tables":[{"id":"t2","devices":[
      {"id":"粤C00001","device":{"settings":{"mobileNumber":"13700000001"}}}]}]})")));
  // Cancelled before the new terminal connects, so the login at the end shows that the accept loop
  // does not depend on this context.
  cancel();
  EXPECT_EQ(driver_->AcceptLoops(), 1);
  EXPECT_FALSE(driver_->Tables().MobileDeviceMapping()->Load("13800000001").has_value());
  auto t = Connect(Vehicle("13700000001", "粤C00001"));
  EXPECT_TRUE(t->Login().has_value());
}

// File-data packet: mark, 50-byte name, offset, length, data.
common::Bytes AttachmentPacket(const std::string& name, std::uint32_t offset,
                               std::span<const std::uint8_t> data) {
  // These packets travel on the same connection as ordinary frames but have no frame marks, no
  // escaping and no check byte. The four-byte mark and the length field alone delimit them.
  common::Bytes p{0x30, 0x31, 0x63, 0x64};
  common::Bytes field(50, 0);
  // The name may have at most 50 bytes, as it is copied into a field of that size; the rest stays
  // zero.
  std::copy(name.begin(), name.end(), field.begin());
  p.insert(p.end(), field.begin(), field.end());
  // Offset and length as four bytes each, high byte first: 10000 becomes 00 00 27 10.
  for (std::uint32_t v : {offset, static_cast<std::uint32_t>(data.size())}) {
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

// Body of 0x1211 and 0x1212: name length, name, type, size.
common::Bytes FileBody(const std::string& name, std::uint8_t type, std::uint32_t size) {
  // The name's length has one byte, so the name can have up to 255. The size is written high byte
  // first.
  common::Bytes b;
  b.reserve(name.size() + 6);
  b.push_back(static_cast<std::uint8_t>(name.size()));
  for (char c : name) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(type);
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(size >> shift));
  return b;
}

struct FinishAnswer {
  // Starts at a value that is neither 0 (complete) nor 1 (parts missing), so an unfilled answer
  // cannot pass for either.
  std::uint8_t result = 0xFF;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

// Reads a 0x9212 body the way a terminal does.
FinishAnswer ParseFinishAnswer(const common::Bytes& b) {
  FinishAnswer a;
  // Skips the length byte, the name and the type byte: for "cam1.jpg", 8 bytes long, the result is
  // at index 10. Each at() throws on a body that is too short.
  std::size_t at = 1 + b.at(0) + 1;
  a.result = b.at(at++);
  const std::size_t count = b.at(at++);
  auto dword = [&](std::size_t i) {
    return std::uint32_t{b.at(i)} << 24 | std::uint32_t{b.at(i + 1)} << 16 | std::uint32_t{b.at(i + 2)} << 8 |
           b.at(i + 3);
  };
  // Each missing range takes eight bytes: its offset, then its length.
  for (std::size_t i = 0; i < count; ++i, at += 8) a.ranges.emplace_back(dword(at), dword(at + 4));
  return a;
}

TEST_F(DriverTest, AttachmentUploadIsPlacedAnsweredWithGapsAndStored) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  // Picture data holding both the frame mark and the attachment mark.
  common::Bytes file(30000);
  // A fixed seed gives the same file contents in every run.
  std::mt19937 rng(5);
  for (auto& b : file) b = static_cast<std::uint8_t>(rng());
  // A receiver that looked for marks inside the data would cut a packet here. The second planted
  // mark falls on the very first data byte of the last packet.
  file[10] = 0x7e;
  file[20000] = 0x30, file[20001] = 0x31, file[20002] = 0x63, file[20003] = 0x64;
  auto part = [&](std::uint32_t at, std::uint32_t n) {
    return std::span<const std::uint8_t>(file).subspan(at, n);
  };

  for (const std::string name : {"cam1.jpg", "../../etc/passwd"}) {
    SCOPED_TRACE(name);
    // Announces the file's name and size, which must come before its data packets.
    auto serial = t->Send(jt808::WARNFILEINFOUPLOAD, FileBody(name, 0, 30000));
    auto r = t->Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->msg.Type, jt808::PLATFORM_COMMONUSERESP);
    EXPECT_EQ(r->answeredSerial, serial);
    // Out of order, the first packet last and cut across two writes, the middle one left out.
    t->SendRaw(AttachmentPacket(name, 20000, part(20000, 10000)));
    auto first = AttachmentPacket(name, 0, part(0, 10000));
    t->SendRaw(std::span<const std::uint8_t>(first).first(5000));
    // The first packet has 62 bytes of header and 10000 of data, so this write starts in the
    // middle of the data with nothing to identify it. The driver has to remember how much of the
    // packet is outstanding.
    t->SendRaw(std::span<const std::uint8_t>(first).subspan(5000));
    t->Send(jt808::WARNFILEUPLOADFINISH, FileBody(name, 0, 30000));
    r = t->Next();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->msg.Type, jt808::WARNFILEUPLOADFINISHRESP);
    auto answer = ParseFinishAnswer(r->msg.MessageBody);
    EXPECT_EQ(answer.result, 1);
    // Bytes 0 to 9999 and 20000 to 29999 have arrived, so one gap is left: offset 10000, length
    // 10000.
    EXPECT_EQ(answer.ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{10000, 10000}}));
    // The retransmitted range completes the file.
    t->SendRaw(AttachmentPacket(name, 10000, part(10000, 10000)));
    t->Send(jt808::WARNFILEUPLOADFINISH, FileBody(name, 0, 30000));
    r = t->Next();
    ASSERT_TRUE(r.has_value());
    answer = ParseFinishAnswer(r->msg.MessageBody);
    EXPECT_EQ(answer.result, 0);
    EXPECT_TRUE(answer.ranges.empty());
  }
  const std::string dir = attachDir_ + "/13800000005/";
  // The second name would lead out of the terminal's directory if used as it came. Its slashes
  // become underscores and one more is put in front, so it is stored as a plain file in the same
  // place.
  for (const std::string stored : {"cam1.jpg", "_.._.._etc_passwd"}) {
    SCOPED_TRACE(stored);
    std::ifstream in(dir + stored, std::ios::binary);
    ASSERT_TRUE(in.good());
    // The extra parentheses keep this from being read as a function declaration.
    common::Bytes got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, file);
  }
  // A completed file is no longer tracked as an upload in progress.
  EXPECT_EQ(driver_->Attachments().Files(), 0u);
  // Each stored file is announced with a point for the vehicle.
  auto points = app_.WaitPoints(3);
  ASSERT_GE(points.size(), 3u);
  // Index 0 is the "online" point from the login, so the first stored file is at 1.
  auto fields = FieldMap(points[1]);
  EXPECT_EQ(std::get<std::string>(fields["attachmentName"]), "cam1.jpg");
  EXPECT_EQ(std::get<std::int64_t>(fields["attachmentSize"]), 30000);
  // The path as the system writes it (backslashes on Windows).
  EXPECT_EQ(std::filesystem::path(std::get<std::string>(fields["attachmentPath"])).lexically_normal(),
            std::filesystem::path(dir + "cam1.jpg").lexically_normal());
  EXPECT_TRUE(std::get<bool>(fields["attachmentComplete"]));
  // After the raw packets, the connection must go back to reading ordinary frames.
  ExpectHeartbeatAnswered(*t);
}

// The table is fixed to t1, the only one kFleet has. The body is passed on as it is, so a row can
// also supply text that is not JSON.
runtime::Command PlatformCommand(const std::string& id, const std::string& body) {
  runtime::Command c;
  c.Table = "t1";
  c.Id = id;
  c.SerialNo = "1";
  c.Command = common::Bytes(body.begin(), body.end());
  return c;
}

// Runs a command on another thread, as the platform's request tasks do.
std::future<common::Result<nlohmann::json>> RunAsync(JT808Driver& d, runtime::App& app, runtime::Command c) {
  // The command is copied, but driver and app are held by reference and must outlive the call. The
  // future from std::async waits in its destructor, so a test that stops early still lets Run
  // finish before the fixture goes.
  return std::async(std::launch::async, [&d, &app, c] { return d.Run(common::Context(), app, c); });
}

TEST_F(DriverTest, CommandsRefusedBeforeAnythingIsSent) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  // The error is compared as a prefix, an empty one meaning that any failure will do, while the
  // platform lines must match exactly. A command that cannot be tied to a known device logs
  // nothing there; later failures do.
  struct Row {
    const char* name;
    std::string id;
    std::string body;
    std::string error;
    std::vector<std::string> platformLines;
  } rows[] = {
      {"empty command", "粤A00005", "", "指令为空", {}},
      {"body not JSON", "粤A00005", "{not json", "", {}},
      {"unknown device", "粤A09999", R"({"name":"删除圆形区域","params":{"ids":[1]}})", "未找到相关设备", {}},
      {"configured vehicle without a session",
       "粤A00003",
       R"({"name":"删除圆形区域","params":{"ids":[1]}})",
       "终端(粤A00003)尚未注册或鉴权:mobileNumberMap中没有对应终端手机号为13800000003的sessionID",
       {"t1|粤A00003|指令执行失败: "
        "终端(粤A00003)尚未注册或鉴权:mobileNumberMap中没有对应终端手机号为13800000003的sessionID"}},
      {"unknown name",
       "粤A00005",
       R"({"name":"开门","params":{"a":1},"ops":[{"param":"b"}]})",
       "终端[粤A00005]的指令名称(开门)不正确，未找到匹配指令",
       {"t1|粤A00005|终端[粤A00005]的指令名称(开门)不正确，未找到匹配指令",
        "t1|粤A00005|指令执行失败: 终端[粤A00005]的指令名称(开门)不正确，未找到匹配指令"}},
      {"a malformed parameter",
       "粤A00005",
       R"({"name":"设置圆形区域","params":{"setType":0,"areas":[{"id":1,"property":1,"latitude":39.9,"longitude":116.3,"radius":5,"startTime":"2403","endTime":"240305200000"}]}})",
       "指令参数错误: areas[0].startTime",
       {"t1|粤A00005|指令执行失败: 指令参数错误: areas[0].startTime: 应为12位数字YYMMDDhhmmss"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto before = app_.Errors().size();
    // Run is called on the test's own thread, since these commands must fail without waiting for a
    // terminal.
    auto got = driver_->Run(common::Context(), app_, PlatformCommand(r.id, r.body));
    ASSERT_FALSE(got);
    if (!r.error.empty()) {
      // rfind with position 0 tests whether the text starts with the expected error.
      EXPECT_EQ(got.error().text().rfind(r.error, 0), 0u) << got.error().text();
    }
    auto errors = app_.Errors();
    // Takes only the lines this row added; errors_ keeps growing over the whole test.
    std::vector<std::string> added(errors.begin() + static_cast<std::ptrdiff_t>(before), errors.end());
    EXPECT_EQ(added, r.platformLines);
    // Nothing reached the terminal.
    EXPECT_FALSE(t->Next(std::chrono::milliseconds(100)).has_value());
  }
}

TEST_F(DriverTest, CommandsReturnTheTerminalsAnswer) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  const std::string del = R"({"name":"删除圆形区域","params":{"ids":[1,2]}})";
  struct Row {
    const char* name;
    std::optional<std::uint8_t> result;  // nullopt: no answer
    std::string error;
  } rows[] = {
      {"success", 0, ""},
      {"failure", 1, "终端应答: 失败"},
      {"bad message", 2, "终端应答: 消息有误"},
      {"not supported", 3, "终端应答: 不支持"},
      {"no answer", std::nullopt, "终端应答超时"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto start = std::chrono::steady_clock::now();
    // Run blocks until the terminal answers or the time is up, so it gets a thread of its own
    // while the test plays the terminal.
    auto pending = RunAsync(*driver_, app_, PlatformCommand("粤A00005", del));
    auto sent = t->Next();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->msg.Type, 0x8601);
    // A count of 2, then the area IDs 1 and 2 as four bytes each.
    EXPECT_EQ(sent->msg.MessageBody, (common::Bytes{2, 0, 0, 0, 1, 0, 0, 0, 2}));
    if (r.result) {
      // The answer names the serial number and type of the command, which is how the driver finds
      // the waiting call.
      t->Send(jt808::TERMINAL_COMMONUSERESP,
              jt808_sim::GeneralResponseBody(sent->msg.SerialNumber, 0x8601, *r.result));
    }
    auto got = pending.get();
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, (nlohmann::json{{"msgId", 0x8601},
                                      {"serialNumber", sent->msg.SerialNumber},
                                      {"result", 0},
                                      {"resultText", "成功"}}));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), r.error);
    }
    if (!r.result) {
      // With the fixture's 1.5 s timeout the call must be back within 2.5 s.
      EXPECT_LT(std::chrono::steady_clock::now() - start, commandTimeout_ + std::chrono::seconds(1));
    }
  }
  // An answer to another serial number completes nothing; the terminal is still served.
  ExpectHeartbeatAnswered(*t);
}

TEST_F(DriverTest, QueriesReturnTheDecodedReply) {
  auto t = Connect(Vehicle("13800000005", "粤A00005", jt808_sim::Edition::k2019));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());

  auto pending = RunAsync(*driver_, app_, PlatformCommand("粤A00005", R"({"name":"查询位置信息"})"));
  auto sent = t->Next();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->msg.Type, 0x8201);
  EXPECT_EQ(sent->msg.VersionFlag, 1);
  jt808_sim::Position pos;
  pos.latitude = 39.906123;
  // The position answers the query by carrying its serial number in the body, so the waiting
  // command gets the decoded fields as its result.
  t->Send(jt808::GET_POSINFORESP, jt808_sim::LocationReplyBody(sent->msg.SerialNumber, pos));
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["respSerialNumber"], sent->msg.SerialNumber);
  EXPECT_DOUBLE_EQ((*got)["latitude"].get<double>(), 39.906123);
  EXPECT_EQ(got->size(), 36u);
  ASSERT_TRUE(t->Next().has_value());  // the 0x0201 is answered and published as a report

  // The reply to the position had to be taken first, otherwise the next read would return that one
  // and not this command.
  pending = RunAsync(*driver_, app_, PlatformCommand("粤A00005", R"({"name":"查询终端参数"})"));
  sent = t->Next();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->msg.Type, 0x8104);
  // The simulator's answer: a parameter of each value type the standard's table gives.
  t->Send(jt808::GET_TERMINALPARAMRESP, jt808_sim::ParameterReplyBody(sent->msg.SerialNumber));
  got = pending.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["respSerialNumber"], sent->msg.SerialNumber);
  struct Item {
    const char* name;
    int id;
    // The length as sent, before decoding: the address has 9 characters and a zero byte, so 10,
    // though the decoded text has no zero byte.
    int length;
    nlohmann::json data;
  };
  const Item items[] = {
      {"heartbeat interval (DWORD)", 0x0001, 4, 30},
      {"server address (STRING, its zero byte dropped)", 0x0013, 10, "127.0.0.1"},
      {"report interval asleep (DWORD)", 0x0027, 4, 60},
      {"default report interval (DWORD)", 0x0029, 4, 10},
      {"fence radius (WORD)", 0x0031, 2, 200},
      {"plate colour (BYTE)", 0x0084, 1, 1},
      {"blind-area thresholds",
       0xF367,
       2,
       {{"backApproachTimeInterval", 5}, {"flankApproachTimeInterval", 10}}},
  };
  const auto& decoded = (*got)["paramItems"];
  // The items are then compared by index, so the result must keep the order in which the terminal
  // sent them.
  ASSERT_EQ(decoded.size(), std::size(items)) << got->dump();
  for (std::size_t i = 0; i < std::size(items); ++i) {
    SCOPED_TRACE(items[i].name);
    EXPECT_EQ(decoded[i]["paramid"], items[i].id);
    EXPECT_EQ(decoded[i]["length"], items[i].length);
    EXPECT_EQ(decoded[i]["data"], items[i].data) << decoded[i].dump();
  }
}

TEST_F(DriverTest, ACommandWaitingOnAClosedConnectionFailsAtOnce) {
  // Far longer than the 5 s allowed at the end, so a pass means that the closing ended the wait
  // and not the timeout.
  commandTimeout_ = std::chrono::seconds(30);
  driver_.reset();
  StartDriver(std::function<void(DriverOptions&)>());
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  const auto start = std::chrono::steady_clock::now();
  auto pending =
      RunAsync(*driver_, app_, PlatformCommand("粤A00005", R"({"name":"删除矩形区域","params":{"ids":[]}})"));
  // Reading the command first makes sure that the call is already under way when the connection
  // closes.
  auto sent = t->Next();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->msg.MessageBody, common::Bytes{0});  // no ids: every area
  t->Close();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().rfind("终端连接已断开", 0), 0u) << got.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(DriverTest, RefusalsAreOneWarningNamingPhonePlateAndReasonAndAreCounted) {
  // 13800000001 registers, so that a second terminal can be refused the vehicle.
  auto owner = Connect(Vehicle("13800000001", "粤A00001"));
  ASSERT_TRUE(owner->Login().has_value());
  // A refused registration is logged with the plate the terminal asked for. An authentication
  // names no plate, so the log takes it from the configured vehicle, and it is empty for an
  // unknown phone.
  struct Row {
    const char* name;
    Identity id;
    bool authenticate;  // send an authentication (with code "ffffffffffffffff") instead of a registration
    std::string message;
    std::string reason;
    std::string text;
  } rows[] = {
      {"registration of an unknown phone", Vehicle("13899999999", "粤B99999"), false, "register",
       "terminal_not_found", "终端13899999999注册被拒绝: 车牌=粤B99999,原因=终端未找到"},
      {"registration of an unknown plate", Vehicle("13800000002", "粤B99999"), false, "register",
       "vehicle_not_found", "终端13800000002注册被拒绝: 车牌=粤B99999,原因=车辆未找到"},
      {"registration of a vehicle another terminal holds", Vehicle("13800000002", "粤A00001"), false,
       "register", "vehicle_registered", "终端13800000002注册被拒绝: 车牌=粤A00001,原因=车辆已经注册"},
      {"registration of another vehicle by a registered terminal", Vehicle("13800000001", "粤A00002"), false,
       "register", "terminal_registered", "终端13800000001注册被拒绝: 车牌=粤A00002,原因=终端已经注册"},
      {"authentication before any registration", Vehicle("13800000003", "粤A00003"), true, "authenticate",
       "not_registered", "终端13800000003鉴权被拒绝: 车牌=粤A00003,原因=终端未注册或已注销"},
      {"authentication of an unknown phone", Vehicle("13899999999", "粤B99999"), true, "authenticate",
       "unknown_terminal", "终端13899999999鉴权被拒绝: 车牌=,原因=终端未找到"},
      {"authentication with a wrong code", Vehicle("13800000005", "粤A00005"), true, "authenticate",
       "wrong_code", "终端13800000005鉴权被拒绝: 车牌=粤A00005,原因=鉴权码错误"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double before = Counter(Refused(row.message, row.reason));
    auto t = Connect(row.id);
    if (row.authenticate) {
      t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(row.id, "ffffffffffffffff"));
      // With no reply to wait for, the log line itself shows that the message has been handled and
      // the counter can be read.
      ASSERT_TRUE(logs_->WaitCount(row.text, 1));  // the refused authentication gets no reply
    } else {
      t->Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(row.id));
      auto r = t->Next();
      ASSERT_TRUE(r.has_value());
      EXPECT_NE(r->result, 0);
    }
    const auto lines = logs_->With(row.text);
    // The texts differ from row to row, so one match means that this refusal was logged once and
    // not repeated.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["phone"], row.id.phone);
    EXPECT_EQ(lines[0]["reason"], row.reason);
    // A difference, because other tests in the same process may have raised the same counter.
    EXPECT_EQ(Counter(Refused(row.message, row.reason)) - before, 1);
  }
  // Accepted registrations and authentications are not refusals.
  std::size_t warnings = 0;
  for (const auto& r : logs_->Json()) warnings += r.value("level", "") == "WARN" ? 1 : 0;
  // One warning per row and no other, so the owner's login at the top must not have produced any.
  EXPECT_EQ(warnings, std::size(rows));
}

TEST_F(DriverTest, ListenerAndConnectionEndLinesNameAddressPhoneAndPlate) {
  const auto listening = logs_->With("终端监听: 地址=127.0.0.1:" + std::to_string(driver_->Port()));
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0]["level"], "INFO");

  auto known = Connect(Vehicle("13800000005", "粤A00005"));
  known->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(known->identity(), "0123456789abcdef"));
  ASSERT_TRUE(known->Next().has_value());
  auto stranger = Connect(Vehicle("13800000003", "粤A00003"));
  // The probe registers the vehicle, which ties phone and plate to the connection without
  // authenticating it.
  ExpectRegistrationIsNextReply(*stranger);  // registered, never authenticated
  auto silent = Connect(Vehicle("13899999999", "粤B99999"));
  // LiveSessions also counts the connection that never sent anything. Waiting for all three makes
  // sure that each has been accepted before it is closed.
  ASSERT_TRUE(test_wait([&] { return driver_->LiveSessions().size() == 3; }));
  known->Close();
  stranger->Close();
  silent->Close();
  ASSERT_TRUE(test_wait([&] { return driver_->LiveSessions().empty(); }));
  std::vector<nlohmann::json> ends;
  ASSERT_TRUE(test_wait([&] {
    // The predicate runs again on every poll, so lines gathered the last time must be dropped or
    // they would be counted twice.
    ends.clear();
    for (auto& r : logs_->Json()) {
      const std::string msg = r.value("msg", "");
      if (msg.starts_with("sessionID为") && msg.ends_with("的终端连接断开:EOF")) ends.push_back(r);
    }
    return ends.size() == 3;
  }));
  std::map<std::string, std::string> plateByPhone;
  std::size_t anonymous = 0;
  for (const auto& e : ends) {
    EXPECT_EQ(e["level"], "INFO") << e.dump();
    // A connection that never identified itself must leave both fields out, not log them empty.
    if (!e.contains("phone")) {
      EXPECT_FALSE(e.contains("plate")) << e.dump();
      ++anonymous;
      continue;
    }
    plateByPhone[e["phone"]] = e["plate"];
  }
  EXPECT_EQ(anonymous, 1u);  // the connection that never registered
  EXPECT_EQ(plateByPhone,
            (std::map<std::string, std::string>{{"13800000005", "粤A00005"}, {"13800000003", "粤A00003"}}));
}

TEST_F(DriverTest, LoggedOutTerminalGoesOfflineOnceWhenItsConnectionEnds) {
  struct Row {
    const char* name;
    bool authenticateAgain;  // register and authenticate again on the same connection after the logout
  } rows[] = {{"logout, then the connection ends", false},
              {"logout, a new login on the same connection, then the end", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both rows use the same driver and app, so each counts from the points already there.
    const auto before = app_.Points().size();
    auto t = Connect(Vehicle("13800000002", "粤A00002"));
    ASSERT_TRUE(t->Login().has_value());
    auto serial = t->Send(jt808::TERMINAL_LOGOUT, {});
    auto r = t->Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->answeredSerial, serial);
    if (row.authenticateAgain) {
      // Login registers again, which works on the same connection because the logout cleared the
      // record.
      ASSERT_TRUE(t->Login().has_value());
      ExpectHeartbeatAnswered(*t);
      auto points = app_.WaitPoints(before + 2);
      ASSERT_EQ(points.size(), before + 2);
      // Both logins give an "online" point with nothing between them: logout alone must not mark
      // the vehicle offline while its connection is open.
      EXPECT_EQ(
          OnlineValues({points.begin() + static_cast<std::ptrdiff_t>(before), points.end()}, "粤A00002"),
          (std::vector<bool>{true, true}))
          << "offline written while the terminal was connected";
    }
    t->Close();
    // One login and the end give 2 points, two logins and the end give 3.
    const std::size_t want = before + (row.authenticateAgain ? 3 : 2);
    auto points = app_.WaitPoints(want);
    ASSERT_EQ(points.size(), want);
    ASSERT_TRUE(test_wait([&] { return driver_->LiveSessions().empty(); }));
    // Read again after the driver has let go of the connection, so that a second offline point
    // written late is noticed.
    points = app_.Points();
    const std::vector<bool> online =
        OnlineValues({points.begin() + static_cast<std::ptrdiff_t>(before), points.end()}, "粤A00002");
    EXPECT_EQ(online.back(), false);
    EXPECT_EQ(std::count(online.begin(), online.end(), false), 1) << "exactly one offline point";
    EXPECT_EQ(points.size(), want);
    // The offline point still names the table although the logout has already cleared the session
    // and the record.
    EXPECT_EQ(points.back().Table, "t1");
  }
}

TEST_F(DriverTest, PointFailuresAreLoggedOnceASecondWithTheCountLeftOut) {
  auto t = Connect(Vehicle("13800000005", "粤A00005"));
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0123456789abcdef"));
  ASSERT_TRUE(t->Next().has_value());
  app_.WaitPoints(1);
  app_.failPoints = true;
  const std::string failed = "存设备数据点: 表=,设备=13800000005. 存数据点失败";
  // Reports fail until a line is written: the limiter's second starts there.
  // Each is handled before the heartbeat that follows it is answered.
  std::size_t reports = 0;
  auto report = [&] {
    t->Send(jt808::UP_POSINFO, jt808_sim::LocationBody({}));
    ++reports;
    ExpectHeartbeatAnswered(*t);
  };
  // One deadline for both waiting loops, so a limiter that never lets a line through fails the
  // test instead of hanging it.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  const std::size_t earlier = logs_->Count(failed);
  // The first failure may be held back if a line was written shortly before, so reports are
  // repeated until one appears.
  while (logs_->Count(failed) == earlier) {
    report();
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no failure line at all";
  }
  // From here only the reports after that first line are counted; the sums at the end rest on
  // this.
  reports = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) report();
  const double burstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Leaves out the lines from before and the first one, so only those written during the burst
  // remain.
  const std::size_t burstLines = logs_->Count(failed) - earlier - 1;
  // The allowance follows the time the burst really took: 0.3 s permits one further line, 2.5 s up
  // to three.
  EXPECT_LE(static_cast<double>(burstLines), burstSeconds + 1) << "more than one line a second";
  // Once the second is over, the next failure's line counts those left out.
  const std::size_t seen = logs_->Count(failed);
  while (logs_->Count(failed) == seen) {
    report();
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no further failure line";
  }
  const auto lines = logs_->With(failed);
  std::uint64_t accounted =
      0;  // every report after the first line: a line of its own or counted on a later one
  // Starts behind the first line, whose own report and omitted count belong to the time before the
  // reset.
  for (std::size_t i = earlier + 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["level"], "ERROR");
    // If 20 reports are held back and the 21st writes a line, that line has omitted = 20 and
    // accounts for 21. A line without the field held nothing back.
    accounted += 1 + lines[i].value("omitted", std::uint64_t{0});
  }
  EXPECT_EQ(accounted, reports);
  EXPECT_GT(lines.back().value("omitted", std::uint64_t{0}), 0u);
  // The platform's own log line is sent for every failure.
  std::size_t platformLines = 0;
  // The limit applies to the driver's own log only; what goes to the platform through LogError is
  // not thinned out.
  for (const auto& e : app_.Errors())
    platformLines += e == "|13800000005|存数据点:broker unavailable" ? 1 : 0;
  // At least as many, since these lines also include the reports sent before the counter was
  // reset.
  EXPECT_GE(platformLines, reports);
}

}  // namespace
}  // namespace terminal
