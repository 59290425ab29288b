/*
 * Gives the rest of the program one set of system calls, with a Windows and a Linux body chosen at
 * compile time: random bytes, quick exit, thread names and listing, console stop events and socket
 * options. The option setters share one helper that turns a failed call into an error status
 * carrying the system's text. On Windows the exit handlers and the stop handler are process-wide
 * state, each guarded by a mutex. A program registers those handlers first; QuickExit or a console
 * event later runs them.
 */
#include "common/system.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <system_error>

#if defined(_WIN32)
// winsock2.h comes before windows.h.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <io.h>
#include <mstcpip.h>
#include <tlhelp32.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#endif

namespace common {
namespace {

#if defined(_WIN32)
// Winsock keeps its error apart from errno. Either value must be read straight after the failed
// call, before another call overwrites it.
int LastSocketError() { return ::WSAGetLastError(); }
#else
int LastSocketError() { return errno; }
#endif

// The system's text for the last socket call's failure, as asio words its errors.
Status SocketFailure() { return Fail(std::system_category().message(LastSocketError())); }

Status SetIntOption(SocketHandle s, int level, int name, int value) {
#if defined(_WIN32)
  const DWORD v = static_cast<DWORD>(value);
  if (::setsockopt(static_cast<SOCKET>(s), level, name, reinterpret_cast<const char*>(&v), sizeof v) != 0)
    return SocketFailure();
#else
  if (::setsockopt(s, level, name, &value, sizeof value) != 0) return SocketFailure();
#endif
  return Ok();
}

}  // namespace

namespace {

// Linux keeps 15 bytes of a thread's name and refuses longer names outright;
// Windows keeps the same, so that both show the same names.
std::string Shortened(const char* name) {
  std::string s(name);
  // Cuts by bytes, not characters: a 20-byte name keeps its first 15.
  if (s.size() > 15) s.resize(15);
  return s;
}

}  // namespace

// Fills the whole span or fails; after a failure the front part may already be written. An empty
// span succeeds without asking the system.
Status RandomBytes(std::span<std::uint8_t> out) {
#if defined(_WIN32)
  // Asked in pieces: the call takes a 32-bit length.
  std::size_t done = 0;
  while (done < out.size()) {
    // On a 64-bit build a request of 5368709120 bytes takes two rounds: 4294967295, then
    // 1073741825.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return Fail("random source failed");
    }
    done += n;
  }
#else
  std::size_t done = 0;
  while (done < out.size()) {
    // May return fewer bytes than asked, hence the loop. With flags 0 it waits until the kernel's
    // random pool is initialised.
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; done is unchanged, so the same
      // range is asked for again.
      if (errno == EINTR) continue;
      return Fail(Errorf("random source failed: {}", std::system_category().message(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
#endif
  return Ok();
}

#if defined(_WIN32)
namespace {

// The C library of mingw has no quick_exit: its handlers are kept here.
struct QuickExitHandlers {
  std::mutex mu;
  void (*fns[32])() = {};
  int count = 0;
};

QuickExitHandlers& Handlers() {
  // Allocated once and never freed, so the table outlives static destruction and can be used at
  // any point of shutdown.
  static auto* h = new QuickExitHandlers();
  return *h;
}

}  // namespace

// Returns false once all 32 slots are taken. Registering the same function twice makes it run
// twice.
bool AtQuickExit(void (*fn)()) {
  QuickExitHandlers& h = Handlers();
  std::lock_guard lock(h.mu);
  if (h.count == static_cast<int>(std::size(h.fns))) return false;
  h.fns[h.count++] = fn;
  return true;
}

void QuickExit(int status) {
  QuickExitHandlers& h = Handlers();
  int count;
  {
    // Held only to read the count: a handler that itself calls AtQuickExit would otherwise
    // deadlock. Handlers added from then on are not run.
    std::lock_guard lock(h.mu);
    count = h.count;
  }
  // Last registered runs first, as with std::quick_exit: a count of 3 calls slots 2, 1, 0.
  for (int i = count; i > 0; --i) h.fns[i - 1]();
  // Ends the process without running static destructors or atexit handlers.
  std::_Exit(status);
}
#else
bool AtQuickExit(void (*fn)()) { return std::at_quick_exit(fn) == 0; }

void QuickExit(int status) { std::quick_exit(status); }
#endif

#if defined(_WIN32)
namespace {

// Thread descriptions arrived with Windows 10 1607; looked up so that the
// program still starts where they are missing.
template <typename Fn>
Fn Kernel32(const char* name) {
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  return k != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(k, name))) : nullptr;
}

std::string Narrow(PCWSTR wide) {
  std::string out;
  // Length -1 means null-terminated input, and n then counts the terminator: "abc" gives 4 and a
  // string of size 3. An empty text (1) and a failed conversion (0) both yield an empty string.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n > 1) {
    out.resize(static_cast<std::size_t>(n - 1));
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  }
  return out;
}

}  // namespace

void SetThreadName(const char* name) {
  using SetFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // Looked up on the first call only; a null result is kept too, making later calls return at
  // once.
  static const SetFn set = Kernel32<SetFn>("SetThreadDescription");
  if (set == nullptr) return;
  // Must live to the end of the function, since name points into it from here on.
  const std::string kept = Shortened(name);
  name = kept.c_str();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), n);
  set(::GetCurrentThread(), wide.c_str());
}

