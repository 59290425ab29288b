// Terminals against the driver process, with the platform and the broker real.
// The runtime publishes the "online" flag as a number (true 1, false 0).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "await.h"
#include "jt808/frame.h"
#include "jt808/message_ids.h"
#include "jt808_sim/blocking_terminal.h"
#include "mqtt_subscriber.h"
#include "stack.h"

namespace terminal_it {
namespace {

using namespace std::chrono_literals;
using jt808_sim::BlockingTerminal;
using jt808_sim::Identity;

// Counts matches that do not overlap, since the search resumes just past each hit: "aa" is found
// once in "aaa". `what` must not be empty, because an empty match would never move the position
// forward and the loop would not end.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// Phone and plate come from the same helpers that fill the fleet, so `i` has to lie between 1 and
// the size given to FleetJson for the registration to be accepted. Vehicle(1) has phone
// 13800000001, plate 粤A00001 and terminal ID T000001, which the tests compare with what the driver
// records.
Identity Vehicle(int i, jt808_sim::Edition edition = jt808_sim::Edition::k2013) {
  Identity id;
  id.phone = Phone(i);
  id.plate = Plate(i);
  id.terminalId = fmt::format("T{:06d}", i);
  id.edition = edition;
  return id;
}

// Gives each test a stack of its own with four vehicles, plus a subscriber to the published data.
// Updates() and NextPoint() see everything since the start of the test: the first is a growing
// list that tests index by a size taken earlier, the second a queue that it consumes.
class TerminalStackTest : public ::testing::Test {
 protected:
  TerminalStackTest() : stack_(FleetJson(4)), data_(stack_.broker.uri(), "data/#") {}

  // Uses EXPECT because a gtest ASSERT cannot return from a function with a result. A failed
  // connection therefore marks the test as failed, but the caller still receives the terminal and
  // carries on.
  std::unique_ptr<BlockingTerminal> Connect(Identity id) {
    auto t = std::make_unique<BlockingTerminal>(std::move(id), "127.0.0.1", stack_.port);
    EXPECT_TRUE(t->connected());
    return t;
  }
  // The platform's record updates so far, as (id, data) documents.
  std::vector<nlohmann::json> Updates() {
    // Rebuilt from the full call list at each use, and the order of the calls is kept. An entry
    // can thus be picked by position: take the size n before an action, wait for n + 1 updates,
    // then read index n.
    std::vector<nlohmann::json> out;
    for (const auto& c : stack_.platform->Calls()) {
      if (c.method == "UpdateTableData") out.push_back(nlohmann::json::parse(c.data));
    }
    return out;
  }
  // Waits for at least `n` updates, counted from the start of the test and not from this call.
  // More than `n` also passes, so a test that wants nothing extra written has to compare the size
  // itself.
  bool WaitUpdates(std::size_t n) {
    return stack_.platform->WaitUntil([&] { return Updates().size() >= n; }, 10s);
  }
  // The next data point published for `plate`.
  nlohmann::json NextPoint(const std::string& plate) {
    // Points for other plates are dropped on the way and cannot be read later. The ten seconds
    // apply to each message and not to the whole search. On a timeout the result is a JSON null,
    // which callers test before they look at the fields.
    for (;;) {
      auto m = data_.Next(10s);
      if (!m) return nullptr;
      if (m->topic == "data/proj/vehicles/" + plate) return nlohmann::json::parse(m->payload);
    }
  }
  // Shows that earlier frames went unanswered without waiting for a timeout. Had the driver
  // replied to one of them, that reply would be read here first, and its type or answered serial
  // would not match this registration.
  void ExpectRegistrationIsNextReply(BlockingTerminal& t) {
    auto serial = t.Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(t.identity()));
    auto r = t.Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->msg.Type, jt808::TERMINAL_REGISTERRESP);
    EXPECT_EQ(r->answeredSerial, serial);
  }

  // Must stay declared before `data_`: members are built in this order, and the subscriber needs
  // the URI of a running broker. Destruction runs the other way, so the subscriber goes before the
  // broker does.
  Stack stack_;
  test_support::MqttSubscriber data_;
};

