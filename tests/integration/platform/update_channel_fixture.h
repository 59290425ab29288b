#pragma once
// What the tests of the record update's HTTP/2 channel share: a channel on an
// I/O thread of its own, one call waited for, the same call through the gRPC
// library, and completions of many calls counted.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "await.h"
#include "client_impl.h"
#include "driver.grpc.pb.h"
#include "grpc_h2.h"

namespace platform_test {

using namespace std::chrono_literals;
using runtime::H2Channel;
using test_support::Scaled;
using Outcome = common::Result<std::string>;

constexpr int kLimitMiB = 1;

// A port nothing listens on (bound, then released).
inline int FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Completions of many calls: each call's `done` may run once only.
class Completions {
 public:
  explicit Completions(std::size_t n) : runs_(n) {}
  H2Channel::Done For(std::size_t i) {
    return [this, i](Outcome r) {
      runs_[i].fetch_add(1);
      std::lock_guard lock(mu_);
      if (r) {
        ++ok_;
      } else {
        errors_[r.error().text()]++;
      }
      ++done_;
      cv_.notify_all();
    };
  }
  // Waits until every call completed or `timeout` (stretched by the time scale) passed.
  bool WaitAll(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, Scaled(timeout), [&] { return done_ >= runs_.size(); });
  }
  // Calls whose done ran other than once.
  std::size_t NotOnce() const {
    std::size_t n = 0;
    for (const auto& r : runs_) n += r.load() != 1;
    return n;
  }
  std::size_t ok() {
    std::lock_guard lock(mu_);
    return ok_;
  }
  std::map<std::string, std::size_t> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::vector<std::atomic<int>> runs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t done_ = 0, ok_ = 0;
  std::map<std::string, std::size_t> errors_;
};

class UpdateChannelTest : public ::testing::Test {
 protected:
  // A channel to 127.0.0.1:`port` with the client's limits; `tune` changes other options.
  std::shared_ptr<H2Channel> Channel(int port,
                                     const std::function<void(runtime::H2ChannelOptions&)>& tune = {}) {
    runtime::H2ChannelOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.max_receive_bytes = runtime::MessageLimitBytes(kLimitMiB);
    o.max_send_bytes = runtime::MessageLimitBytes(kLimitMiB);
    if (tune) tune(o);
    return H2Channel::Create(io_->io(), o);
  }

  // One call on the channel, waited for.
  static Outcome Call(H2Channel& ch, std::string data,
                      std::optional<std::chrono::milliseconds> timeout = {}) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    std::optional<H2Channel::Deadline> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    ch.UpdateTableData("proj", std::move(data), deadline, [p](Outcome r) { p->set_value(std::move(r)); });
    if (f.wait_for(Scaled(20s)) != std::future_status::ready) return common::Fail("no answer in time");
    return f.get();
  }

  // The same call through the gRPC library, with the client's channel settings.
  static Outcome LibraryCall(int port, std::string data,
                             std::optional<std::chrono::milliseconds> timeout = {}) {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(runtime::MessageLimitBytes(kLimitMiB));
    args.SetMaxSendMessageSize(runtime::MessageLimitBytes(kLimitMiB));
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                             grpc::InsecureChannelCredentials(), args);
    auto stub = driver::DriverService::NewStub(channel);
    grpc::ClientContext ctx;
    if (timeout) ctx.set_deadline(std::chrono::system_clock::now() + *timeout);
    driver::Request req;
    req.set_project("proj");
    req.set_data(std::move(data));
    driver::Response resp;
    grpc::Status st = stub->UpdateTableData(&ctx, req, &resp);
    return runtime::ResponseResult(st, resp);
  }

  static std::string Text(const Outcome& r) { return r ? "ok: " + *r : "error: " + r.error().text(); }

  // Closes the channel and ends the I/O thread when the test leaves its scope,
  // also through a failed assertion: every call's completion has run before
  // the variables it writes to go. Declared after those variables.
  class Ending final {
   public:
    Ending(UpdateChannelTest& test, std::shared_ptr<H2Channel>& ch) : test_(test), ch_(ch) {}
    ~Ending() {
      if (ch_) ch_->Close();
      test_.io_.reset();
    }
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;

   private:
    UpdateChannelTest& test_;
    std::shared_ptr<H2Channel>& ch_;
  };

  std::unique_ptr<runtime::H2IoThread> io_ = std::make_unique<runtime::H2IoThread>();
};

inline std::string OkResponse(const std::string& result) {
  driver::Response r;
  r.set_status(true);
  r.set_result(result);
  return r.SerializeAsString();
}

// The request's data field, taken from the body the raw server received.
inline std::string RequestData(const std::string& body) {
  driver::Request req;
  if (body.size() < 5 || !req.ParseFromArray(body.data() + 5, static_cast<int>(body.size() - 5))) return "?";
  return req.data();
}

}  // namespace platform_test
