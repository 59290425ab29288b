// The simulator against a tiny platform of the test's own on 127.0.0.1: it
// answers downlink commands as told and uploads attachments to the end.
#include "jt808_sim/fleet.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jt808/message_ids.h"
#include "jt808_sim/attachment.h"

namespace jt808_sim {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What the simulated terminal sent: a frame or a file-data packet.
struct Incoming {
  // Set for a frame; when empty, the item is a file-data packet and the fields below describe it.
  std::optional<Reply> frame;
  std::string packetName;
  Range packet;
  common::Bytes data;
};

// One terminal connection on the platform side, read with deadlines.
class FakePlatform final {
 public:
  // Port 0 lets the system pick a free port, which port() then reports to the fleet.
  FakePlatform() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), socket_(io_) {}
  int port() const { return acceptor_.local_endpoint().port(); }

  // Polls first, so a terminal that never connects gives false instead of blocking the test. A
  // previous connection must be closed before this is called again, as accept needs a socket that
  // is not open. Bytes left from the old connection are dropped.
  bool Accept(milliseconds timeout) {
    if (!Readable(acceptor_.native_handle(), timeout)) return false;
    acceptor_.accept(socket_);
    pending_.clear();
    return true;
  }
  // The address the accepted connection came from.
  std::string PeerAddress() const { return socket_.remote_endpoint().address().to_string(); }

