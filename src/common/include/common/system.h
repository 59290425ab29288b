#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

// Process-level services whose calls differ between the operating systems the
// driver runs on (Linux and Windows): random bytes, ending the process at once,
// thread names, stop requests from the console, and the socket settings that
// asio has no portable option for. Each does the same on both systems.
namespace common {

// Fills `out` with bytes from the operating system's random generator
// (getrandom on Linux, the system-preferred generator on Windows).
Status RandomBytes(std::span<std::uint8_t> out);

// Registers `fn` to run when the process ends through QuickExit, newest first.
// At most 32 functions; false when no room is left.
bool AtQuickExit(void (*fn)());

// Ends the process at once with `status`: runs the functions registered with
// AtQuickExit, then ends without running static destructors or waiting for
// other threads (std::quick_exit where the C library has it).
[[noreturn]] void QuickExit(int status);

// Names the calling thread as debuggers and process listings show it. The
// first 15 bytes of the name are kept (all that Linux keeps).
void SetThreadName(const char* name);

// The calling thread's name as SetThreadName set it; empty when unknown.
std::string ThreadName();

// The process's threads: the system's id of each and its name, by id.
std::vector<std::pair<std::uint64_t, std::string>> ProcessThreads();

// Stop requests that the system delivers to a console program as events
// rather than signals: on Windows Ctrl+C, Ctrl+Break, closing the console
// window, logoff and shutdown (also what a service wrapper's stop sends).
// Each is handed to `on_stop` with the number of the signal it stands for on
// Linux: Ctrl+C is SIGINT, the others SIGTERM. `on_stop` runs on a thread of
// the system's and must only pass the request on. After closing, logoff and
// shutdown Windows ends the process as soon as the handler returns, so for
// those the handler does not return: the stop sequence ends the process
// itself (QuickExit). On Linux these requests are signals, which asio's
// signal_set delivers, and nothing is installed. Installs once per process; a
// second call replaces `on_stop`. False when the handler cannot be installed.
bool WatchConsoleStops(std::function<void(int signal)> on_stop);

// A socket handle as asio's native_handle() gives it.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

// Sends as much of `data` as the connected socket `s` takes at once, without
// waiting and without a broken-pipe signal. On Windows `s` must be in
// non-blocking mode (asio's non_blocking(true)). Returns the bytes taken, or
// -1 when none were (the socket is full, or the send failed).
std::ptrdiff_t SendNoWait(SocketHandle s, const void* data, std::size_t size);

// Sets TCP keep-alive on `s`: the first probe after `idle` without traffic,
// then one every `interval`, the connection dropped after `probes` unanswered
// ones. Windows versions without the probe count keep their own (10).
Status SetKeepAlive(SocketHandle s, std::chrono::seconds idle, std::chrono::seconds interval, int probes);

// Makes the listening socket `s` (opened, not yet bound) bind as a server's
// listener should: on Linux it may take its port while connections of an
// earlier run linger (SO_REUSEADDR, which never lets two listeners share a
// port there); on Windows SO_REUSEADDR would let another process take the
// port, so the port is claimed exclusively instead (SO_EXCLUSIVEADDRUSE). A
// second listener on the port fails its bind with "address in use" on both.
Status SetListenerAddressUse(SocketHandle s);

}  // namespace common