std::string ThreadName() {
  using GetFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const GetFn get = Kernel32<GetFn>("GetThreadDescription");
  if (get == nullptr) return {};
  PWSTR wide = nullptr;
  if (FAILED(get(::GetCurrentThread(), &wide)) || wide == nullptr) return {};
  // The system allocated this buffer, so it is copied out before LocalFree releases it.
  std::string out = Narrow(wide);
  ::LocalFree(wide);
  return out;
}
#else
void SetThreadName(const char* name) { ::pthread_setname_np(::pthread_self(), Shortened(name).c_str()); }

std::string ThreadName() {
  // 15 bytes of name plus the terminating null.
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}
#endif

#if defined(_WIN32)
std::vector<std::pair<std::uint64_t, std::string>> ProcessThreads() {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  // This snapshot covers the threads of the whole system, so the loop filters by owner process.
  const HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  const DWORD pid = ::GetCurrentProcessId();
  THREADENTRY32 e{};
  // Thread32First fails unless the size is set beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = ::Thread32First(snap, &e); ok; ok = ::Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == pid) out.emplace_back(e.th32ThreadID, std::string());
  }
  ::CloseHandle(snap);
  using GetFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const GetFn get = Kernel32<GetFn>("GetThreadDescription");
  for (auto& [id, name] : out) {
    const HANDLE t = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
    // The thread may have ended since the snapshot; its entry stays, with an empty name.
    if (t == nullptr) continue;
    PWSTR wide = nullptr;
    if (get != nullptr && SUCCEEDED(get(t, &wide)) && wide != nullptr) {
      name = Narrow(wide);
      ::LocalFree(wide);
    }
    ::CloseHandle(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}
#else
std::vector<std::pair<std::uint64_t, std::string>> ProcessThreads() {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the remaining entries are thread ids.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    // Drops the trailing newline. If the thread has ended and the file can't be read, the name
    // stays empty and the id is still listed.
    std::getline(comm, name);
    out.emplace_back(std::strtoull(e->d_name, nullptr, 10), std::move(name));
  }
  ::closedir(dir);
  // Orders by thread id, as ids are unique within the listing.
  std::sort(out.begin(), out.end());
  return out;
}
#endif