  // The next frame or packet, or nullopt after `timeout` or at end of stream.
  std::optional<Incoming> Next(milliseconds timeout) {
    // The deadline is fixed once, so a message arriving in many small pieces cannot stretch the
    // timeout.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      // Looks at the buffered bytes before waiting, because one read may have brought several
      // messages.
      if (auto in = Parse()) return in;
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !Readable(socket_.native_handle(), left)) return std::nullopt;
      std::array<std::uint8_t, 65536> buf;
      std::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) return std::nullopt;
      pending_.insert(pending_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  // The next frame of type `type`, skipping location reports and heartbeats.
  std::optional<Reply> NextFrame(std::uint16_t type, milliseconds timeout = milliseconds(5000)) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
      // Reports arrive all the time, so the remaining time is worked out anew for each item;
      // otherwise skipped reports would keep the wait alive.
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      auto in = Next(left);
      if (!in) return std::nullopt;
      if (in->frame && in->frame->msg.Type == type) return in->frame;
      if (in->frame &&
          (in->frame->msg.Type == jt808::UP_POSINFO || in->frame->msg.Type == jt808::TERMINAL_HEARTBEAT))
        continue;
      // Anything else fails the test at once, which makes callers check the order of messages as
      // well as their presence.
      ADD_FAILURE() << "unexpected "
                    << (in->frame ? "frame " + std::to_string(in->frame->msg.Type) : "packet");
      return std::nullopt;
    }
  }

  void Send(const Identity& id, std::uint16_t type, std::uint16_t serial, const common::Bytes& body) {
    // ASSERT leaves only this function when encoding fails; the caller carries on with nothing
    // sent.
    auto frame = EncodeFrame(id, type, serial, body);
    ASSERT_TRUE(frame.has_value());
    asio::write(socket_, asio::buffer(*frame));
  }

  // Answers registration and authentication.
  void Login(const Identity& id) {
    auto reg = NextFrame(jt808::TERMINAL_REGISTER);
    ASSERT_TRUE(reg.has_value());
    // The serial being answered, result 0 for success, then the authentication code, which runs to
    // the end of the body.
    common::Bytes body = {static_cast<std::uint8_t>(reg->msg.SerialNumber >> 8),
                          static_cast<std::uint8_t>(reg->msg.SerialNumber),
                          0,
                          'c',
                          'o',
                          'd',
                          'e'};
    Send(id, jt808::TERMINAL_REGISTERRESP, serial_++, body);
    auto auth = NextFrame(jt808::TERMINAL_AUTH);
    ASSERT_TRUE(auth.has_value());
    // The terminal counts as logged in only after this answer to its authentication.
    GeneralReply(id, auth->msg);
  }

  void GeneralReply(const Identity& id, const jt808::Message& m) {
    Send(id, jt808::PLATFORM_COMMONUSERESP, serial_++,
         GeneralResponseBody(m.SerialNumber, m.Type, 0));  // same layout as the terminal's
  }

  // Errors are ignored because the terminal may have closed its end already.
  void Close() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Counts the platform's own messages. Starting at 100 keeps it apart from the serials 7 to 10
  // that the command tests choose. UploadPlatform uses it as well.
  std::uint16_t serial_ = 100;

 private:
  static bool Readable(int fd, milliseconds t) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    // A timeout gives 0 and an error gives -1, and both read as not ready. A closed connection
    // counts as readable, and the read that follows then reports the end.
    return ::poll(&p, 1, static_cast<int>(t.count())) > 0;
  }

  // Takes one complete item off the front of pending_. If only part of it has arrived, it returns
  // nullopt and leaves the bytes for the next read.
  std::optional<Incoming> Parse() {
    if (pending_.empty()) return std::nullopt;
    // The first byte tells the two kinds apart: a frame starts with 0x7E, a packet with 0x30.
    if (pending_[0] == 0x7E) {
      // Starts after the opening mark. The next 0x7E is the closing one, because that value is
      // escaped inside a frame.
      auto end = std::find(pending_.begin() + 1, pending_.end(), 0x7E);
      if (end == pending_.end()) return std::nullopt;
      // Copied out before the erase, which invalidates iterators into pending_.
      common::Bytes frame(pending_.begin(), end + 1);
      pending_.erase(pending_.begin(), end + 1);
      auto reply = DecodeReply(frame);
      EXPECT_TRUE(reply.has_value());
      if (!reply) return std::nullopt;
      return Incoming{std::move(*reply), {}, {}, {}};
    }
    // Compares only as many bytes as have arrived, up to 4. A mark cut after two bytes therefore
    // passes here and waits for the rest of the header below.
    if (!std::equal(
            std::begin(kFileDataMark), std::end(kFileDataMark), pending_.begin(),
            pending_.begin() + std::min<std::ptrdiff_t>(4, static_cast<std::ptrdiff_t>(pending_.size())))) {
      ADD_FAILURE() << "stream neither frame nor packet at "
                    << common::HexEncode(std::span(pending_).first(1));
      // Dropped so that the same bytes are not reported again on the next call.
      pending_.clear();
      return std::nullopt;
    }
    if (pending_.size() < kFileDataHeader) return std::nullopt;
    auto u32 = [&](std::size_t at) {
      return std::uint32_t{pending_[at]} << 24 | std::uint32_t{pending_[at + 1]} << 16 |
             std::uint32_t{pending_[at + 2]} << 8 | pending_[at + 3];
    };
    Incoming in;
    // Offset and length stand after the 4-byte mark and the 50-byte name.
    in.packet = {u32(54), u32(58)};
    // The end is found by length and not by searching for a mark, so the data may contain 0x7E or
    // the packet mark.
    if (pending_.size() < kFileDataHeader + in.packet.length) return std::nullopt;
    in.packetName.assign(pending_.begin() + 4, pending_.begin() + 54);
    // Cuts the name at its first NUL, so a field of 50 NUL bytes gives an empty name.
    in.packetName.erase(std::find(in.packetName.begin(), in.packetName.end(), '\0'), in.packetName.end());
    in.data.assign(pending_.begin() + kFileDataHeader, pending_.begin() + kFileDataHeader + in.packet.length);
    pending_.erase(pending_.begin(), pending_.begin() + kFileDataHeader + in.packet.length);
    return in;
  }

  // Has to stay ahead of the acceptor and the socket, which are constructed from it; members are
  // initialised in the order they are declared.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket socket_;
  // Bytes received but not yet parsed. They begin at the start of a frame or packet, since Parse
  // removes whole items.
  common::Bytes pending_;
};

