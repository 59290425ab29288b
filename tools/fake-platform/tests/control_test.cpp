// The fake platform's control port: a command sent to it reaches the driver's
// run stream and the driver's result envelope comes back to the sender.
#include "fake_platform/control.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "driver.grpc.pb.h"

namespace fake_platform {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// A driver's run stream: answers every request with `answer`, recording the requests.
class RunStreamDriver final {
 public:
  // `serviceIdHex`: the instance's "serviceid" metadata as drivers send it (hex), empty for none.
  RunStreamDriver(int port, std::string answer, const std::string& serviceIdHex = "")
      : answer_(std::move(answer)) {
    // CreateChannel returns before any connection exists, so a constructed driver does not yet
    // mean an open stream. The tests call WaitOpenStreams before they send a command.
    auto channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    stub_ = driver::DriverService::NewStub(channel);
    // Metadata has to be in the context before RunStream starts the call, because it is sent with
    // the start of the stream.
    if (!serviceIdHex.empty()) ctx_.AddMetadata("serviceid", serviceIdHex);
    stream_ = stub_->RunStream(&ctx_);
    // Started last, since the thread uses stream_ and answer_ from its first step. The loop ends
    // when Read returns false, which happens when the stream ends or is cancelled.
    reader_ = std::thread([this] {
      driver::RunRequest req;
      while (stream_->Read(&req)) {
        {
          // The request is recorded before the answer is written, so a test that has received the
          // result also finds the request in Requests(). The lock is released before Write, which
          // may block.
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        driver::RunResult res;
        // The request's own identifier goes back with the answer; the round trip test compares it
        // with the one in the "sent" line.
        res.set_request(req.request());
        res.set_message(answer_);
        stream_->Write(res);
      }
    });
  }
  ~RunStreamDriver() {
    // Cancelling makes a blocked Read return false. Without it, join would wait for as long as the
    // platform keeps the stream open, and a thread that is not joined would end the program when
    // reader_ is destroyed.
    ctx_.TryCancel();
    reader_.join();
  }
  std::vector<driver::RunRequest> Requests() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can look through it while the reader
    // thread goes on appending.
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<driver::RunRequest> requests_;
  std::string answer_;
  // Declared before stream_ and therefore destroyed after it: a client context must outlive the
  // call that uses it.
  grpc::ClientContext ctx_;
  std::unique_ptr<driver::DriverService::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<driver::RunResult, driver::RunRequest>> stream_;
  std::thread reader_;
};

TEST(ControlPort, CommandRoundTrip) {
  auto platform = FakePlatform::Start(Options{});
  ASSERT_TRUE(platform.has_value()) << platform.error().text();
  Control control(**platform, milliseconds(5000));
  // Port 0 lets the system pick a free port, which is read back through port() below.
  auto server = ControlServer::Start(control, "127.0.0.1", 0);
  ASSERT_TRUE(server.has_value()) << server.error().text();
  const int port = (*server)->port();

  // No driver yet: the sender learns it at once.
  auto none =
      SendControlLine("127.0.0.1", port, "command vehicles 粤A00001 查询位置信息", milliseconds(5000));
  ASSERT_TRUE(none.has_value()) << none.error().text();
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(json::parse((*none)[0])["type"], "error");

  const std::string envelope = R"({"code":200,"error":"","result":{"msgId":33536,"result":0}})";
  {
    // Lives in an inner scope so that its stream is cancelled and its thread joined before the
    // server and the platform are stopped.
    RunStreamDriver driver((*platform)->port(), envelope);
    // Without this wait the first command could arrive before the stream is open and get the error
    // checked above.
    ASSERT_TRUE((*platform)->WaitOpenStreams(1, milliseconds(5000)));
    struct Case {
      const char* name;
      std::string line;
      const char* id;
      const char* command;
    } cases[] = {
        {"named command with params",
         R"(command vehicles 粤A00001 文本信息下发 {"flag": 8, "text": "请减速"})", "粤A00001",
         R"({"name":"文本信息下发","params":{"flag":8,"text":"请减速"}})"},
        {"named command without params", "command vehicles 粤A00001 查询位置信息", "粤A00001",
         R"({"name":"查询位置信息","params":{}})"},
        {"raw run request", R"(run vehicles 粤A00002 77 {"name": "删除圆形区域", "params": {"ids": []}})",
         "粤A00002", R"({"name":"删除圆形区域","params":{"ids":[]}})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto lines = SendControlLine("127.0.0.1", port, c.line, milliseconds(10000));
      ASSERT_TRUE(lines.has_value()) << lines.error().text();
      // A delivered command yields two lines in this order: "sent" when it goes out, then "result"
      // with the driver's answer.
      ASSERT_EQ(lines->size(), 2u);
      auto sent = json::parse((*lines)[0]);
      auto result = json::parse((*lines)[1]);
      EXPECT_EQ(sent["type"], "sent");
      EXPECT_EQ(result["type"], "result");
      EXPECT_EQ(result["request"], sent["request"]);
      // The envelope arrives as a JSON object inside the line, not as a quoted string, so it is
      // compared with the parsed text.
      EXPECT_EQ(result["message"], json::parse(envelope));
      auto requests = driver.Requests();
      ASSERT_FALSE(requests.empty());
      // Cases run one after another, each waiting for its result, so the last recorded request
      // belongs to this case.
      const auto& req = requests.back();
      EXPECT_EQ(req.request(), sent["request"]);
      EXPECT_EQ(req.tableid(), "vehicles");
      EXPECT_EQ(req.id(), c.id);
      // Compared as parsed JSON, because spacing and key order may differ from the text in the
      // line.
      EXPECT_EQ(json::parse(req.command()), json::parse(c.command));
    }
    // The last case is the raw run line, whose 77 between the vehicle and the JSON becomes the
    // serial number.
    EXPECT_EQ(driver.Requests().back().serialno(), "77");
  }
  (*server)->Stop();
  (*platform)->Shutdown();
}

// Three driver instances on one platform, each with its own run stream: "on
// <serviceId>" reaches that instance only, whichever opened its stream last.
TEST(ControlPort, CommandToOneInstanceOfSeveral) {
  auto platform = FakePlatform::Start(Options{});
  ASSERT_TRUE(platform.has_value()) << platform.error().text();
  Control control(**platform, milliseconds(5000));
  auto server = ControlServer::Start(control, "127.0.0.1", 0);
  ASSERT_TRUE(server.has_value()) << server.error().text();
  const int port = (*server)->port();
  // Each driver answers with its own number, so the message shows which instance replied.
  auto envelope = [](int n) {
    return R"({"code":200,"error":"","result":{"instance":)" + std::to_string(n) + "}}";
  };
  // "jt808-a" and so on, hex-encoded.
  RunStreamDriver a((*platform)->port(), envelope(0), "6a743830382d61");
  // Waiting after each driver fixes the order in which the streams open: a, b, then c as the
  // latest.
  ASSERT_TRUE((*platform)->WaitOpenStreams(1, milliseconds(5000)));
  RunStreamDriver b((*platform)->port(), envelope(1), "6a743830382d62");
  ASSERT_TRUE((*platform)->WaitOpenStreams(2, milliseconds(5000)));
  RunStreamDriver c((*platform)->port(), envelope(2), "6a743830382d63");
  ASSERT_TRUE((*platform)->WaitOpenStreams(3, milliseconds(5000)));
  RunStreamDriver* drivers[] = {&a, &b, &c};
  // Starts with the two instances that did not open last, and returns to 0 after 2 has been used.
  // For i = 1 the name is "jt808-b".
  for (int i : {1, 0, 2, 0}) {
    const std::string service = std::string("jt808-") + static_cast<char>('a' + i);
    SCOPED_TRACE(service);
    std::size_t before[3];
    for (int d = 0; d < 3; ++d) before[d] = drivers[d]->Requests().size();
    auto lines = SendControlLine(
        "127.0.0.1", port, "on " + service + " command vehicles 粤A00001 查询位置信息", milliseconds(10000));
    ASSERT_TRUE(lines.has_value()) << lines.error().text();
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ(json::parse((*lines)[1])["message"], json::parse(envelope(i)));
    // Only the addressed driver may grow, and by exactly one. From counts 0, 0, 0 the first round
    // (i = 1) must give 0, 1, 0.
    for (int d = 0; d < 3; ++d) EXPECT_EQ(drivers[d]->Requests().size(), before[d] + (d == i ? 1 : 0)) << d;
  }
  // An instance with no open stream, and a line that names none, are errors.
  for (const char* line :
       {"on jt808-z command vehicles 粤A00001 查询位置信息", "on jt808-a", "on jt808-a schema"}) {
    SCOPED_TRACE(line);
    auto lines = SendControlLine("127.0.0.1", port, line, milliseconds(10000));
    // The exchange itself succeeds even for a refused line; the refusal is in the JSON that comes
    // back.
    ASSERT_TRUE(lines.has_value()) << lines.error().text();
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(json::parse((*lines)[0])["type"], "error");
  }
  (*server)->Stop();
  (*platform)->Shutdown();
}

TEST(ControlPort, CommandBody) {
  // Empty parameter text becomes an empty object, so "params" is present either way.
  EXPECT_EQ(json::parse(*Control::CommandBody("查询终端参数", "")),
            json::parse(R"({"name":"查询终端参数","params":{}})"));
  EXPECT_EQ(json::parse(*Control::CommandBody("删除圆形区域", R"({"ids": [1]})")),
            json::parse(R"({"name":"删除圆形区域","params":{"ids":[1]}})"));
  // Parameter text that is not valid JSON gives no body at all.
  EXPECT_FALSE(Control::CommandBody("删除圆形区域", "{ids").has_value());
}

}  // namespace
}  // namespace fake_platform
