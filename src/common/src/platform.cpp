#include "common/platform.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/resource.h>

#include <cerrno>
#endif

namespace common {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime out;
#if defined(_WIN32)
  if (localtime_s(&out.tm, &t) != 0) return out;
  // The local calendar fields read as UTC are ahead of `t` by the offset.
  std::tm fields = out.tm;
  const std::time_t as_utc = _mkgmtime(&fields);
  if (as_utc != static_cast<std::time_t>(-1)) out.utc_offset = static_cast<long>(as_utc - t);
#else
  if (localtime_r(&t, &out.tm) == nullptr) return out;
  out.utc_offset = out.tm.tm_gmtoff;
#endif
  return out;
}

long LocalUtcOffset(std::time_t t) { return ToLocalTime(t).utc_offset; }

bool IsTemporaryAcceptError(int error_number) {
  switch (error_number) {
#if defined(_WIN32)
    case WSAEMFILE:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENOBUFS:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
#else
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EPERM:  // a firewall rule refused this one connection
#if defined(EHOSTDOWN)
    case EHOSTDOWN:
#endif
#if defined(ENONET)
    case ENONET:
#endif
#endif
      return true;
    default:
      return false;
  }
}

std::size_t DescriptorLimit() {
#if defined(__unix__) || defined(__APPLE__)
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<std::size_t>(limit.rlim_cur);
  }
#endif
  return 65536;
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace common
