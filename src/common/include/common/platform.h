#pragma once

#include <cstddef>
#include <ctime>

// What differs between the operating systems the driver runs on, in one place:
// local time with its zone offset, and the meaning of socket error numbers.
// Everything else in the code base uses the standard library and asio only.
namespace common {

// A second of local time: its calendar fields and the zone's offset then.
struct LocalTime {
  std::tm tm{};
  long utc_offset = 0;  // seconds east of UTC in force at that second
};

// `t` in the host's local time zone. Safe to call from any thread.
LocalTime ToLocalTime(std::time_t t);

// Offset of the host's local time zone from UTC at `t`, in seconds east.
long LocalUtcOffset(std::time_t t);

// Whether a failed accept says nothing about the listener itself: the process
// is short of descriptors or memory for a moment, the network blinked, or the
// peer gave up before the accept. The listener carries on after these.
// `error_number` is the operating system's number (errno, or a WSA code), i.e.
// the value of an error_code of asio's system category.
bool IsTemporaryAcceptError(int error_number);

// Hands memory the allocator keeps after large frees back to the system, where
// the allocator can (glibc); elsewhere nothing happens.
void ReleaseFreeMemory();

// How many descriptors (files and sockets) the process may hold open: the
// soft limit where the system has one, else a generous default.
std::size_t DescriptorLimit();

}  // namespace common
