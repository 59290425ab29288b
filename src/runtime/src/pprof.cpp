/*
 * Serves process diagnostics over HTTP as small text pages under one root path, with an HTML index
 * that links to them. Start builds the server, registers the routes, binds the port and hands the
 * serving loop to a thread of its own. Each request calls a page function that reads its figures
 * afresh, so nothing is cached between requests. The thread works on the Impl that the PprofServer
 * owns, so the destructor stops the loop and joins before the Impl goes away. The memory and
 * descriptor pages have one variant per platform, chosen at compile time.
 */
#include "runtime/pprof.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/system.h"
#include "logging/logger.h"
#include "operations.h"

#if defined(_WIN32)
// windows.h comes before psapi.h.
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on
#endif

namespace runtime {
namespace {

// Taken while the process initialises, so uptime counts from the start.
const auto kProcessStart = std::chrono::steady_clock::now();

// The trailing slash matters: the index uses relative links, and "threads" resolves to
// /debug/pprof/threads only from a path that ends in a slash. Start redirects the bare path here
// for that reason.
constexpr std::string_view kRoot = "/debug/pprof/";

struct Page {
  std::string_view name;
  std::string_view what;
};
// This table feeds just the index. A new page needs an entry here and a route in Start whose path
// is kRoot plus the same name.
constexpr Page kPages[] = {
    {"threads", "threads of the process, with their names"},
    {"memory", "resident memory (VmRSS), its peak (VmHWM) and the virtual size"},
    {"fds", "open file descriptors and what they refer to"},
    {"uptime", "seconds since the process started"},
    {"version", "build version"},
};

std::string Version() { return fmt::format("v{}", JT808_VERSION); }

double UptimeSeconds() {
  // The steady clock does not jump when the wall clock is set, so the uptime cannot run backwards.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - kProcessStart).count();
}

#if defined(__linux__)
constexpr bool kHaveProc = true;

// Errors are not reported: an unreadable directory gives an empty list, and an error while
// advancing ends the loop with the entries found so far.
std::vector<std::filesystem::path> ListDir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  // Shorter names sort first, which puts numeric names in numeric order without parsing them: "9"
  // comes before "10", where a plain text sort would reverse them.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const std::string sa = a.filename().string(), sb = b.filename().string();
    return sa.size() != sb.size() ? sa.size() < sb.size() : sa < sb;
  });
  return out;
}

std::string MemoryPage() {
  std::ifstream in("/proc/self/status");
  std::string out;
  // If the file cannot be opened, getline fails at once, the loop body never runs and the fallback
  // text is returned. Lines are copied whole, units included, in the order the kernel writes them.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:") || line.starts_with("VmHWM:") || line.starts_with("VmSize:") ||
        line.starts_with("VmPeak:") || line.starts_with("RssAnon:") || line.starts_with("RssFile:")) {
      out += line + "\n";
    }
  }
  return out.empty() ? std::string("memory figures unavailable\n") : out;
}

std::string FdsPage() {
  const auto fds = ListDir("/proc/self/fd");
  std::string out = fmt::format("open descriptors: {}\n\n", fds.size());
  for (const auto& fd : fds) {
    std::error_code ec;
    // A descriptor may be closed between the listing and this read. The error code keeps that from
    // throwing, and the entry shows "?" as its target.
    const auto target = std::filesystem::read_symlink(fd, ec);
    out += fmt::format("{}\t{}\n", fd.filename().string(), ec ? std::string("?") : target.string());
  }
  return out;
}
#elif defined(_WIN32)
constexpr bool kHaveProc = true;

// The figures of the Linux page under the same names: the working set is the
// resident memory, its peak the high-water mark, the private commit the
// virtual size.
std::string MemoryPage() {
  PROCESS_MEMORY_COUNTERS_EX m{};
  // The extended structure is passed through a pointer to the basic one, so the size tells the
  // call which of the two it has to fill; PrivateUsage exists only in the extended one.
  m.cb = sizeof m;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&m),
                                 sizeof m)) {
    return "memory figures unavailable\n";
  }
  const auto kb = [](SIZE_T bytes) { return static_cast<unsigned long long>(bytes / 1024); };
  return fmt::format("VmPeak:\t{:8} kB\nVmSize:\t{:8} kB\nVmHWM:\t{:8} kB\nVmRSS:\t{:8} kB\n",
                     kb(m.PeakPagefileUsage), kb(m.PrivateUsage), kb(m.PeakWorkingSetSize),
                     kb(m.WorkingSetSize));
}

// Windows tells how many handles the process holds, not what each is.
std::string FdsPage() {
  DWORD count = 0;
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) return "open descriptors: not available\n";
  return fmt::format(
      "open descriptors: {}\n\nhandles of every kind (files, sockets, threads, events); "
      "what each refers to is not available on this system\n",
      count);
}
#else
constexpr bool kHaveProc = false;
std::string MemoryPage() { return "not available on this system\n"; }
std::string FdsPage() { return "not available on this system\n"; }
#endif