// Follows one vehicle through a whole session on one connection. The order matters: reply serials,
// update positions and the queue of data points all carry over from one step to the next, so a
// step added in the middle shifts the numbers expected after it.
TEST_F(TerminalStackTest, RegisterAuthenticateReportAndLogOut) {
  auto t = Connect(Vehicle(1));
  // Heartbeat before anything: refused without a reply.
  t->Send(jt808::TERMINAL_HEARTBEAT, {});
  // The refused heartbeat came first on this connection, so a reply to it would be read in place
  // of the registration reply and fail the type check below.
  auto regSerial = t->Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(t->identity()));
  auto reg = t->Next();
  ASSERT_TRUE(reg.has_value()) << stack_.Log();
  ASSERT_EQ(reg->msg.Type, jt808::TERMINAL_REGISTERRESP);
  EXPECT_EQ(reg->answeredSerial, regSerial);
  EXPECT_EQ(reg->result, 0);
  EXPECT_EQ(reg->msg.SerialNumber, 0);
  EXPECT_TRUE(std::regex_match(reg->authCode, std::regex("[0-9a-f]{16}"))) << reg->authCode;
  ASSERT_TRUE(WaitUpdates(1));
  auto first = Updates()[0];
  EXPECT_EQ(first["table"], "vehicles");
  EXPECT_EQ(first["id"], Plate(1));
  EXPECT_EQ(first["data"], nlohmann::json({{"device.settings.authCode", reg->authCode},
                                           {"device.settings.terminalid", "T000001"},
                                           {"device.settings.mobileNumber", Phone(1)},
                                           {"device.settings.registeredVehicle", true}}));

  // Again: the same code, nothing written.
  t->Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(t->identity()));
  auto again = t->Next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->authCode, reg->authCode);

  // A wrong code gets no reply; the session stays unauthenticated.
  t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), "0000000000000000"));
  t->Send(jt808::TERMINAL_HEARTBEAT, {});
  ExpectRegistrationIsNextReply(*t);
  // Two repeated registrations, a wrong code and a refused heartbeat have passed since the first
  // update. The count is still one, so none of them wrote to the platform's record.
  EXPECT_EQ(Updates().size(), 1u);

  // The issued code is sent with two zero bytes after it, and authentication must still succeed. A
  // driver that compared the raw bytes without dropping the padding would refuse it.
  auto authSerial =
      t->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(t->identity(), reg->authCode + std::string(2, '\0')));
  auto auth = t->Next();
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->msg.Type, jt808::PLATFORM_COMMONUSERESP);
  // The first registration reply had serial 0, and two more registration replies came before this
  // one. The expected 1 therefore means that those replies do not each use up a serial; if they
  // did, this would be 3.
  EXPECT_EQ(auth->msg.SerialNumber, 1);
  EXPECT_EQ(auth->answeredSerial, authSerial);
  EXPECT_EQ(auth->answeredType, jt808::TERMINAL_AUTH);
  // Takes the "online" point off the queue. If it were left there, the first location row below
  // would read it in place of its own point.
  auto online = NextPoint(Plate(1));
  ASSERT_FALSE(online.is_null());
  EXPECT_EQ(online["fields"], nlohmann::json({{"online", 1}}));

  jt808_sim::Position p;
  p.alarm = 0x00000001;
  p.time = 1700000000;
  p.speedKmh = 80;
  p.activeSafety = true;
  struct Row {
    const char* name;
    std::uint16_t type;
    common::Bytes body;
    std::size_t fields;
  } rows[] = {
      {"location report", jt808::UP_POSINFO, jt808_sim::LocationBody(p), 35},
      {"location query reply", jt808::GET_POSINFORESP, jt808_sim::LocationReplyBody(3, p), 36},
  };
  // Continues from the authentication reply, which had serial 1. The two location rows expect 2
  // and 3, and the heartbeat after the loop expects 4.
  std::uint16_t replySerial = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before the frame is sent, so that the record written for this row sits at exactly this
    // index. Taken afterwards, it could already include that record, and the wait would be for one
    // that never comes.
    const auto updatesBefore = Updates().size();
    auto serial = t->Send(row.type, row.body);
    auto r = t->Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->msg.SerialNumber, replySerial++);
    EXPECT_EQ(r->answeredSerial, serial);
    EXPECT_EQ(r->answeredType, row.type);
    auto doc = NextPoint(Plate(1));
    ASSERT_FALSE(doc.is_null());
    EXPECT_EQ(doc["id"], Plate(1));
    const auto& fields = doc["fields"];
    EXPECT_EQ(fields.size(), row.fields) << fields.dump();
    // The alarm word 0x00000001 has just its lowest bit set. It must come through whole as
    // warningMark 1 and split into flags: emergency 1, while overSpeed stays 0.
    EXPECT_EQ(fields["warningMark"], 1);
    EXPECT_EQ(fields["emergency"], 1);
    EXPECT_EQ(fields["overSpeed"], 0);
    EXPECT_EQ(fields["speed"], 80);
    EXPECT_EQ(fields["dateTime"], 1700000000);
    EXPECT_DOUBLE_EQ(fields["latitude"].get<double>(), 22.543096);
    EXPECT_DOUBLE_EQ(fields["longitude"].get<double>(), 114.057865);
    EXPECT_DOUBLE_EQ(fields["mileage"].get<double>(), 1234.5);
    EXPECT_DOUBLE_EQ(fields["oilCapacity"].get<double>(), 45.6);
    // The query reply carries the serial of the query it answers, here the 3 given to
    // LocationReplyBody. That one field is why this row has 36 fields and the plain report 35.
    if (row.fields == 36) {
      EXPECT_EQ(fields["respSerialNumber"], 3);
    }
    ASSERT_TRUE(WaitUpdates(updatesBefore + 1));
    auto record = Updates()[updatesBefore];
    EXPECT_EQ(record["id"], Plate(1));
    ASSERT_EQ(record["data"].size(), 2u);
    EXPECT_EQ(record["data"]["device.settings.statusDetail"]["acc"], 1);
    EXPECT_TRUE(record["data"]["device.settings.dateTime"].is_string());
  }

  auto hb = t->Send(jt808::TERMINAL_HEARTBEAT, {});
  auto hbReply = t->Next();
  ASSERT_TRUE(hbReply.has_value());
  EXPECT_EQ(hbReply->answeredSerial, hb);
  EXPECT_EQ(hbReply->msg.SerialNumber, replySerial++);

  // Logging out has to write one more update, which empties the code, terminal ID and phone and
  // clears the registered flag. The check on a second connection then shows that the old code is
  // refused there too, not merely forgotten by the closed session.
  const auto before = Updates().size();
  auto logout = t->Send(jt808::TERMINAL_LOGOUT, {});
  auto out = t->Next();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->answeredSerial, logout);
  ASSERT_TRUE(WaitUpdates(before + 1));
  EXPECT_EQ(Updates()[before]["data"], nlohmann::json({{"device.settings.authCode", ""},
                                                       {"device.settings.terminalid", ""},
                                                       {"device.settings.mobileNumber", ""},
                                                       {"device.settings.registeredVehicle", false}}));
  // The old code is gone: a later authentication gets no reply.
  auto later = Connect(Vehicle(1));
  later->Send(jt808::TERMINAL_AUTH, jt808_sim::AuthBody(later->identity(), reg->authCode));
  ExpectRegistrationIsNextReply(*later);
}

