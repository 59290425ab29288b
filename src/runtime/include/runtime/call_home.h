#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace asio {
class io_context;
}

namespace runtime {

class H2Channel;

// An I/O thread's own way to the platform. While a thread is inside a
// `Scope` of a home, the record updates it starts go over an HTTP/2
// connection bound to the home's io_context: the request is written and its
// answer read and completed on that same thread, with no hand-over to
// another thread and no wake-up of one. Updates started anywhere else go
// over the client's shared channel, as before.
//
// The owner of the io_context creates one home per io_context and closes it
// before it waits for the io_context to run out of work: the connections the
// home's channels hold would otherwise keep it busy.
class PlatformCallHome final {
 public:
  explicit PlatformCallHome(asio::io_context& io);
  // Closes the home (see Close).
  ~PlatformCallHome();
  PlatformCallHome(const PlatformCallHome&) = delete;
  PlatformCallHome& operator=(const PlatformCallHome&) = delete;

  // Marks the current thread as running the home's io_context, for its lifetime.
  class Scope final {
   public:
    explicit Scope(PlatformCallHome& home);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PlatformCallHome* previous_;
  };

  // Closes every channel bound to the home: their calls fail with the
  // client's closing error, their connections close, and updates started on
  // the home's thread afterwards take the shared channel. Any thread; more
  // than once is harmless.
  void Close();

  // The home of the calling thread, or nullptr.
  static PlatformCallHome* Current();
  bool closed() const;

  asio::io_context& io() { return io_; }
  // Distinct for every home the process makes, so a stale entry is never mistaken for a new home.
  std::uint64_t id() const { return id_; }

  // Registers a channel made for this home; false (and the channel is left
  // alone) when the home is closed already.
  bool Adopt(const std::shared_ptr<H2Channel>& channel);

 private:
  asio::io_context& io_;
  const std::uint64_t id_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};  // set under mu_, read without it
  std::vector<std::weak_ptr<H2Channel>> channels_;
};

}  // namespace runtime