Identity Vehicle(Edition edition) {
  Identity id;
  id.phone = "13800000001";
  id.plate = "粤A00001";
  id.edition = edition;
  return id;
}

// The callback keeps references to events and mu, so both must outlive the run of the fleet.
FleetOptions Options(const FakePlatform& platform, Identity id, std::vector<std::string>& events,
                     std::mutex& mu) {
  FleetOptions o;
  o.port = platform.port();
  o.vehicles = {std::move(id)};
  // Short enough that reports mix with the answers, which is why NextFrame skips them.
  o.reportInterval = milliseconds(50);
  o.duration = std::chrono::minutes(1);  // ends when the platform closes
  o.replyTimeout = milliseconds(2000);
  o.logout = false;
  o.onEvent = [&](const std::string& line) {
    // RunFleet runs on another thread in these tests, so the list is shared and needs the lock.
    std::lock_guard lock(mu);
    events.push_back(line);
  };
  return o;
}

// Reads two bytes, high byte first. The caller makes sure that at + 1 lies inside the body.
std::uint16_t U16(const common::Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Sends four commands before reading anything, then expects the answers in the same order. The
// circle and the text get the general response with the configured result; the two queries get
// their own answer types, whatever that result is.
TEST(SimulatorCommands, AnswersAsConfigured) {
  // A circle with a south latitude and a 2019 name, then the two queries and a text.
  const common::Bytes circle2019 = *common::HexDecode(
      "0001000000010040"
      "0204c8e0"
      "09034428"
      "000003e8"
      "0004b6abc3c5");
  const common::Bytes text2013 = *common::HexDecode("08c7ebbcf5cbd9");
  struct Case {
    const char* name;
    Edition edition;
    // An empty value means that the terminal answers none of the commands, the queries included.
    std::optional<std::uint8_t> result;
  } cases[] = {
      {"2013, success", Edition::k2013, 0},
      {"2019, failure", Edition::k2019, 1},
      {"2013, message in error", Edition::k2013, 2},
      {"2019, not supported", Edition::k2019, 3},
      {"2013, no answer", Edition::k2013, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    std::vector<std::string> events;
    std::mutex mu;
    auto id = Vehicle(c.edition);
    auto o = Options(platform, id, events, mu);
    o.commandResult = c.result;
    // RunFleet returns only when the run is over, so it gets its own thread. The future comes
    // after the platform, events and mu, and its destructor waits for the run, so an early return
    // from a failed ASSERT does not leave the thread with dangling references.
    auto fleet = std::async(std::launch::async, [&] { return RunFleet(o); });
    ASSERT_TRUE(platform.Accept(milliseconds(5000)));
    platform.Login(id);

    const bool e2019 = c.edition == Edition::k2019;
    // The 2013 layout has no name, so the last 6 bytes are cut: a length of 2 bytes and the 4
    // bytes of the name.
    platform.Send(id, jt808::SET_CIRCLEAREA, 7,
                  e2019 ? circle2019 : common::Bytes(circle2019.begin(), circle2019.end() - 6));
    platform.Send(id, jt808::GET_POSINFO, 8, {});
    platform.Send(id, jt808::GET_TERMINALPARAM, 9, {});
    // The 2019 body has the text type 01 between flag and text.
    const common::Bytes text = e2019 ? *common::HexDecode("0801c7ebbcf5cbd9") : text2013;
    platform.Send(id, jt808::DOWN_TEXTMESSAGE, 10, text);
    if (c.result) {
      auto circleAnswer = platform.NextFrame(jt808::TERMINAL_COMMONUSERESP);
      ASSERT_TRUE(circleAnswer.has_value());
      const auto& b = circleAnswer->msg.MessageBody;
      ASSERT_EQ(b.size(), 5u);
      // The general response holds the serial answered, then the type answered, then the result.
      EXPECT_EQ(U16(b, 0), 7);
      EXPECT_EQ(U16(b, 2), jt808::SET_CIRCLEAREA);
      EXPECT_EQ(b[4], *c.result);
      auto location = platform.NextFrame(jt808::GET_POSINFORESP);
      ASSERT_TRUE(location.has_value());
      EXPECT_EQ(U16(location->msg.MessageBody, 0), 8) << "reply serial first";
      // 2 bytes of serial plus the 28 bytes of the fixed location part; the items come on top.
      EXPECT_GE(location->msg.MessageBody.size(), 30u);
      auto params = platform.NextFrame(jt808::GET_TERMINALPARAMRESP);
      ASSERT_TRUE(params.has_value());
      EXPECT_EQ(U16(params->msg.MessageBody, 0), 9);
      auto textAnswer = platform.NextFrame(jt808::TERMINAL_COMMONUSERESP);
      ASSERT_TRUE(textAnswer.has_value());
      EXPECT_EQ(U16(textAnswer->msg.MessageBody, 0), 10);
      EXPECT_EQ(textAnswer->msg.MessageBody[4], *c.result);
    } else {
      // Nothing but reports within a while that is ample for a loopback answer.
      EXPECT_FALSE(platform.NextFrame(jt808::TERMINAL_COMMONUSERESP, milliseconds(300)).has_value());
    }
    // Closing ends the run well before its one-minute duration, so the get below returns soon.
    platform.Close();
    auto stats = fleet.get();
    EXPECT_EQ(stats.commandsReceived, 4u);
    // Commands count as received even when the terminal stays silent.
    EXPECT_EQ(stats.commandsAnswered, c.result ? 4u : 0u);

    std::lock_guard lock(mu);
    // One event per command, answered or not. ASSERT is needed because events[0] and events[3] are
    // read below.
    ASSERT_EQ(events.size(), 4u);
    auto first = nlohmann::json::parse(events[0]);
    EXPECT_EQ(first["type"], "command");
    EXPECT_EQ(first["msgId"], 0x8600);
    EXPECT_EQ(first["serialNumber"], 7);
    EXPECT_EQ(first["phone"], "13800000001");
    // Property 64 has the south bit but not the west bit, so only the latitude is negative.
    auto want = nlohmann::json::parse(R"({"setType":0,"areas":[{"id":1,"property":64,"latitude":-33.868,
        "longitude":151.209,"radius":1000}]})");
    if (e2019) want["areas"][0]["name"] = "东门";
    EXPECT_EQ(first["params"], want) << events[0];
    EXPECT_EQ(nlohmann::json::parse(events[3])["params"]["text"], "请减速");
  }
}