// Each row breaks one thing. The first pairs a phone outside the fleet with a known plate, the
// second a known phone with a plate outside the fleet, so the result code tells which check
// refused it.
TEST_F(TerminalStackTest, RegistrationRefusals) {
  struct Row {
    const char* name;
    Identity id;
    std::uint8_t result;
  } rows[] = {
      {"unknown phone", Identity{"13999999999", Plate(2)}, jt808::NotFoundTerminal},
      {"wrong plate", Identity{Phone(2), "粤Z99999"}, jt808::NotFoundVehicle},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto t = Connect(row.id);
    t->Send(jt808::TERMINAL_REGISTER, jt808_sim::RegisterBody(row.id));
    auto r = t->Next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->result, row.result);
    // A refusal holds the two-byte answered serial and the one-byte result, with no authentication
    // code after them.
    EXPECT_EQ(r->msg.MessageBody.size(), 3u);
  }
  EXPECT_TRUE(Updates().empty());
}

TEST_F(TerminalStackTest, ClosedConnectionWritesOffline) {
  auto t = Connect(Vehicle(2));
  ASSERT_TRUE(t->Login().has_value()) << stack_.Log();
  ASSERT_EQ(NextPoint(Plate(2))["fields"], nlohmann::json({{"online", 1}}));
  // The baseline is read before the close, because earlier steps may have logged this text
  // already. The offline point is awaited before the second count, which gives the driver time to
  // run its clean-up.
  const auto removalFailures = Count(stack_.Log(), "删除sessionID");
  t->Close();
  auto off = NextPoint(Plate(2));
  ASSERT_FALSE(off.is_null());
  EXPECT_EQ(off["fields"], nlohmann::json({{"online", 0}}));
  // The session is gone: removing it did not fail, and the terminal logs in
  // again on a new connection.
  EXPECT_EQ(Count(stack_.Log(), "删除sessionID"), removalFailures);
  auto back = Connect(Vehicle(2));
  EXPECT_TRUE(back->Login().has_value());
}

TEST_F(TerminalStackTest, TwentyNineteenHeaderEndToEnd) {
  auto t = Connect(Vehicle(3, jt808_sim::Edition::k2019));
  ASSERT_TRUE(t->Login().has_value()) << stack_.Log();
  ASSERT_TRUE(WaitUpdates(1));
  EXPECT_EQ(Updates()[0]["data"]["device.settings.terminalid"], "T000003");
  auto serial = t->Send(jt808::UP_POSINFO, jt808_sim::LocationBody({}));
  auto r = t->Next();
  ASSERT_TRUE(r.has_value());
  // The reply must use the same header form as the terminal: version flag set, and the phone
  // decoded back to its plain 11 digits although the 2019 header has room for a longer number.
  EXPECT_EQ(r->msg.VersionFlag, 1);
  EXPECT_EQ(r->msg.MobileNumber, Phone(3));
  EXPECT_EQ(r->answeredSerial, serial);
  NextPoint(Plate(3));  // online
  EXPECT_EQ(NextPoint(Plate(3))["fields"].size(), 35u);
}

