#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "await.h"

namespace mq::test {

// A broker stand-in on a loopback port for what a real broker will not do:
// stop acknowledging, stop reading, set CONNACK properties at will. It
// serves one client connection at a time (a new one after each loss) and
// records what arrives as "CONNECT", "PUBLISH", "PINGREQ", "DISCONNECT".
class StandInBroker final {
 public:
  struct Options {
    bool ipv6 = false;  // listen on ::1 instead of 127.0.0.1
    bool v5 = false;    // answer SUBSCRIBE with 5.0 packets
    // The CONNACK sent for every CONNECT (default: 3.1.1, accepted).
    std::vector<std::uint8_t> connack{0x20, 0x02, 0x00, 0x00};
    // A packet larger than this closes the connection, as a broker does (0: any size).
    std::size_t max_packet = 0;
    int receive_buffer = 0;  // SO_RCVBUF of the accepted connections (0: the system's)
  };

  StandInBroker() : StandInBroker(Options{}) {}
  explicit StandInBroker(Options o) : o_(std::move(o)) {
    listen_fd_ = socket(o_.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (o_.receive_buffer > 0)
      setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &o_.receive_buffer, sizeof o_.receive_buffer);
    if (o_.ipv6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin6_port);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    listen(listen_fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StandInBroker() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }

  // Whether PUBLISH packets are acknowledged (PUBACK, PUBREC/PUBCOMP) and PINGREQ answered.
  std::atomic<bool> ack_publishes{true};
  std::atomic<bool> answer_pings{true};
  // While false nothing is read from the client.
  std::atomic<bool> reading{true};

  // What arrived, in order, with when.
  test_support::Recorder<std::string> packets;
  std::vector<std::chrono::steady_clock::time_point> Times(const std::string& what) {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& [name, at] : log_)
      if (name == what) out.push_back(at);
    return out;
  }
  std::size_t Count(const std::string& what) { return Times(what).size(); }

 private:
  void Record(const std::string& what) {
    {
      std::lock_guard lock(mu_);
      log_.emplace_back(what, std::chrono::steady_clock::now());
    }
    packets.Add(what);
  }

  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ServeClient(fd);
      close(fd);
    }
  }

  static void Send(int fd, std::vector<std::uint8_t> bytes) {
    (void)!write(fd, bytes.data(), bytes.size());
  }

  void ServeClient(int fd) {
    std::vector<std::uint8_t> in;
    std::uint8_t buf[65536];
    while (!stop_) {
      if (!reading) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      in.insert(in.end(), buf, buf + n);
      while (true) {
        // One whole packet at the front?
        std::size_t remaining = 0;
        std::size_t header = 1;
        bool whole = false;
        for (int shift = 0; header < 5; shift += 7) {
          if (in.size() <= header) break;
          const std::uint8_t b = in[header++];
          remaining |= static_cast<std::size_t>(b & 0x7f) << shift;
          if ((b & 0x80) == 0) {
            whole = in.size() >= header + remaining;
            break;
          }
        }
        if (!whole) break;
        const std::size_t size = header + remaining;
        if (o_.max_packet > 0 && size > o_.max_packet) {
          Record("TOO LARGE");
          return;
        }
        const std::vector<std::uint8_t> pkt(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
        if (!Handle(fd, pkt, header)) return;
      }
    }
  }

  // False when the connection is to end.
  bool Handle(int fd, const std::vector<std::uint8_t>& pkt, std::size_t header) {
    const std::uint8_t type = pkt[0] >> 4;
    switch (type) {
      case 1:
        Record("CONNECT");
        Send(fd, o_.connack);
        return true;
      case 3: {
        Record("PUBLISH");
        const int qos = pkt[0] >> 1 & 3;
        if (qos == 0 || !ack_publishes) return true;
        const std::size_t topic = static_cast<std::size_t>(pkt[header] << 8 | pkt[header + 1]);
        const std::uint8_t hi = pkt[header + 2 + topic], lo = pkt[header + 3 + topic];
        Send(fd, {static_cast<std::uint8_t>(qos == 1 ? 0x40 : 0x50), 0x02, hi, lo});
        return true;
      }
      case 6:  // PUBREL
        if (ack_publishes) Send(fd, {0x70, 0x02, pkt[header], pkt[header + 1]});
        return true;
      case 8:  // SUBSCRIBE
        if (o_.v5) {
          Send(fd, {0x90, 0x04, pkt[header], pkt[header + 1], 0x00, 0x00});
        } else {
          Send(fd, {0x90, 0x03, pkt[header], pkt[header + 1], 0x00});
        }
        return true;
      case 12:
        Record("PINGREQ");
        if (answer_pings) Send(fd, {0xd0, 0x00});
        return true;
      case 14:
        Record("DISCONNECT");
        return false;
      default:
        return true;
    }
  }

  Options o_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> log_;
  std::thread thread_;
};

}  // namespace mq::test