// A terminal whose connection drops connects again from its source address,
// registers and authenticates anew, and answers commands on the new connection.
TEST(SimulatorReconnect, RegistersAgainAfterADropAndAnswersThere) {
  // Order matters here: log in, see one report, drop the connection, then accept and log in a
  // second time.
  FakePlatform platform;
  std::vector<std::string> events;
  std::mutex mu;
  auto id = Vehicle(Edition::k2019);
  auto o = Options(platform, id, events, mu);
  o.reconnect = true;
  o.reconnectDelay = milliseconds(50);
  // Here the run ends by its duration, as the second connection is never closed by the platform.
  // It must leave time for both logins.
  o.duration = milliseconds(3000);
  // Another loopback address than the default, so PeerAddress shows that the terminal bound to its
  // configured source both times.
  o.sources = {"127.0.0.2"};
  auto fleet = std::async(std::launch::async, [&] { return RunFleet(o); });
  ASSERT_TRUE(platform.Accept(milliseconds(5000)));
  EXPECT_EQ(platform.PeerAddress(), "127.0.0.2");
  platform.Login(id);
  // Makes sure a report is outstanding when the connection drops, which lostOnDrop relies on
  // below.
  ASSERT_TRUE(platform.NextFrame(jt808::UP_POSINFO).has_value());
  platform.Close();  // the report stays unanswered

  ASSERT_TRUE(platform.Accept(milliseconds(5000))) << "no second connection";
  EXPECT_EQ(platform.PeerAddress(), "127.0.0.2");
  platform.Login(id);  // registration again, then authentication
  const common::Bytes circle = *common::HexDecode("00010000000100400204c8e009034428000003e80004b6abc3c5");
  platform.Send(id, jt808::SET_CIRCLEAREA, 7, circle);
  auto answer = platform.NextFrame(jt808::TERMINAL_COMMONUSERESP);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(U16(answer->msg.MessageBody, 0), 7);
  EXPECT_EQ(U16(answer->msg.MessageBody, 2), jt808::SET_CIRCLEAREA);
  EXPECT_EQ(answer->msg.MessageBody[4], 0);
  ASSERT_TRUE(platform.NextFrame(jt808::UP_POSINFO).has_value()) << "reporting goes on";

  auto stats = fleet.get();
  // Stays at 1 after two logins; the second one is counted as reconnected.
  EXPECT_EQ(stats.authenticated, 1u);
  EXPECT_EQ(stats.failures, 0u);
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.reconnected, 1u);
  // A lower bound, since with a report every 50 ms more than one may be unanswered at the drop.
  EXPECT_GE(stats.lostOnDrop, 1u);
  std::lock_guard lock(mu);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(nlohmann::json::parse(e)["type"]);
  // The exact list, so a second drop or an extra reconnect would fail the test.
  EXPECT_EQ(types, (std::vector<std::string>{"dropped", "reconnected", "command"}));
  // The EXPECT above does not stop the test, so the index needs its own check.
  if (events.size() >= 2) {
    auto back = nlohmann::json::parse(events[1]);
    EXPECT_EQ(back["attempts"], 1);
    EXPECT_EQ(back["phone"], id.phone);
  }
}

