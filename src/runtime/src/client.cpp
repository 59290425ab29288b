#include "runtime/client.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "runtime/config.h"

namespace runtime {

// First version: the session loop that keeps retrying; the gRPC session follows.
class Client::Impl {
 public:
  Impl(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables)
      : app_(app), driver_(driver), tables_(std::move(tables)) {}

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      lock.unlock();
      std::fprintf(stderr, "grpc连接未建立\n");
      lock.lock();
      cv_.wait_for(lock, Cfg().DriverGrpc.WaitTime, [this] { return stopped_; });
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (loop_.joinable()) loop_.join();
  }

  App& app_;
  Driver& driver_;
  std::shared_ptr<DeviceTables> tables_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread loop_;
};

std::unique_ptr<Client> Client::Start(App& app, Driver& driver, std::shared_ptr<DeviceTables> tables) {
  auto impl = std::make_unique<Impl>(app, driver, std::move(tables));
  Impl* raw = impl.get();
  raw->loop_ = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Stop(); }

void Client::Stop() {
  if (impl_) impl_->Stop();
}

}  // namespace runtime