// Checks how frames are cut out of the byte stream. Good frames are first split and joined in
// awkward ways; then several kinds of broken input are each followed by a good report, which must
// still be answered on the same connection.
TEST_F(TerminalStackTest, SplitJoinedAndBadInput) {
  auto t = Connect(Vehicle(4));
  ASSERT_TRUE(t->Login().has_value()) << stack_.Log();
  std::uint16_t s1 = 0, s2 = 0;
  auto f1 = t->Frame(jt808::UP_POSINFO, jt808_sim::LocationBody({}), &s1);
  auto f2 = t->Frame(jt808::TERMINAL_HEARTBEAT, {}, &s2);
  common::Bytes both = f1;
  both.insert(both.end(), f2.begin(), f2.end());
  std::span<const std::uint8_t> all(both);
  // The first cut falls inside the location report, so its end arrives together with the
  // heartbeat. Then the same bytes go out again in one piece. The serials repeat, hence the
  // replies expected are s1, s2, s1, s2, in that order.
  t->SendRaw(all.first(13));
  t->SendRaw(all.subspan(13));
  t->SendRaw(all);
  for (int round = 0; round < 2; ++round) {
    for (auto s : {s1, s2}) {
      auto r = t->Next();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->answeredSerial, s);
    }
  }
  const common::Bytes bad[] = {
      common::Bytes(40, 0x55),
      {0x7E},
      common::Bytes(11, 0x7E),
      {0x7E, 0x7E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x7E},
      common::Bytes(f1.begin(), f1.begin() + 25),  // a frame that never ends
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(i);
    const auto& bytes = bad[i];
    // Counted before the bytes are sent; otherwise the driver might log the partial frame before
    // the baseline is read, and the wait below would miss it. Of the five inputs, the unfinished
    // 25-byte frame is the one that meets the condition for that wait.
    const auto kept = Count(stack_.Log(), "缓存本包");
    t->SendRaw(bytes);
    if (bytes.size() >= 12 && bytes.front() == 0x7E && bytes.back() != 0x7E) {
      // Once the driver keeps the partial frame, the report comes in a read of its own.
      ASSERT_TRUE(test_support::Eventually([&] { return Count(stack_.Log(), "缓存本包") > kept; }));
    }
    std::uint16_t serial = 0;
    auto report = t->Frame(jt808::UP_POSINFO, jt808_sim::LocationBody({}), &serial);
    t->SendRaw(report);
    auto r = t->Next();
    ASSERT_TRUE(r.has_value()) << stack_.Log();
    EXPECT_EQ(r->answeredSerial, serial);
  }
  ASSERT_TRUE(stack_.driver->Running());
}

// Runs the simulator to its end; gives its exit status and its standard output.
std::pair<int, std::string> RunSim(const std::vector<std::string>& args) {
  // Goes through a shell, so each argument is put in single quotes and must not contain one
  // itself. Just standard output is captured. It is read to its end before pclose, and an exit by
  // signal is given as -1.
  std::string cmd = SIM_BINARY;
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A file that is missing gives an empty result, not an error, so the comparison with the uploaded
// data fails and shows it.
common::Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return common::Bytes((std::istreambuf_iterator<char>(in)), {});
}

