#pragma once

#include <nghttp2/nghttp2.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform_test {

// What the raw server does with one request.
struct RawReply {
  int http_status = 200;
  // Headers only, ending the stream: the status travels with them.
  bool trailers_only = false;
  // The response body as sent, gRPC prefix included.
  std::string body{};
  int grpc_status = 0;         // -1: no grpc-status header
  std::string grpc_message{};  // sent as given (already percent-encoded)
  std::uint32_t rst = 0;       // not 0: reset the stream with this code instead
  bool no_status = false;      // end the stream after the body, without trailers
  std::string endless{};       // not empty: sent again and again after the body; the stream never ends
};

// A gRPC message frame: flag byte and big-endian length before `msg`.
inline std::string GrpcFrame(const std::string& msg, std::uint8_t flag = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flag);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((msg.size() >> (24 - 8 * i)) & 0xff);
  return out + msg;
}

// A bare HTTP/2 server on 127.0.0.1 built on nghttp2, for the answers and
// connection events a real gRPC server does not produce on demand. One
// thread; the script runs there.
class RawH2Server final {
 public:
  // The request body (gRPC frame included) and the connection's number (0, 1, ...).
  using Script = std::function<RawReply(const std::string& body, int connection)>;

  explicit RawH2Server(Script script, const char* address = "127.0.0.1")
      : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address(address), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawH2Server() {
    asio::post(io_, [this] {
      acceptor_.close();
      for (auto& c : conns_) c->Shut();
      conns_.clear();
    });
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  int Connections() const { return connections_.load(); }
  // The first connection, once `n` requests have arrived on it, answers the
  // one with the lowest stream ID, sends GOAWAY naming it as the last one
  // processed, and closes: the others were never processed.
  void GoAwayAfter(int n) { goaway_after_ = n; }
  // Every connection, `delay` after it was accepted, sends its settings and a
  // GOAWAY that takes no stream, and keeps the connection open. It reads
  // nothing before: its settings come first, as they must.
  void GoAwayAtStart(std::chrono::milliseconds delay = {}) {
    goaway_at_start_ = true;
    goaway_delay_ = delay;
  }
  // The first connection, once a request has arrived on it, retires as a
  // gRPC server past its connection age does: a GOAWAY that takes every
  // stream goes out at once, the answers `delay` later.
  void RetireAnsweringLater(std::chrono::milliseconds delay) { retire_delay_ = delay; }
  // Every connection closes as soon as its settings are written.
  void DropAfterSettings() { drop_after_settings_ = true; }
  // Connection `n` from now on reads what arrives but neither takes it in nor
  // writes anything, not even a PING's answer: the path to the server is cut.
  void Silence(int n) { silenced_ = n; }
  // When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // The :authority of every request, in order of arrival.
  std::vector<std::string> Authorities() {
    std::lock_guard lock(mu_);
    return authorities_;
  }
  // Requests answered (reset streams included), by request body.
  std::map<std::string, int> Answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  struct Stream {
    std::string body;
    RawReply reply;
    std::size_t sent = 0;
    std::size_t endless_sent = 0;
  };

  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(RawH2Server& s, asio::ip::tcp::socket sock, int number)
        : server(s), socket(std::move(sock)), number(number) {}
    ~Conn() {
      if (session != nullptr) nghttp2_session_del(session);
    }
    void Shut() {
      std::error_code ec;
      socket.close(ec);
    }

    RawH2Server& server;
    asio::ip::tcp::socket socket;
    int number;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, Stream> streams;
    std::vector<std::int32_t> complete;  // requests fully received, not yet answered
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(65536);
    std::string out;
    bool writing = false;
    bool closing = false;
    bool retired = false;  // the GOAWAY of RetireAnsweringLater went out
    asio::steady_timer timer{socket.get_executor()};
  };