#if defined(_WIN32)
namespace {

std::mutex& StopMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::function<void(int)>& StopHandler() {
  static auto* fn = new std::function<void(int)>();
  return *fn;
}

// Windows calls this on a thread of its own, so the stop handler runs concurrently with the rest
// of the program.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  // Named as the Linux signal each stands for: an interactive interrupt is
  // SIGINT, every request to end the program otherwise SIGTERM.
  int sig;
  switch (event) {
    case CTRL_C_EVENT:
      sig = SIGINT;
      break;
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = SIGTERM;
      break;
    default:
      return FALSE;
  }
  std::function<void(int)> fn;
  {
    std::lock_guard lock(StopMutex());
    // Copied so that the handler runs without the lock and may call WatchConsoleStops itself.
    fn = StopHandler();
  }
  if (fn) fn(sig);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process when this returns: wait for the stop sequence,
    // which ends the process itself.
    for (;;) ::Sleep(INFINITE);
  }
  // Marks the event as handled; otherwise the default handler would end the process on Ctrl+C or
  // Ctrl+Break.
  return TRUE;
}

}  // namespace

bool WatchConsoleStops(std::function<void(int signal)> on_stop) {
  {
    std::lock_guard lock(StopMutex());
    // Stored before the console hook is installed, so the first event already finds it. Later
    // calls replace the handler, while the hook is installed once and its first result is returned
    // each time.
    StopHandler() = std::move(on_stop);
  }
  static const bool installed = ::SetConsoleCtrlHandler(&OnConsoleEvent, TRUE) != 0;
  return installed;
}
#else
// Installs nothing and drops the callback here; true only means that there was nothing to fail.
bool WatchConsoleStops(std::function<void(int signal)> /*on_stop*/) { return true; }
#endif

// Returns the bytes accepted, possibly fewer than size, or -1 with the reason left in the system's
// last error. The caller must send the remainder.
std::ptrdiff_t SendNoWait(SocketHandle s, const void* data, std::size_t size) {
#if defined(_WIN32)
  // No per-call flag here asks not to wait, so the socket must already be non-blocking. The length
  // is an int, so larger sizes are capped at INT_MAX.
  const int n = ::send(static_cast<SOCKET>(s), static_cast<const char*>(data),
                       static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
#else
  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
  // process.
  return ::send(s, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
#endif
}

#if defined(_WIN32)
// Windows 10 1709 and later take these at IPPROTO_TCP; mingw's headers lack them.
constexpr int kTcpKeepIdle = 3;  // TCP_KEEPALIVE
constexpr int kTcpKeepCount = 16;
constexpr int kTcpKeepInterval = 17;
#endif

// With idle 60 s, interval 10 s and 3 probes, a silent peer is given up after about 60 + 3 * 10 =
// 90 seconds. A failure midway leaves the options already set in place.
Status SetKeepAlive(SocketHandle s, std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  if (auto st = SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1); !st) return st;
#if defined(_WIN32)
  // If one of the three is refused, the older call below sets idle and interval again, and probes
  // goes unused.
  if (SetIntOption(s, IPPROTO_TCP, kTcpKeepIdle, static_cast<int>(idle.count())) &&
      SetIntOption(s, IPPROTO_TCP, kTcpKeepInterval, static_cast<int>(interval.count())) &&
      SetIntOption(s, IPPROTO_TCP, kTcpKeepCount, probes)) {
    return Ok();
  }
  // Older systems: idle time and interval only, in milliseconds.
  tcp_keepalive values{};
  values.onoff = 1;
  // An idle time of 60 s becomes 60000.
  values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(idle).count());
  values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(interval).count());
  DWORD returned = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                 nullptr, nullptr) != 0) {
    return SocketFailure();
  }
  return Ok();
#else
  if (auto st = SetIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())); !st) return st;
  if (auto st = SetIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count())); !st)
    return st;
  return SetIntOption(s, IPPROTO_TCP, TCP_KEEPCNT, probes);
#endif
}

// Call before bind. On Windows SO_REUSEADDR would let another socket take the same port, so
// exclusive use is requested; on Linux it lets a restarted listener bind while old connections
// linger in TIME_WAIT.
Status SetListenerAddressUse(SocketHandle s) {
#if defined(_WIN32)
  return SetIntOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
}

}  // namespace common