// Uploads a file through the real simulator and compares what the driver stored byte for byte. In
// the second case packet 3, counted from 0, is left out at 10000 bytes a packet, so the driver
// must ask again for offset 30000, length 10000. In the third, the slashes of the name become
// underscores behind a leading one, which keeps the file inside the phone's directory.
TEST_F(TerminalStackTest, SimulatedAttachmentUploadsLandWhole) {
  struct Case {
    const char* name;
    int vehicle;
    std::size_t size;
    std::vector<std::string> flags;
    const char* stored;
    const char* resent;  // the ranges the driver asked for again, as the simulator prints them
  } cases[] = {
      {"200 KiB, 2013, in order", 1, 200 * 1024, {"--attach-packet", "7000"}, "a.jpg", "[]"},
      {"5 MiB, 2019, shuffled, one packet left out",
       2,
       5 * 1024 * 1024,
       {"--edition", "2019", "--attach-packet", "10000", "--attach-shuffle", "--attach-skip", "3"},
       "a.jpg",
       R"([{"length":10000,"offset":30000}])"},
      {"a name that climbs out of the directory",
       3,
       30000,
       {"--attach-name", "../../etc/passwd"},
       "_.._.._etc_passwd",
       "[]"},
  };
  // The fixed seed gives the same file contents in each run, so a failure can be repeated.
  std::mt19937 rng(1210);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Bytes file(c.size);
    for (auto& b : file) b = static_cast<std::uint8_t>(rng());
    file[100] = 0x7e;  // both marks inside the data
    file[2000] = 0x30, file[2001] = 0x31, file[2002] = 0x63, file[2003] = 0x64;
    // The cases write to the same source path one after another. The stored files do not collide,
    // because each case uses another vehicle and the driver's directory is named after its phone.
    const std::string path = stack_.dir.path() + "/a.jpg";
    test_support::WriteFile(path, std::string(file.begin(), file.end()));
    std::vector<std::string> args{"--port",
                                  std::to_string(stack_.port),
                                  "--phones",
                                  Phone(c.vehicle),
                                  "--plates",
                                  Plate(c.vehicle),
                                  "--duration-s",
                                  "1",
                                  "--quiet",
                                  "--attach",
                                  path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto [status, out] = RunSim(args);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(R"("result":"complete")"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(R"("resent":)") + c.resent), std::string::npos) << out;
    EXPECT_EQ(ReadAll(stack_.AttachmentDir() + "/" + Phone(c.vehicle) + "/" + c.stored), file);
  }
}

// The nine commands, as the platform sends them: negative coordinates, zero
// dates, a GBK name.
std::vector<nlohmann::json> NineCommands() {
  // The property is 3, with no direction bits, although both coordinates are negative. The sign
  // alone has to carry south and west, and the test checks that the bits arrive at the terminal.
  const nlohmann::json area = {{"id", 1},
                               {"property", 3},
                               {"latitude", -39.906123},
                               {"longitude", -116.391305},
                               {"radius", 500},
                               {"startTime", "000000080000"},
                               {"endTime", "000000200000"},
                               {"maxSpeed", 80},
                               {"overSpeedDuration", 10},
                               {"nightMaxSpeed", 60},
                               {"name", "东门"}};
  // Starts from the circle so that times, speeds and name stay the same, then replaces centre and
  // radius by two corners.
  nlohmann::json rect = area;
  rect.erase("latitude"), rect.erase("longitude"), rect.erase("radius");
  rect["topLeftLatitude"] = 39.95, rect["topLeftLongitude"] = 116.30;
  rect["bottomRightLatitude"] = 39.90, rect["bottomRightLongitude"] = 116.40;
  nlohmann::json poly = {{"id", 7},
                         {"property", 0},
                         {"name", "北区"},
                         {"points",
                          {{{"latitude", 39.9}, {"longitude", 116.3}},
                           {{"latitude", 39.95}, {"longitude", 116.3}},
                           {{"latitude", 39.95}, {"longitude", 116.4}}}}};
  // The names select the command, and the order matters to the caller, which takes them by index
  // modulo nine. The list includes an empty `ids` array and two queries without any `params`.
  return {
      {{"name", "设置圆形区域"}, {"params", {{"setType", 0}, {"areas", {area}}}}},
      {{"name", "删除圆形区域"}, {"params", {{"ids", {1, 2}}}}},
      {{"name", "设置矩形区域"}, {"params", {{"setType", 1}, {"areas", {rect}}}}},
      {{"name", "删除矩形区域"}, {"params", {{"ids", nlohmann::json::array()}}}},
      {{"name", "设置多边形区域"}, {"params", poly}},
      {{"name", "删除多边形区域"}, {"params", {{"ids", {7}}}}},
      {{"name", "文本信息下发"}, {"params", {{"flag", 8}, {"text", "请减速"}}}},
      {{"name", "查询位置信息"}},
      {{"name", "查询终端参数"}},
  };
}