  void Accept() {
    acceptor_.async_accept([this](const std::error_code& ec, asio::ip::tcp::socket sock) {
      if (ec) return;
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(std::chrono::steady_clock::now());
      }
      auto c = std::make_shared<Conn>(*this, std::move(sock), connections_.fetch_add(1));
      conns_.push_back(c);
      nghttp2_session_callbacks* cbs;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_begin_headers_callback(
          cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
            static_cast<Conn*>(u)->streams[f->hd.stream_id];
            return 0;
          });
      nghttp2_session_callbacks_set_on_header_callback(
          cbs, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                  const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* u) {
            if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":authority") {
              auto& server = static_cast<Conn*>(u)->server;
              std::lock_guard lock(server.mu_);
              server.authorities_.emplace_back(reinterpret_cast<const char*>(value), valuelen);
            }
            return 0;
          });
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
          cbs,
          [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d, std::size_t n, void* u) {
            static_cast<Conn*>(u)->streams[id].body.append(reinterpret_cast<const char*>(d), n);
            return 0;
          });
      nghttp2_session_callbacks_set_on_frame_recv_callback(
          cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
            if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) &&
                (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
              static_cast<Conn*>(u)->complete.push_back(f->hd.stream_id);
            return 0;
          });
      nghttp2_session_callbacks_set_on_stream_close_callback(
          cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* u) {
            static_cast<Conn*>(u)->streams.erase(id);
            return 0;
          });
      nghttp2_session_server_new(&c->session, cbs, c.get());
      nghttp2_session_callbacks_del(cbs);
      Accept();
      if (goaway_at_start_.load()) {
        c->timer.expires_after(goaway_delay_.load());
        c->timer.async_wait([this, c](const std::error_code& ec) {
          if (ec) return;
          nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, nullptr, 0);
          nghttp2_submit_goaway(c->session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
          Flush(c);
          Read(c);
        });
        return;
      }
      nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, nullptr, 0);
      c->closing = drop_after_settings_.load();
      Flush(c);
      Read(c);
    });
  }

  void Read(const std::shared_ptr<Conn>& c) {
    c->socket.async_read_some(asio::buffer(c->in), [this, c](const std::error_code& ec, std::size_t n) {
      if (ec) return c->Shut();
      if (c->number == silenced_.load()) return Read(c);
      if (nghttp2_session_mem_recv(c->session, c->in.data(), n) < 0) return c->Shut();
      Serve(c);
      Flush(c);
      if (!c->closing) Read(c);
    });
  }

  void Serve(const std::shared_ptr<Conn>& c) {
    if (c->number == 0 && goaway_after_.load() > 0) {
      if (static_cast<int>(c->complete.size()) < goaway_after_.load()) return;
      std::int32_t first = *std::min_element(c->complete.begin(), c->complete.end());
      Answer(c, first);
      nghttp2_submit_goaway(c->session, NGHTTP2_FLAG_NONE, first, NGHTTP2_NO_ERROR, nullptr, 0);
      c->complete.clear();
      c->closing = true;
      return;
    }
    if (c->number == 0 && retire_delay_.load().count() > 0 && !c->complete.empty()) {
      if (c->retired) return;
      c->retired = true;
      nghttp2_submit_goaway(c->session, NGHTTP2_FLAG_NONE, (1u << 31) - 1, NGHTTP2_NO_ERROR, nullptr, 0);
      c->timer.expires_after(retire_delay_.load());
      c->timer.async_wait([this, c](const std::error_code& ec) {
        if (ec) return;
        std::vector<std::int32_t> ids;
        ids.swap(c->complete);
        for (std::int32_t id : ids) Answer(c, id);
        Flush(c);
      });
      return;
    }
    std::vector<std::int32_t> ids;
    ids.swap(c->complete);
    for (std::int32_t id : ids) Answer(c, id);
  }

  void Answer(const std::shared_ptr<Conn>& c, std::int32_t id) {
    Stream& s = c->streams[id];
    s.reply = script_(s.body, c->number);
    {
      std::lock_guard lock(mu_);
      answered_[s.body]++;
    }
    const RawReply& r = s.reply;
    if (r.rst != 0) {
      nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, id, r.rst);
      return;
    }
    std::string status = std::to_string(r.http_status);
    std::string grpc_status = std::to_string(r.grpc_status);
    std::vector<nghttp2_nv> nva = {Nv(":status", status), Nv("content-type", "application/grpc")};
    if (r.trailers_only) {
      if (r.grpc_status >= 0) nva.push_back(Nv("grpc-status", grpc_status));
      if (!r.grpc_message.empty()) nva.push_back(Nv("grpc-message", r.grpc_message));
      nghttp2_submit_response(c->session, id, nva.data(), nva.size(), nullptr);
      return;
    }
    nghttp2_data_provider prd;
    prd.source.ptr = &s;
    prd.read_callback = [](nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t len,
                           std::uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      auto* st = static_cast<Stream*>(src->ptr);
      if (st->sent == st->reply.body.size() && !st->reply.endless.empty()) {
        const std::string& e = st->reply.endless;
        std::size_t n = 0;
        while (n < len) {
          const std::size_t k = std::min(len - n, e.size() - st->endless_sent % e.size());
          std::memcpy(buf + n, e.data() + st->endless_sent % e.size(), k);
          n += k;
          st->endless_sent += k;
        }
        return static_cast<ssize_t>(n);
      }
      std::size_t n = std::min(len, st->reply.body.size() - st->sent);
      std::memcpy(buf, st->reply.body.data() + st->sent, n);
      st->sent += n;
      if (st->sent == st->reply.body.size() && st->reply.endless.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!st->reply.no_status) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          std::string gs = std::to_string(st->reply.grpc_status);
          std::vector<nghttp2_nv> trailers = {Nv("grpc-status", gs)};
          if (!st->reply.grpc_message.empty()) trailers.push_back(Nv("grpc-message", st->reply.grpc_message));
          nghttp2_submit_trailer(session, id, trailers.data(), trailers.size());
        }
      }
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(c->session, id, nva.data(), nva.size(), &prd);
  }

  void Flush(const std::shared_ptr<Conn>& c) {
    if (c->writing || c->number == silenced_.load()) return;
    for (;;) {
      const std::uint8_t* d;
      auto n = nghttp2_session_mem_send(c->session, &d);
      if (n <= 0) break;
      c->out.append(reinterpret_cast<const char*>(d), n);
    }

    if (c->out.empty()) {
      if (c->closing) c->Shut();
      return;
    }
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->out), [this, c](const std::error_code& ec, std::size_t) {
      c->writing = false;
      c->out.clear();
      if (ec) return c->Shut();
      Flush(c);
    });
  }

  // nghttp2 copies the header when the frame is submitted: `value` must live until then.
  static nghttp2_nv Nv(const char* name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::atomic<int> connections_{0};
  std::atomic<int> goaway_after_{0};
  std::atomic<bool> goaway_at_start_{false};
  std::atomic<std::chrono::milliseconds> goaway_delay_{};
  std::atomic<bool> drop_after_settings_{false};
  std::atomic<std::chrono::milliseconds> retire_delay_{};
  std::atomic<int> silenced_{-1};
  std::mutex mu_;
  std::map<std::string, int> answered_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::vector<std::string> authorities_;
};

}  // namespace platform_test