// Receives an upload, asking once for what is missing, and returns the file.
struct UploadPlatform {
  // kHonest asks for exactly what has not arrived, kNeverComplete asks for something even when it
  // has the whole file, and kSilent sends no verdict.
  enum class Verdict { kHonest, kNeverComplete, kSilent };
  Verdict verdict = Verdict::kHonest;

  struct Seen {
    common::Bytes file;
    std::vector<Range> packets;    // in arrival order
    std::vector<Range> requested;  // ranges asked for again
    int ends = 0;                  // 0x1212 messages
    std::string name;
  };

  // Logs in, confirms the two announcements, then collects packets until the file is complete. In
  // the other modes it ends when the terminal closes the connection or nothing arrives for 5
  // seconds.
  Seen Serve(FakePlatform& platform, const Identity& id) {
    Seen s;
    platform.Login(id);
    auto info = platform.NextFrame(jt808::WARNFILEINFO);
    EXPECT_TRUE(info.has_value());
    if (!info) return s;
    platform.GeneralReply(id, info->msg);
    auto file = platform.NextFrame(jt808::WARNFILEINFOUPLOAD);
    EXPECT_TRUE(file.has_value());
    if (!file) return s;
    platform.GeneralReply(id, file->msg);
    const auto& fb = file->msg.MessageBody;
    // Takes as many bytes as the length says, NULs included, so the name can be compared with the
    // configured one.
    s.name.assign(fb.begin() + 1, fb.begin() + 1 + fb[0]);
    // The name varies in length, so the size is read from the last 4 bytes, high byte first. The
    // file type stands just before them.
    const std::uint32_t size = std::uint32_t{fb[fb.size() - 4]} << 24 |
                               std::uint32_t{fb[fb.size() - 3]} << 16 |
                               std::uint32_t{fb[fb.size() - 2]} << 8 | fb[fb.size() - 1];
    s.file.assign(size, 0);
    // One flag per byte of the file, so shuffled or repeated packets need no special handling.
    std::vector<bool> have(size, false);
    while (auto in = platform.Next(milliseconds(5000))) {
      if (in->frame) {
        const auto& m = in->frame->msg;
        // Location reports arriving during the upload are passed over.
        if (m.Type != jt808::WARNFILEUPLOADFINISH) continue;
        ++s.ends;
        if (verdict == Verdict::kSilent) continue;
        // Missing ranges from what arrived.
        std::vector<Range> missing;
        for (std::uint32_t i = 0; i < size; ++i) {
          if (have[i]) continue;
          // Extends the last range while missing bytes are adjacent. If packet 3 of 10000 bytes is
          // left out, the result is the single range {30000, 10000}.
          if (!missing.empty() && missing.back().offset + missing.back().length == i) {
            ++missing.back().length;
          } else {
            missing.push_back({i, 1});
          }
        }
        // Asks again for up to 10 bytes it already has, so that the terminal never gets a verdict
        // of complete.
        if (verdict == Verdict::kNeverComplete && missing.empty())
          missing.push_back({0, std::min<std::uint32_t>(size, 10)});
        s.requested.insert(s.requested.end(), missing.begin(), missing.end());
        // Builds the verdict as name length, name, file type, result, range count and ranges.
        // Result 1 means that ranges are missing.
        common::Bytes body{static_cast<std::uint8_t>(s.name.size())};
        body.insert(body.end(), s.name.begin(), s.name.end());
        body.push_back(fb[fb.size() - 5]);
        body.push_back(missing.empty() ? 0 : 1);
        body.push_back(static_cast<std::uint8_t>(missing.size()));
        for (const auto& r : missing) {
          for (std::uint32_t v : {r.offset, r.length}) {
            // Writes each number high byte first: shifts of 24, 16, 8 and 0.
            for (int k = 3; k >= 0; --k) body.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
          }
        }
        platform.Send(id, jt808::WARNFILEUPLOADFINISHRESP, platform.serial_++, body);
        // The file is complete, so there is nothing more to wait for.
        if (missing.empty()) break;
        continue;
      }
      std::string announced = s.name;
      // The packet name was cut at its first NUL, so the NULs are removed here as well; a name of
      // 50 NUL bytes then compares as empty.
      std::erase(announced, '\0');
      EXPECT_EQ(in->packetName, announced);
      s.packets.push_back(in->packet);
      // Added in 64 bits, because the sum of two 32-bit values could wrap and look small.
      EXPECT_LE(std::uint64_t{in->packet.offset} + in->packet.length, size);
      // Bounds the copy by the file size as well, since the EXPECT above does not stop a packet
      // that reaches too far.
      for (std::uint32_t i = 0; i < in->packet.length && in->packet.offset + i < size; ++i) {
        s.file[in->packet.offset + i] = in->data[i];
        have[in->packet.offset + i] = true;
      }
    }
    return s;
  }
};