TEST_F(TerminalStackTest, SixteenCommandsAtOnceWhileReporting) {
  for (auto edition : {jt808_sim::Edition::k2013, jt808_sim::Edition::k2019}) {
    // Each edition has a vehicle of its own. Both rounds share one stack, so with a single vehicle
    // the second round would find the first round's status record and start before its simulator
    // was ready.
    const int v = edition == jt808_sim::Edition::k2013 ? 1 : 2;
    SCOPED_TRACE(v);
    const std::string simLog = stack_.dir.path() + "/sim" + std::to_string(v) + ".log";
    test_support::Process sim(
        {SIM_BINARY, "--port", std::to_string(stack_.port), "--phones", Phone(v), "--plates", Plate(v),
         "--edition", v == 1 ? "2013" : "2019", "--interval-ms", "100", "--duration-s", "6", "--quiet"},
        {}, simLog);
    // Serving once its reports are recorded on the vehicle.
    ASSERT_TRUE(stack_.platform->WaitUntil(
        [&] {
          for (const auto& u : Updates()) {
            const auto text = u.dump();
            if (text.find(Plate(v)) != std::string::npos && text.find("statusDetail") != std::string::npos)
              return true;
          }
          return false;
        },
        10s));
    // Sixteen commands from a list of nine: indexes 0 to 8 once, then 0 to 6 again. The first
    // seven are sent twice and the two queries once each.
    auto commands = NineCommands();
    std::vector<std::pair<nlohmann::json, std::string>> sent;
    for (int i = 0; i < 16; ++i) {
      const auto& c = commands[i % commands.size()];
      // Results are collected in a second loop, after all sixteen have been handed over. Waiting
      // here would send the commands one at a time, and replies to different commands could never
      // overlap.
      auto id = stack_.platform->Run("vehicles", Plate(v), std::to_string(i), c.dump());
      ASSERT_TRUE(id.has_value());
      sent.emplace_back(c, *id);
    }
    std::set<int> serials;
    for (const auto& [c, id] : sent) {
      SCOPED_TRACE(c.dump());
      auto r = stack_.platform->WaitResult(id, 15s);
      ASSERT_TRUE(r.has_value());
      auto msg = nlohmann::json::parse(r->message);
      ASSERT_EQ(msg["code"], 200) << r->message;
      const auto& value = msg["result"];
      if (c["name"] == "查询位置信息") {
        EXPECT_EQ(value.size(), 36u);
        serials.insert(value["respSerialNumber"].get<int>());
      } else if (c["name"] == "查询终端参数") {
        serials.insert(value["respSerialNumber"].get<int>());
      } else {
        EXPECT_EQ(value["result"], 0);
        EXPECT_EQ(value["resultText"], "成功");
        serials.insert(value["serialNumber"].get<int>());
      }
    }
    // Each reply names the serial of the command it answers. Sixteen different values mean that no
    // two results were filled from the same reply, even for commands sent twice.
    EXPECT_EQ(serials.size(), 16u);
    // The simulator's own decoder found what was sent.
    for (int i = 0; i < 200 && sim.Running(); ++i) std::this_thread::sleep_for(50ms);
    std::ifstream in(simLog);
    std::string line, text;
    std::map<std::string, nlohmann::json> received;
    while (std::getline(in, line)) {
      text += line + "\n";
      if (line.find(R"("type":"command")") == std::string::npos) continue;
      auto j = nlohmann::json::parse(line);
      // Keyed by name, so a command received twice keeps its later copy. That is why sixteen
      // commands leave nine entries.
      received[j["name"].get<std::string>()] = j;
    }
    EXPECT_NE(text.find("reports sent="), std::string::npos) << text;
    EXPECT_NE(text.find("unanswered=0"), std::string::npos) << text;
    EXPECT_NE(text.find("commands answered=16 received=16"), std::string::npos) << text;
    ASSERT_EQ(received.size(), 9u) << text;
    const auto& circle = received["设置圆形区域"]["params"]["areas"][0];
    EXPECT_DOUBLE_EQ(circle["latitude"].get<double>(), -39.906123);
    EXPECT_DOUBLE_EQ(circle["longitude"].get<double>(), -116.391305);
    // 3 | 64 | 128 is 195: the two bits that were sent plus the two direction bits.
    EXPECT_EQ(circle["property"], 3 | 64 | 128);  // south and west set from the signs
    EXPECT_EQ(circle["startTime"], "000000080000");
    EXPECT_EQ(received["删除圆形区域"]["params"]["ids"], nlohmann::json({1, 2}));
    EXPECT_EQ(received["删除矩形区域"]["params"]["ids"], nlohmann::json::array());
    EXPECT_EQ(received["设置多边形区域"]["params"]["points"].size(), 3u);
    EXPECT_EQ(received["文本信息下发"]["params"]["text"], "请减速");
    // The area name and the night speed limit are expected from the 2019 edition. In the 2013
    // round the name must be absent, although the platform sent the same parameters.
    if (edition == jt808_sim::Edition::k2019) {
      EXPECT_EQ(circle["name"], "东门");
      EXPECT_EQ(circle["nightMaxSpeed"], 60);
      EXPECT_EQ(received["设置多边形区域"]["params"]["name"], "北区");
    } else {
      EXPECT_FALSE(circle.contains("name"));
    }
  }
}

}  // namespace
}  // namespace terminal_it

