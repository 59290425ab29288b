// CPU per record update (UpdateTableData) on the driver's side: the gRPC
// library's callback call, as the record update made it before, against the
// runtime's HTTP/2 channel. The platform is the fake platform in a process of
// its own, so the process CPU time measured here is the client's alone
// (every thread: gRPC's pollers and executors, the channel's I/O thread).
//
// Each iteration keeps `window` calls in flight from the benchmark thread, as
// many reports do at once, until `kBatch` calls have been answered.
//   bench_update_table_data --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "client_impl.h"
#include "driver.grpc.pb.h"
#include "grpc_h2.h"
#include "child_process.h"

// Counts every heap allocation of the process, whoever makes it (nghttp2 and
// gRPC call malloc directly), by standing in for the C allocator's entry points.
namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

constexpr int kBatch = 2000;
// A location report's record document, about as long as the driver's.
const std::string kRecord =
    R"({"table":"vehicles","id":"5f9a0c3e2b1d4e6f8a7b9c0d","data":{"device.settings.statusDetail":)"
    R"({"longitude":116.397128,"latitude":39.916527,"speed":63.5,"direction":270,"acc":true,)"
    R"("located":true,"time":"2024-03-01 12:00:00"},"device.settings.online":true}})";

// The fake platform, started once for the whole run.
class Platform {
 public:
  static Platform& Get() {
    static Platform p;
    return p;
  }
  int port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  Platform() : port_(test_support::FreePort()) {
    process_ = std::make_unique<test_support::Process>(
        std::vector<std::string>{FAKE_PLATFORM_BIN, "--host", "127.0.0.1", "--port", std::to_string(port_),
                                 "--no-control", "--quiet-calls"},
        std::vector<std::string>{}, "/dev/null");
    ok_ = test_support::WaitForPort(static_cast<std::uint16_t>(port_),
                                    std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                    process_.get());
  }
  int port_;
  bool ok_ = false;
  std::unique_ptr<test_support::Process> process_;
};

// Counts answers and lets the caller wait for a free slot in the window.
class Window {
 public:
  explicit Window(int size) : free_(size) {}
  void Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void Release(bool ok) {
    {
      std::lock_guard lock(mu_);
      ++free_;
      ++answered_;
      failed_ += ok ? 0 : 1;
    }
    cv_.notify_one();
  }
  void WaitAnswered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answered_ >= n; });
  }
  int failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  int answered_ = 0;
  int failed_ = 0;
};

// The call the record update made through the gRPC library: one heap object
// per call holding the context, request and response.
void LibraryCall(driver::DriverService::Stub& stub, std::string data, runtime::H2Channel::Done done) {
  struct Call {
    grpc::ClientContext context;
    driver::Request req;
    driver::Response resp;
    runtime::H2Channel::Done done;
  };
  auto call = std::make_shared<Call>();
  call->req.set_project("project1");
  call->req.set_data(std::move(data));
  call->done = std::move(done);
  stub.async()->UpdateTableData(&call->context, &call->req, &call->resp, [call](grpc::Status status) {
    call->done(runtime::ResponseResult(status, call->resp));
  });
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename Issue>
void Run(benchmark::State& state, Issue issue) {
  const int window = static_cast<int>(state.range(0));
  std::int64_t calls = 0;
  int failed = 0;
  const double cpu0 = ProcessCpuSeconds();
  const std::uint64_t allocs0 = g_allocs.load();
  for (auto _ : state) {
    Window w(window);
    for (int i = 0; i < kBatch; ++i) {
      w.Acquire();
      issue(kRecord, [&w](common::Result<std::string> r) { w.Release(static_cast<bool>(r)); });
    }
    w.WaitAnswered(kBatch);
    failed += w.failed();
    calls += kBatch;
  }
  if (failed != 0) state.SkipWithError("calls failed");
  state.SetItemsProcessed(calls);
  // CPU time of the whole process (every thread) per call, in microseconds.
  state.counters["cpu_us_per_call"] = (ProcessCpuSeconds() - cpu0) * 1e6 / static_cast<double>(calls);
  // Heap allocations per call, the benchmark's own included (the record's copy: one).
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocs.load() - allocs0) / static_cast<double>(calls);
}

void BM_GrpcLibrary(benchmark::State& state) {
  if (!Platform::Get().ok()) return state.SkipWithError("the fake platform did not start");
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(runtime::MessageLimitBytes(4));
  args.SetMaxSendMessageSize(runtime::MessageLimitBytes(4));
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", Platform::Get().port()),
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = driver::DriverService::NewStub(channel);
  Run(state, [&](const std::string& data, runtime::H2Channel::Done done) {
    LibraryCall(*stub, data, std::move(done));
  });
}

void BM_H2Channel(benchmark::State& state) {
  if (!Platform::Get().ok()) return state.SkipWithError("the fake platform did not start");
  runtime::H2IoThread io;
  runtime::H2ChannelOptions o;
  o.host = "127.0.0.1";
  o.port = Platform::Get().port();
  auto ch = runtime::H2Channel::Create(io.io(), o);
  const auto deadline = std::chrono::seconds(30);
  Run(state, [&](const std::string& data, runtime::H2Channel::Done done) {
    // With a deadline, as the reports call it.
    ch->UpdateTableData("project1", data, std::chrono::steady_clock::now() + deadline, std::move(done));
  });
  ch->Close();
  ch.reset();
}

// Process CPU (all threads) and wall time; the window of calls in flight.
BENCHMARK(BM_GrpcLibrary)
    ->Arg(1)
    ->Arg(64)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H2Channel)
    ->Arg(1)
    ->Arg(64)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