class SimulatorAttachment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test runs going on at the same time from sharing one file.
    path_ = std::filesystem::temp_directory_path() /
            ("jt808-sim-attach-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".jpg");
    // A fixed seed gives the same content on every run.
    std::mt19937 rng(5);
    // 204817 bytes, no multiple of the packet sizes used: packets of 65536 give three full ones
    // and a last one of 8209.
    content_.resize(200 * 1024 + 17);
    for (auto& b : content_) b = static_cast<std::uint8_t>(rng());
    // The packet mark and the frame mark inside the data.
    for (std::size_t at : {100u, 5000u, 70000u}) {
      std::copy(std::begin(kFileDataMark), std::end(kFileDataMark),
                content_.begin() + static_cast<std::ptrdiff_t>(at));
      content_[at + 4] = 0x7E;
    }
    // The temporary stream closes at the end of the statement, so the file is written out before
    // the test reads it.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(content_.data()), static_cast<std::streamsize>(content_.size()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
  common::Bytes content_;
};

TEST_F(SimulatorAttachment, Uploads) {
  struct Case {
    const char* name;
    AttachOptions attach;
    UploadPlatform::Verdict verdict;
    bool complete;
    // How often the terminal should announce the end of its upload: once per round, so 2 when one
    // range is sent again and 3 before it gives up.
    std::size_t ends;
  } cases[] = {
      {"in order, one round", {.packet = 65536}, UploadPlatform::Verdict::kHonest, true, 1},
      {"shuffled with packet 3 left out: that range asked and sent again",
       {.packet = 10000, .shuffle = true, .skip = 3},
       UploadPlatform::Verdict::kHonest,
       true,
       2},
      {"hostile name",
       {.name = "../../etc/passwd", .packet = 50000},
       UploadPlatform::Verdict::kHonest,
       true,
       1},
      {"a name of 50 NUL bytes",
       {.name = std::string(50, '\0'), .packet = 65536},
       UploadPlatform::Verdict::kHonest,
       true,
       1},
      {"a platform never satisfied: fails after the rounds",
       {.packet = 65536},
       UploadPlatform::Verdict::kNeverComplete,
       false,
       3},
      {"no verdict: fails", {.packet = 65536}, UploadPlatform::Verdict::kSilent, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    std::vector<std::string> events;
    std::mutex mu;
    auto id = Vehicle(Edition::k2013);
    auto o = Options(platform, id, events, mu);
    o.attach = c.attach;
    // Set after the options are copied, which would otherwise overwrite the path.
    o.attach.path = path_.string();
    // No reporting time is added, so the run ends by itself after the upload. The get below
    // depends on that, as the platform closes only afterwards.
    o.duration = milliseconds(0);
    // The silent case has to wait out this timeout, so it is short there; the others get time for
    // a slow machine.
    o.replyTimeout = milliseconds(c.verdict == UploadPlatform::Verdict::kSilent ? 300 : 5000);
    auto fleet = std::async(std::launch::async, [&] { return RunFleet(o); });
    ASSERT_TRUE(platform.Accept(milliseconds(5000)));
    UploadPlatform up{c.verdict};
    auto seen = up.Serve(platform, id);
    auto stats = fleet.get();
    platform.Close();

    // Without a configured name the terminal sends the file's own name without its directory. A
    // configured one must arrive unchanged, path characters and NULs included.
    EXPECT_EQ(seen.name, c.attach.name.empty() ? path_.filename().string() : c.attach.name);
    EXPECT_EQ(static_cast<std::size_t>(seen.ends), c.ends);
    EXPECT_EQ(stats.attachmentsCompleted, c.complete ? 1u : 0u);
    EXPECT_EQ(stats.attachmentsFailed, c.complete ? 0u : 1u);
    if (c.complete) {
      EXPECT_TRUE(seen.file == content_) << "the platform holds the file";
    }
    if (c.attach.skip) {
      // The packet index counts from 0, so skipping 3 with packets of 10000 bytes leaves out
      // {30000, 10000}. This holds for a full packet, not for a shorter last one.
      const Range skipped{static_cast<std::uint32_t>(*c.attach.skip * c.attach.packet),
                          static_cast<std::uint32_t>(c.attach.packet)};
      // Only the left-out range may be asked for, which also shows that the other packets arrived
      // whole.
      EXPECT_EQ(seen.requested, std::vector<Range>{skipped});
      EXPECT_EQ(seen.packets.back(), skipped) << "sent again after the first end";
    }
    if (c.attach.shuffle) {
      EXPECT_FALSE(std::is_sorted(seen.packets.begin(), seen.packets.end(),
                                  [](const Range& a, const Range& b) { return a.offset < b.offset; }));
    }
    std::lock_guard lock(mu);
    ASSERT_FALSE(events.empty());
    // The outcome has to be the last event of the run.
    auto outcome = nlohmann::json::parse(events.back());
    EXPECT_EQ(outcome["type"], "attachment");
    EXPECT_EQ(outcome["result"], c.complete ? "complete" : "failed") << events.back();
  }
}

}  // namespace
}  // namespace jt808_sim