namespace terminal_it {
namespace {

// The last `n` bytes of a log: after start-up, where a fault shows.
std::string LogTail(const std::string& log, std::size_t n = 4000) {
  // A log shorter than `n` is returned whole; without the check the unsigned subtraction would
  // wrap round and substr would throw.
  return log.substr(log.size() > n ? log.size() - n : 0);
}

// Descriptors the process holds now.
std::size_t OpenDescriptors(pid_t pid) {
  // Reads /proc, so the process must run on this machine and still exist: the iterator throws when
  // the directory is gone.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    ++n;
  return n;
}

// A plain TCP connection that sends nothing: a stranger, or a port scanner.
// `receiveBuffer` > 0 makes its receive window that small.
int Dial(int port, int receiveBuffer = 0) {
  // Returns -1 when the socket cannot be made or connected. Otherwise the caller owns the
  // descriptor and has to close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Has to come before connect, as the receive window is settled while the connection is set up.
  if (fd >= 0 && receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed `fd` before `deadline`.
bool PeerClosed(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew in each round, so a poll cut short by a signal does not
    // extend the wait. Once the deadline has passed the answer is false without a look at the
    // socket, even if the peer has closed it.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Zero is an orderly close and a negative value an error such as a reset; both count as
    // closed. A byte of data is thrown away and the wait goes on.
    if (::recv(fd, &c, 1, 0) <= 0) return true;
  }
}

TEST(TerminalFaultTest, TwoThousandStrangersAreClosedAfterTheAuthTimeout) {
  Stack stack(FleetJson(2), "4", "  authTimeout: 2s\n");
  auto member = std::make_unique<BlockingTerminal>(Vehicle(1), "127.0.0.1", stack.port);
  ASSERT_TRUE(member->Login().has_value()) << stack.Log();
  const pid_t pid = stack.driver->pid();
  const std::size_t before = OpenDescriptors(pid);

  std::vector<int> strangers;
  for (int i = 0; i < 2000; ++i) {
    int fd = Dial(stack.port);
    ASSERT_GE(fd, 0) << "connection " << i;
    strangers.push_back(fd);
  }
  // All 2,000 must be seen open together, so connecting them and this check have to be done before
  // the two-second timeout removes the first ones. The test process holds as many sockets itself
  // and needs a descriptor limit that allows it.
  ASSERT_TRUE(test_support::Eventually([&] { return OpenDescriptors(pid) >= before + 2000; }, 10s))
      << OpenDescriptors(pid);
  // One deadline for the whole crowd, not thirty seconds for each, so the loop below is bounded
  // however many stay open.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t closed = 0;
  for (int fd : strangers) {
    if (PeerClosed(fd, deadline)) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, strangers.size());
  EXPECT_TRUE(test_support::Eventually([&] { return OpenDescriptors(pid) <= before; }, 10s))
      << OpenDescriptors(pid) << " descriptors, " << before << " before";
  // The authenticated terminal stays, and the closing cost a few lines, not one per stranger.
  member->Send(jt808::TERMINAL_HEARTBEAT, {});
  auto r = member->Next();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->answeredType, jt808::TERMINAL_HEARTBEAT);
  const std::string log = stack.Log();
  EXPECT_LE(Count(log, "未在规定时间内鉴权"), 40u);
  // Matches the text of a JSON log line, so it depends on the stack's default log format. With
  // another format the count would be zero whatever was logged.
  EXPECT_EQ(Count(log, "\"level\":\"ERROR\""), 0u) << log.substr(0, 4000);
}

TEST(TerminalFaultTest, ATerminalThatNeverReadsIsClosedAndOthersAreServed) {
  Stack stack(FleetJson(3), "4", "  writeTimeout: 1s\n");
  BlockingTerminal other(Vehicle(1), "127.0.0.1", stack.port);
  ASSERT_TRUE(other.Login().has_value()) << stack.Log();

  // Registrations are answered before authentication: a stranger asks for
  // replies as fast as it can and reads none of them.
  int fd = Dial(stack.port, 4096);
  ASSERT_GE(fd, 0);
  common::Bytes burst;
  const auto id = Vehicle(3);
  for (std::uint16_t serial = 0; serial < 500; ++serial) {
    auto frame = jt808::EncodeFrame(jt808::FrameHead{jt808::TERMINAL_REGISTER, id.phone, serial, 0, 0},
                                    jt808_sim::RegisterBody(id));
    ASSERT_TRUE(frame);
    burst.insert(burst.end(), frame->begin(), frame->end());
  }
  std::atomic<bool> closed{false};
  std::thread flood([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) break;
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the test process. EAGAIN just means that the send buffer is full, so the loop polls
      // again.
      if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
    }
    // Also set when the 60 seconds run out, so the flag alone does not show that the driver closed
    // the connection. The "write timeout" line looked for in the log at the end does.
    closed = true;
  });