std::string ThreadsPage() {
  const auto threads = common::ProcessThreads();
  if (threads.empty()) return "not available on this system\n";
  std::string out = fmt::format("threads: {}\n\n", threads.size());
  for (const auto& [id, name] : threads) out += fmt::format("{}\t{}\n", id, name);
  return out;
}

std::string IndexPage() {
  std::string out =
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<h1>/debug/pprof/</h1>\n";
  out += fmt::format("<p>jt808-driver {} &middot; up {:.0f} s</p>\n<ul>\n", Version(), UptimeSeconds());
  for (const Page& p : kPages) out += fmt::format("<li><a href=\"{0}\">{0}</a>: {1}</li>\n", p.name, p.what);
  out += "</ul>\n";
  out +=
      "<p>Operations: <a href=\"/ready\">/ready</a> (readiness), <a href=\"/health\">/health</a> "
      "(liveness), <a href=\"/live\">/live</a> (live sessions and counters), "
      "<a href=\"/sessions\">/sessions</a> (JSON), <a href=\"/metrics\">/metrics</a> (Prometheus)</p>\n";
  if (!kHaveProc) out += "<p>Thread, memory and descriptor figures are not available on this system.</p>\n";
  out += "</body></html>\n";
  return out;
}

// Parses the configured port; empty means any free port.
common::Result<int> ParsePort(const std::string& text) {
  if (text.empty()) return 0;
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return common::Fail(common::Errorf("invalid port \"{}\"", text));
  }
  return port;
}

}  // namespace

class PprofServer::Impl {
 public:
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> done{false};  // the serving thread has returned
};

PprofServer::PprofServer() : impl_(std::make_unique<Impl>()) {}

// The thread is not joinable when Start gave up before launching it, and then there is nothing to
// stop. Otherwise the order is wait, stop, join; destroying a joinable std::thread would terminate
// the process.
PprofServer::~PprofServer() {
  if (!impl_->thread.joinable()) return;
  // stop() only acts once the server runs, so wait for that (or for the end).
  while (!impl_->done.load() && !impl_->server.is_running()) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

std::string PprofServer::Address(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep its own colons apart
  // from the port: "::1" and "6060" give "[::1]:6060".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The returned pointer is never null. When the port is invalid or cannot be bound, the error is
// logged and the object comes back without a thread and with port_ not set here, so a failure does
// not stop the caller.
std::unique_ptr<PprofServer> PprofServer::Start(const PprofConfig& cfg) {
  const std::string address = Address(cfg.Host, cfg.Port);
  logging::Infof("pprof启动: 地址={}", address);
  std::unique_ptr<PprofServer> s(new PprofServer());
  httplib::Server& server = s->impl_->server;
  // Diagnostics are read by one person at a time: a couple of threads suffice.
  server.new_task_queue = [] { return new httplib::ThreadPool(2); };

  server.Get("/debug/pprof", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(std::string(kRoot), 301);
  });
  server.Get(std::string(kRoot), [](const httplib::Request&, httplib::Response& res) {
    res.set_content(IndexPage(), "text/html; charset=utf-8");
  });
  // Turns a page function into a request handler. The parameter is a plain function pointer, so a
  // lambda passed here must not capture anything.
  const auto plain = [](std::string (*page)()) {
    return [page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page(), "text/plain; charset=utf-8");
    };
  };
  server.Get(std::string(kRoot) + "threads", plain(&ThreadsPage));
  server.Get(std::string(kRoot) + "memory", plain(&MemoryPage));
  server.Get(std::string(kRoot) + "fds", plain(&FdsPage));
  server.Get(std::string(kRoot) + "uptime", plain([] { return fmt::format("{:.3f}\n", UptimeSeconds()); }));
  server.Get(std::string(kRoot) + "version", plain([] { return Version() + "\n"; }));
  AddOperationsPages(server);

  auto port = ParsePort(cfg.Port);
  if (!port) {
    logging::Errorf("pprof启动: 地址={}. listen tcp {}: {}", address, address, port.error().text());
    return s;
  }
  // The library reports only success or failure; errno tells why.
  errno = 0;
  int bound = 0;
  // An empty host listens on every local address.
  const std::string host = cfg.Host.empty() ? std::string("0.0.0.0") : cfg.Host;
  if (*port == 0) {
    bound = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, *port)) {
    bound = *port;
  }
  // Covers both ways to fail: bind_to_any_port returns a negative number, while a failed
  // bind_to_port leaves bound at 0.
  if (bound <= 0) {
    // Saved before the logging and formatting below, which could overwrite errno.
    const int err = errno;
    const std::string why = err != 0 ? std::system_category().message(err) : std::string("cannot listen");
    logging::Errorf("pprof启动: 地址={}. listen tcp {}: {}", address, address, why);
    return s;
  }
  s->port_ = bound;
  // The thread gets the Impl pointer rather than the unique_ptr, so moving s to the caller does
  // not disturb it. The port is already bound at this point, so port_ is known before serving
  // begins.
  Impl* impl = s->impl_.get();
  impl->thread = std::thread([impl] {
    impl->server.listen_after_bind();
    impl->done.store(true);
  });
  return s;
}

}  // namespace runtime