  // Meanwhile the other terminal is answered as usual.
  std::chrono::steady_clock::duration slowest{};
  while (!closed.load()) {
    const auto sent = std::chrono::steady_clock::now();
    other.Send(jt808::TERMINAL_HEARTBEAT, {});
    auto r = other.Next(2s);
    if (!r) {
      ADD_FAILURE() << "the reading terminal was not answered";
      break;
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - sent);
    std::this_thread::sleep_for(50ms);
  }
  // The thread still uses `fd`, so it has to finish before the descriptor is closed. After a
  // failed heartbeat this may wait for the rest of its 60 seconds.
  flood.join();
  ::close(fd);
  std::printf("slowest heartbeat reply while a terminal did not read: %.1f ms\n",
              std::chrono::duration<double, std::milli>(slowest).count());
  const std::string log = stack.Log();
  EXPECT_NE(log.find("write timeout"), std::string::npos) << LogTail(log);
}

TEST(TerminalFaultTest, RunningOutOfDescriptorsIsSurvived) {
  Stack stack(FleetJson(2), "4");
  const pid_t pid = stack.driver->pid();
  const std::size_t open = OpenDescriptors(pid);
  // Room for ten more descriptors, while forty terminals keep connecting.
  ASSERT_EQ(std::system(fmt::format("prlimit --pid {} --nofile={}:{}", pid, open + 10, open + 10).c_str()),
            0);
  std::vector<int> crowd;
  for (int i = 0; i < 40; ++i) {
    // A connect can succeed although the driver has no descriptor left to accept it, because the
    // kernel completes the handshake for a listening socket. Failed attempts return -1 and are
    // left out of the crowd.
    int fd = Dial(stack.port);
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_TRUE(test_support::Eventually([&] { return stack.Log().find("连接失败") != std::string::npos; }))
      << "no line about the failed accept";
  for (int fd : crowd) ::close(fd);
  ASSERT_TRUE(stack.driver->Running());
  // Once the crowd has gone, a terminal is served again, within the same limit.
  BlockingTerminal t(Vehicle(1), "127.0.0.1", stack.port);
  EXPECT_TRUE(t.Login().has_value()) << LogTail(stack.Log(), 6000);
  EXPECT_LE(Count(stack.Log(), "连接失败"), 20u);  // at most a line a second, not one per retry
}

// Resident memory of the process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // From a line such as "VmRSS:   12345 kB", stol skips the blanks and stops at the unit, giving
    // 12345. Without such a line the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(TerminalFaultTest, TenThousandConnectionCyclesLeaveNothingBehind) {
  constexpr int kVehicles = 8;
  constexpr int kCyclesEach = 1250;  // 10,000 in all
  Stack stack(FleetJson(kVehicles), "4");
  const pid_t pid = stack.driver->pid();
  // One cycle first, so that what the first connection sets up once is counted in the start.
  auto warm = [&](int v) {
    // One full cycle: log in, send a report, check that the next reply answers it. It returns a
    // bool instead of asserting, because the threads below run it too and count failures in an
    // atomic that is checked after they are joined.
    BlockingTerminal t(Vehicle(v), "127.0.0.1", stack.port);
    if (!t.Login()) return false;
    t.Send(jt808::UP_POSINFO, jt808_sim::LocationBody({}));
    auto r = t.Next();
    return r.has_value() && r->answeredType == jt808::UP_POSINFO;
  };
  for (int v = 1; v <= kVehicles; ++v) ASSERT_TRUE(warm(v)) << stack.Log().substr(0, 4000);
  ASSERT_TRUE(test_support::Eventually([&] { return OpenDescriptors(pid) < 100; }));
  const std::size_t fdsBefore = OpenDescriptors(pid);
  const long rssBefore = RssKiB(pid);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int v = 1; v <= kVehicles; ++v) {
    // One vehicle per thread, so the cycles of a vehicle follow one another and two threads never
    // use the same phone at once. `v` is captured by value, since the loop changes it while the
    // threads run.
    threads.emplace_back([&, v] {
      for (int i = 0; i < kCyclesEach; ++i) {
        if (!warm(v)) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(test_support::Eventually([&] { return OpenDescriptors(pid) <= fdsBefore; }))
      << OpenDescriptors(pid) << " descriptors, " << fdsBefore << " before";
  // Allocator arenas keep some of what was freed; growth per cycle would show as megabytes.
  const long grown = RssKiB(pid) - rssBefore;
  std::printf("10,000 cycles: RSS %ld KiB -> %ld KiB, descriptors %zu -> %zu\n", rssBefore, rssBefore + grown,
              fdsBefore, OpenDescriptors(pid));
  // The limit is 16 MiB, about 1.6 KiB for each of the 10,000 cycles; a session or buffer of that
  // size left behind per connection would exceed it.
  EXPECT_LT(grown, 16 * 1024) << "RSS grew by " << grown << " KiB over 10,000 cycles";
  const std::string log = stack.Log();
  EXPECT_EQ(Count(log, "\"level\":\"ERROR\""), 0u) << log.substr(0, 4000);
}

}  // namespace
}  // namespace terminal_it
