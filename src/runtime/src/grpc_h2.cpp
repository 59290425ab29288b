/*
 * Sends unary gRPC requests over HTTP/2 with nghttp2 and asio, without the gRPC transport. A call
 * is framed by StartNew, given to a ready connection by Submit or parked in waiting_, and written
 * by Flush. Received bytes go from OnRead into nghttp2, whose callbacks mostly record state on the
 * call or connection, and AfterSession then acts on it. Ended calls pass through Finish into
 * ready_, and RunReady invokes their `done` later, outside nghttp2. Channel state is worked on by
 * the io_context's thread, so calls from other threads are posted there.
 */
#include "grpc_h2.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "client_impl.h"
#include "common/system.h"
#include "driver.pb.h"
#include "grpc_h2_internal.h"
#include "grpc_status.h"

namespace runtime {
namespace {

using namespace h2_detail;

constexpr char kPath[] = "/driver.DriverService/UpdateTableData";
constexpr char kUserAgent[] = "jt808-driver/" JT808_VERSION " h2";
// Generous windows: an answer is never held back waiting for a WINDOW_UPDATE.
constexpr std::int32_t kStreamWindow = 16 * 1024 * 1024;
// Shared by the streams of one connection: 64 MiB is room for four streams that each fill their 16
// MiB window.
constexpr std::int32_t kConnectionWindow = 64 * 1024 * 1024;
constexpr std::size_t kReadBuffer = 64 * 1024;
// TCP keep-alive of every connection: it finds a dead peer when PINGs are off.
constexpr auto kKeepAliveIdle = std::chrono::seconds(60);
// With 60 s idle and 3 probes 10 s apart, a silent peer is given up after about 90 s.
constexpr auto kKeepAliveInterval = std::chrono::seconds(10);
constexpr int kKeepAliveProbes = 3;

// The status gRPC gives an answer whose HTTP status is not 200.
grpc::StatusCode HttpStatusCode(int http_status) {
  switch (http_status) {
    case 400:
      return grpc::StatusCode::INTERNAL;
    case 401:
      return grpc::StatusCode::UNAUTHENTICATED;
    case 403:
      return grpc::StatusCode::PERMISSION_DENIED;
    case 404:
      return grpc::StatusCode::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504:
      return grpc::StatusCode::UNAVAILABLE;
    default:
      return grpc::StatusCode::UNKNOWN;
  }
}

// The status gRPC gives a stream the server reset.
grpc::StatusCode ResetCode(std::uint32_t error_code) {
  switch (error_code) {
    case NGHTTP2_CANCEL:
      return grpc::StatusCode::CANCELLED;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case NGHTTP2_INADEQUATE_SECURITY:
      return grpc::StatusCode::PERMISSION_DENIED;
    // Reached only after a 200 header has arrived: OnClose sends a call refused before its headers
    // again instead of asking for a status.
    case NGHTTP2_REFUSED_STREAM:
      return grpc::StatusCode::UNAVAILABLE;
    default:
      return grpc::StatusCode::INTERNAL;
  }
}

int HexDigit(char c) {
  // The result is 0 to 15, or -1 for a character that is no hex digit, which PercentDecode takes
  // as a malformed escape.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// grpc-message travels percent-encoded; a malformed escape stays as it is.
std::string PercentDecode(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // An escape needs two characters after the percent sign, so one cut off at the end is copied
    // literally. For example "a%20b%zz" becomes "a b%zz".
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Must agree byte for byte with PutVarint, because StartNew puts the message length in the prefix
// before it encodes the fields.
std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void PutVarint(std::string& out, std::uint64_t v) {
  // Seven bits per byte, lowest group first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02, for which VarintSize gives 2.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool IsName(const std::uint8_t* name, std::size_t len, std::string_view want) {
  // An exact comparison is enough for header names, since HTTP/2 sends them in lower case.
  return len == want.size() && std::memcmp(name, want.data(), len) == 0;
}

int ParseInt(const std::uint8_t* v, std::size_t len, int fallback) {
  int out = 0;
  auto [p, ec] =
      std::from_chars(reinterpret_cast<const char*>(v), reinterpret_cast<const char*>(v) + len, out);
  // The whole value must be a number that fits an int: "12x", an empty value and an overflowing
  // one give the fallback.
  if (ec != std::errc() || p != reinterpret_cast<const char*>(v) + len) return fallback;
  return out;
}

nghttp2_nv Header(const char* name, std::size_t name_len, const char* value, std::size_t value_len,
                  std::uint8_t flags) {
  // nghttp2 declares these pointers as non-const. The casts only satisfy its signature.
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), name_len, value_len, flags};
}

template <std::size_t N, std::size_t M>
nghttp2_nv Static(const char (&name)[N], const char (&value)[M]) {
  // Drops the terminating NUL that an array length includes. The arrays passed here live as long
  // as the program, so nghttp2 may point at them instead of copying.
  return Header(name, N - 1, value, M - 1, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
}

}  // namespace

namespace {

// The user data is the raw connection pointer that StartSession gives to nghttp2.
H2Channel::Conn* ConnOf(void* user_data) { return static_cast<H2Channel::Conn*>(user_data); }

}  // namespace

// The nghttp2 callbacks; each only records what arrived, the channel acts once
// nghttp2 has returned.
struct H2Callbacks {
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                      void* user_data) {
    // Both the opening headers and the trailers arrive as HEADERS frames, so grpc-status is found
    // in either place.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Channel::Call* c = ConnOf(user_data)->Lookup(frame->hd.stream_id);
    if (c == nullptr) return 0;
    if (IsName(name, namelen, ":status")) {
      c->http_status = ParseInt(value, valuelen, 0);
    } else if (IsName(name, namelen, "grpc-status")) {
      // An unreadable status becomes UNKNOWN rather than staying at -1, which Answer would take as
      // no status at all.
      c->grpc_status = ParseInt(value, valuelen, static_cast<int>(grpc::StatusCode::UNKNOWN));
    } else if (IsName(name, namelen, "grpc-message")) {
      c->grpc_message.assign(reinterpret_cast<const char*>(value), valuelen);
    } else if (IsName(name, namelen, "grpc-encoding")) {
      c->compressed = !IsName(value, valuelen, "identity");
    }
    return 0;
  }

  static int OnData(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                    std::size_t len, void* user_data) {
    H2Channel::Conn* conn = ConnOf(user_data);
    H2Channel::Call* c = conn->Lookup(stream_id);
    // Once the answer has been given up, chunks still on their way are dropped, so the cleared
    // buffer does not grow again.
    if (c == nullptr || c->too_large != 0 || c->extra) return 0;
    c->reply.append(reinterpret_cast<const char*>(data), len);
    // A chunk may end anywhere, even inside the 5-byte prefix, so the length is read only once the
    // whole prefix is there. It is then checked again on each chunk.
    if (c->reply.size() >= 5) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(c->reply.data());
      std::uint32_t msg_len = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                              (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
      // Judged from the announced length, before the body has arrived. Since msg_len is above the
      // limit it is not zero, which lets too_large double as the flag.
      if (msg_len > static_cast<std::uint32_t>(conn->ch_.options_.max_receive_bytes)) {
        // Not worth receiving: the call fails when the stream ends.
        c->too_large = msg_len;
        c->reply.clear();
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      } else if (c->reply.size() - 5 > msg_len) {
        // A unary call has one answer message: more is a faulty server, and
        // nothing more is taken in.
        c->extra = true;
        c->reply.clear();
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
      }
    }
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Channel::Conn* conn = ConnOf(user_data);
    if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      // The answer to our own PING clears ping_out_ but does not set heard_, so it does not count
      // as the server having said something of its own.
      conn->ping_out_ = false;
      return 0;
    }
    conn->heard_ = true;
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      conn->settings_seen_ = true;
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      conn->goaway_ = true;
      // Before the connection was ready: the dial failed.
      if (conn->state_ == H2Channel::Conn::State::kDialling) return 0;
      // Streams above the last one the server took were never processed:
      // they go again on the next connection, which takes every new call too.
      const std::int32_t last = frame->goaway.last_stream_id;
      // With a last stream ID of 5, stream 5 stays to be answered and stream 7 goes again. Calls
      // are gathered first and removed in a second loop, because Remove changes the list being
      // walked.
      for (std::size_t i = conn->inflight_.size(); i-- > 0;) {
        H2Channel::Call* c = conn->inflight_[i];
        if (c->stream_id > last) conn->retries_.push_back(c);
      }
      for (H2Channel::Call* c : conn->retries_) {
        if (c->conn == conn) conn->Remove(c);
      }
      // A draining connection takes no new calls but still receives the answers to its remaining
      // streams. AfterSession then moves it out of current_.
      if (conn->state_ == H2Channel::Conn::State::kReady) conn->state_ = H2Channel::Conn::State::kDraining;
    }
    return 0;
  }

  static int OnNotSent(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code, void* user_data) {
    // A request can be queued by Submit and still not go out, for instance when a GOAWAY arrives
    // in between. Only the HEADERS frame stands for a call, so other unsent frames are ignored.
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Channel::Conn* conn = ConnOf(user_data);
    H2Channel::Call* c = conn->Find(frame->hd.stream_id);
    if (c == nullptr) return 0;
    conn->Remove(c);
    // In these two cases the request never left, so sending it again cannot apply it twice.
    // Another error would meet the same request again, so it ends the call.
    if (lib_error_code == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED ||
        lib_error_code == NGHTTP2_ERR_STREAM_CLOSING) {
      conn->retries_.push_back(c);
    } else {
      conn->ch_.Finish(
          c, common::Fail(StatusError(grpc::StatusCode::INTERNAL, nghttp2_strerror(lib_error_code))));
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    H2Channel::Conn* conn = ConnOf(user_data);
    H2Channel::Call* c = conn->Lookup(stream_id);
    if (c == nullptr) return 0;
    // Without a status header the server has begun no answer. A refusal after one falls through
    // and is reported by Answer.
    if (c->http_status == 0 && error_code == NGHTTP2_REFUSED_STREAM) {
      // Refused before any processing: safe to send again.
      conn->Remove(c);
      conn->retries_.push_back(c);
      return 0;
    }
    if (c->http_status != 0) conn->served_ = true;
    // Finish only queues the result, so the caller's `done` does not run inside this nghttp2
    // callback.
    conn->ch_.Finish(c, Answer(*c, error_code, conn->ch_.options_.max_receive_bytes, *conn->ch_.response_));
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
    auto* c = static_cast<H2Channel::Call*>(source->ptr);
    // Call objects are pooled, and this one may have ended and been reused while nghttp2 still
    // holds its pointer. The check stops another call's bytes from going out on this stream; the
    // error makes nghttp2 reset the stream.
    if (c->state != H2Channel::Call::State::kInFlight || c->conn != ConnOf(user_data) ||
        c->stream_id != stream_id) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::size_t n = 0;
    const std::size_t total = c->head.size() + c->data.size();
    // Sends head, then data, as one body without joining them. With a head of 15, data of 300 and
    // a buffer of 64, the first pass copies 15 and 49 bytes, and c->sent is 64 for the next one.
    while (n < length && c->sent < total) {
      const bool in_head = c->sent < c->head.size();
      const std::string& from = in_head ? c->head : c->data;
      const std::size_t at = in_head ? c->sent : c->sent - c->head.size();
      const std::size_t k = std::min(length - n, from.size() - at);
      std::memcpy(buf + n, from.data() + at, k);
      n += k;
      c->sent += k;
    }
    // Set together with the last bytes, which closes our side of the stream, as a unary request
    // must.
    if (c->sent == total) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The outcome of a finished stream, in the words of the gRPC library.
  static common::Result<std::string> Answer(H2Channel::Call& c, std::uint32_t error_code, int max_receive,
                                            driver::Response& resp) {
    // Comes before the status checks: OnData itself reset this stream, so the error code seen here
    // would be our own CANCEL.
    if (c.too_large != 0) {
      return common::Fail(
          StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("Received message larger than max ({} vs. {})", c.too_large, max_receive)));
    }
    if (c.extra) return common::Fail(StatusError(grpc::StatusCode::INTERNAL, "more than one answer message"));
    // The gRPC status decides when there is one; only without it does the HTTP status speak.
    if (c.grpc_status < 0) {
      if (c.http_status != 0 && c.http_status != 200) {
        return common::Fail(StatusError(HttpStatusCode(c.http_status),
                                        fmt::format("Received http2 header with status: {}", c.http_status)));
      }
      if (error_code != NGHTTP2_NO_ERROR) {
        return common::Fail(StatusError(ResetCode(error_code),
                                        fmt::format("Received RST_STREAM with error code {}", error_code)));
      }
      return common::Fail(StatusError(grpc::StatusCode::UNKNOWN, "Stream removed"));
    }
    if (c.grpc_status != 0) {
      // The highest status gRPC defines is UNAUTHENTICATED, 16. A larger number has no enumerator
      // and becomes UNKNOWN.
      auto code = c.grpc_status <= static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)
                      ? static_cast<grpc::StatusCode>(c.grpc_status)
                      : grpc::StatusCode::UNKNOWN;
      return common::Fail(StatusError(code, PercentDecode(c.grpc_message)));
    }
    // Status OK: the one answer message. A missing, cut or undecodable one is
    // reported the way the gRPC library reports it.
    const auto no_message = [] {
      return common::Fail(
          StatusError(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request"));
    };
    if (c.reply.size() < 5) return no_message();
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.reply.data());
    // The compressed flag without a grpc-encoding (we accept none) means identity.
    if (p[0] > 1 || (p[0] == 1 && c.compressed)) {
      return common::Fail(StatusError(grpc::StatusCode::INTERNAL,
                                      "Unexpected error decompressing data for algorithm with enum value 0"));
    }
    std::uint32_t len = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                        (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
    if (c.reply.size() - 5 < len) return no_message();
    if (c.reply.size() - 5 > len) {
      // A unary call has one answer; the gRPC library waits out its deadline here.
      return common::Fail(StatusError(grpc::StatusCode::INTERNAL, "more than one answer message"));
    }
    // `resp` is shared by the channel's calls. ParseFromArray clears it first, so nothing of the
    // previous answer remains.
    if (!resp.ParseFromArray(c.reply.data() + 5, static_cast<int>(len))) return no_message();
    // Here gRPC succeeded but the driver reports a failure of its own, so its text is passed on
    // without a gRPC status.
    if (!resp.status()) return common::Fail(common::Error(resp.info()));
    // Moves the result out instead of copying it; the next parse resets the field left behind.
    return std::move(*resp.mutable_result());
  }

  static nghttp2_session_callbacks* Get() {
    // Built once, on first use, and shared by the sessions of all channels. It holds only function
    // pointers; what belongs to a connection comes through the user data.
    static nghttp2_session_callbacks* cbs = [] {
      nghttp2_session_callbacks* c = nullptr;
      nghttp2_session_callbacks_new(&c);
      nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnData);
      nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrame);
      nghttp2_session_callbacks_set_on_frame_not_send_callback(c, OnNotSent);
      nghttp2_session_callbacks_set_on_stream_close_callback(c, OnClose);
      return c;
    }();
    return cbs;
  }
};

// ---- the channel --------------------------------------------------------------

std::shared_ptr<H2Channel> H2Channel::Create(asio::io_context& io, H2ChannelOptions options) {
  return std::shared_ptr<H2Channel>(new H2Channel(io, std::move(options)));
}

// The timers and the shared response are built in place here; the timers sit in optionals so that
// CloseNow can destroy them while the io_context still exists. The jitter state mixes the object's
// address with the clock.
H2Channel::H2Channel(asio::io_context& io, H2ChannelOptions options)
    : io_(io),
      options_(std::move(options)),
      host_(Unbracketed(options_.host)),
      authority_(Authority(host_, options_.port)),
      backoff_step_(options_.reconnect_backoff),
      jitter_state_(static_cast<std::uint32_t>(
          std::hash<const void*>()(this) ^
          static_cast<std::size_t>(SteadyClock::now().time_since_epoch().count()))),
      backoff_timer_(std::in_place, io),
      deadline_timer_(std::in_place, io),
      response_(std::make_unique<driver::Response>()) {}

H2Channel::~H2Channel() {
  // Nothing runs on the io_context for this channel any more: fail what is left here.
  closed_.store(true);
  // Returns at once when Close has already done the work. RunReady must follow, since CloseNow
  // only queues the failures.
  CloseNow();
  RunReady();
}

// A call handed to the io_context's thread; fails with the closing error if the
// io_context drops it unrun.
struct H2Channel::PostedCall {
  std::string project;
  std::string data;
  std::optional<Deadline> deadline;
  Done done;

  PostedCall(const std::string& p, std::string d, std::optional<Deadline> dl, Done dn)
      : project(p), data(std::move(d)), deadline(dl), done(std::move(dn)) {}
  PostedCall(PostedCall&& o) noexcept
      : project(std::move(o.project)),
        data(std::move(o.data)),
        deadline(o.deadline),
        done(std::move(o.done)) {
    // A moved-from callable need not be empty. Clearing it leaves one owner, so the destructors of
    // the two objects cannot both call `done`.
    o.done = nullptr;
  }
  PostedCall& operator=(PostedCall&&) = delete;
  ~PostedCall() {
    if (done) done(common::Fail(ClosingError()));
  }
};

void H2Channel::UpdateTableData(const std::string& project, std::string data,
                                std::optional<Deadline> deadline, Done done) {
  // In this case `done` runs on the caller's own thread, before this method returns.
  if (closed_.load(std::memory_order_acquire)) {
    done(common::Fail(ClosingError()));
    return;
  }
  // On the io_context's thread there is no need to post, but a call that fails at once may have
  // its `done` run before this method returns.
  if (io_.get_executor().running_in_this_thread()) {
    StartNew(project, std::move(data), deadline, std::move(done));
    RunReady();
    return;
  }
  asio::post(io_, [self = shared_from_this(),
                   call = PostedCall(project, std::move(data), deadline, std::move(done))]() mutable {
    if (self->closed_.load(std::memory_order_acquire)) return;  // the PostedCall fails it
    Done dn = std::move(call.done);
    // The call is now StartNew's to finish, and the destructor of the PostedCall must not fail it
    // a second time.
    call.done = nullptr;
    self->StartNew(call.project, std::move(call.data), call.deadline, std::move(dn));
    self->RunReady();
  });
}

// False while the first dial is running, and again once AfterSession has taken a draining
// connection out of current_.
bool H2Channel::ready() const { return current_ && current_->state_ == Conn::State::kReady; }

void H2Channel::StartNew(const std::string& project, std::string data, std::optional<Deadline> deadline,
                         Done done) {
  Call* c = Acquire();
  c->state = Call::State::kWaiting;
  c->done = std::move(done);
  c->deadline = deadline;
  c->data = std::move(data);
  // The request message, project (field 1) and data (field 4), behind the
  // 5-byte prefix: not compressed, big-endian length.
  const std::size_t msg = (project.empty() ? 0 : 1 + VarintSize(project.size()) + project.size()) +
                          (c->data.empty() ? 0 : 1 + VarintSize(c->data.size()) + c->data.size());
  // The check comes before framing and before the deadline is registered, so an oversized call
  // leaves nothing behind. A negative limit converts to a huge unsigned value and refuses nothing.
  if (msg > static_cast<std::size_t>(options_.max_send_bytes)) {
    Finish(c, common::Fail(StatusError(
                  grpc::StatusCode::RESOURCE_EXHAUSTED,
                  fmt::format("Sent message larger than max ({} vs. {})", msg, options_.max_send_bytes))));
    return;
  }
  c->head.clear();
  c->head.push_back('\0');
  // A project of 5 bytes and data of 300 give 7 + 303 = 310, so the prefix is 00 00 00 01 36. The
  // head is then 5 + 7 + 3 = 15 bytes, and head and data together are 315.
  for (int shift = 24; shift >= 0; shift -= 8) c->head.push_back(static_cast<char>((msg >> shift) & 0xff));
  if (!project.empty()) {
    // A protobuf tag is the field number times 8 plus the wire type, which is 2 for
    // length-delimited fields: field 1 gives 0x0a, field 4 gives 0x22. Empty fields are left out,
    // as in the size computed above.
    c->head.push_back('\x0a');
    PutVarint(c->head, project.size());
    c->head.append(project);
  }
  if (!c->data.empty()) {
    c->head.push_back('\x22');
    // Only the tag and length of the data go into the head. The data stays in its own string, and
    // ReadBody sends it from there without another copy.
    PutVarint(c->head, c->data.size());
  }
  if (c->deadline) {
    // The entry keeps the call's generation, since the object may serve another call before this
    // deadline comes up. std::greater turns the heap into one with the earliest deadline in front.
    expiries_.push_back(Expiry{*c->deadline, c, c->gen});
    std::push_heap(expiries_.begin(), expiries_.end(), std::greater<>());
    ArmDeadlines();
  }
  Start(c);
}

// Used for new calls and for retries alike, so closing and the deadline are checked again for a
// call that has already been sent once.
void H2Channel::Start(Call* c) {
  c->state = Call::State::kWaiting;
  if (closed_.load(std::memory_order_acquire)) {
    Finish(c, common::Fail(ClosingError()));
    return;
  }
  if (c->deadline && *c->deadline <= SteadyClock::now()) {
    Finish(c, common::Fail(DeadlineError()));
    return;
  }
  if (current_ && current_->state_ == Conn::State::kReady) {
    Submit(current_, c);
    return;
  }
  if (!current_ && fail_fast_ && SteadyClock::now() < backoff_until_) {
    // Fail fast while the last dial's failure is fresh, as gRPC's channel does.
    Finish(c, common::Fail(UnavailableError(last_dial_error_)));
    return;
  }
  // Stored with its generation: the call may end while it waits, and Ready and CloseNow then skip
  // the entry.
  waiting_.emplace_back(c, c->gen);
  MaybeDial();
}

void H2Channel::Submit(const std::shared_ptr<Conn>& conn, Call* c) {
  // A retried call still carries what its earlier attempt recorded, so the state of an attempt is
  // reset here rather than in StartNew.
  c->sent = 0;
  c->http_status = 0;
  c->grpc_status = -1;
  c->grpc_message.clear();
  c->reply.clear();
  c->too_large = 0;
  c->extra = false;
  c->compressed = false;
  nghttp2_nv nva[8] = {
      Static(":method", "POST"),
      options_.tls ? Static(":scheme", "https") : Static(":scheme", "http"),
      Static(":path", kPath),
      Header(":authority", 10, authority_.data(), authority_.size(),
             NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE),
      Static("te", "trailers"),
      Static("content-type", "application/grpc"),
      Static("user-agent", kUserAgent),
  };
  // Seven headers are fixed; the eighth slot is for grpc-timeout, sent only when there is a
  // deadline.
  std::size_t n = 7;
  if (c->deadline) {
    // Rounded up, so that 0.4 ms left is sent as 1 ms and not taken as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*c->deadline - SteadyClock::now()).count();
    if (left <= 0) {
      Finish(c, common::Fail(DeadlineError()));
      return;
    }
    // At most eight digits: milliseconds, or whole seconds for longer ones.
    const char unit = left < 100'000'000 ? 'm' : 'S';
    // From 100,000,000 ms on the value is sent in whole seconds, rounded up and capped at eight
    // digits: 150,000,000 ms is sent as "150000S".
    if (unit == 'S') left = std::min<long long>((left + 999) / 1000, 99'999'999);
    auto [end, ec] = std::to_chars(c->timeout, c->timeout + sizeof(c->timeout) - 1, left);
    *end++ = unit;
    c->timeout_len = static_cast<std::size_t>(end - c->timeout);
    // The value is left for nghttp2 to copy, because c->timeout belongs to a pooled call and can
    // be overwritten by the next one.
    nva[n++] = Header("grpc-timeout", 12, c->timeout, c->timeout_len, NGHTTP2_NV_FLAG_NO_COPY_NAME);
  }
  nghttp2_data_provider body;
  body.source.ptr = c;
  body.read_callback = H2Callbacks::ReadBody;
  // This only queues the request. No callback for the stream can run before Add below has tied the
  // ID to the call.
  const std::int32_t id = nghttp2_submit_request(conn->session_, nullptr, nva, n, &body, c);
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // This connection has used up its stream IDs: the next one takes over.
      // (`conn` may be current_ itself, which this clears.)
      const std::shared_ptr<Conn> used_up = conn;
      used_up->state_ = Conn::State::kDraining;
      AfterSession(used_up);
      // Goes to the front because this call was taken before those still waiting, and Ready puts
      // the rest of its batch behind it.
      waiting_.emplace_front(c, c->gen);
      if (!current_) Dial();
      return;
    }
    Finish(c, common::Fail(StatusError(grpc::StatusCode::INTERNAL, nghttp2_strerror(id))));
    return;
  }
  conn->Add(c, id);
  ScheduleFlush();
}

void H2Channel::Connected(const std::shared_ptr<Conn>& conn, const asio::ip::tcp::endpoint& ep) {
  std::error_code ec;
  conn->socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Flush writes directly from the io_context's thread, so a full socket must return would_block
  // instead of stalling it.
  conn->socket_.non_blocking(true, ec);
  (void)common::SetKeepAlive(conn->socket_.native_handle(), kKeepAliveIdle, kKeepAliveInterval,
                             kKeepAliveProbes);
  conn->peer_ = PeerName(ep);
#if JT808_PLATFORM_TLS
  if (options_.tls) {
    Handshake(conn);
    return;
  }
#endif
  StartSession(conn);
}

void H2Channel::StartSession(const std::shared_ptr<Conn>& conn) {
  // The session keeps a plain pointer to the connection; the pending read holds the shared pointer
  // that keeps it alive.
  nghttp2_session_client_new(&conn->session_, H2Callbacks::Get(), conn.get());
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
  };
  nghttp2_submit_settings(conn->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream 0 means the whole connection. The setting above covers only single streams, so without
  // this call the connection would keep HTTP/2's 65,535-byte window.
  nghttp2_session_set_local_window_size(conn->session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (options_.first_stream_id != 0)
    nghttp2_session_set_next_stream_id(conn->session_, options_.first_stream_id);
  conn->in_.resize(kReadBuffer);
  // The connection is not ready yet: OnRead waits for the server's SETTINGS before it calls Ready.
  Read(conn);
}

void H2Channel::Read(const std::shared_ptr<Conn>& conn) {
  // One read at a time: in_ is reused, so OnRead starts the next one only after nghttp2 has
  // consumed the last. The handler holds both the channel and the connection until it has run.
  conn->AsyncReadSome(asio::buffer(conn->in_),
                      [self = shared_from_this(), conn](const std::error_code& ec, std::size_t n) {
                        self->OnRead(conn, ec, n);
                      });
}

void H2Channel::OnRead(const std::shared_ptr<Conn>& conn, const std::error_code& ec, std::size_t n) {
  // Closing the socket completes a pending read with an error. The loss has been dealt with by
  // then and must not be handled again.
  if (conn->state_ == Conn::State::kDead) return;
  Handle([&] {
    if (ec) {
      Lost(conn, ec == asio::error::eof ? std::string("Socket closed") : ec.message());
      return;
    }
    const auto rv = nghttp2_session_mem_recv(conn->session_, conn->in_.data(), n);
    if (rv < 0) {
      // Runs before Lost, which fails the calls in inflight_ but does not look at retries_.
      AfterSession(conn);
      Lost(conn, fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(rv))));
      return;
    }
    if (conn->heard_) {
      conn->heard_ = false;
      conn->quiet_ping_ = false;
      conn->last_heard_ = SteadyClock::now();
    }
    if (conn->state_ == Conn::State::kDialling) {
      // A server that says GOAWAY before it took a call takes none.
      if (conn->goaway_) {
        Lost(conn, "GOAWAY received");
        return;
      }
      if (conn->settings_seen_) Ready(conn);
    }
    AfterSession(conn);
    if (conn->state_ != Conn::State::kDead) Read(conn);
  });
}

void H2Channel::Ready(const std::shared_ptr<Conn>& conn) {
  conn->state_ = Conn::State::kReady;
  tls_failure_.clear();
  conn->timer_.cancel();
  if (options_.ping_interval.count() > 0) ArmKeepalive(conn, conn->last_heard_ + options_.ping_interval);
  std::deque<std::pair<Call*, std::uint64_t>> waiting;
  // Emptied into a local queue first, since Submit can put a call back into waiting_ when the
  // stream IDs run out.
  waiting.swap(waiting_);
  for (auto [c, gen] : waiting) {
    if (c->gen != gen || c->state != Call::State::kWaiting) continue;
    // An earlier Submit in this loop may have ended the connection's ready state. The remaining
    // calls keep their order and wait for the next one.
    if (conn->state_ != Conn::State::kReady) {
      waiting_.emplace_back(c, gen);
      continue;
    }
    Submit(conn, c);
  }
}

// Acts on what the callbacks recorded, so it has to follow each run of nghttp2. It may clear
// current_ and shut the connection, so callers pass a copy of current_ rather than a reference to
// it.
void H2Channel::AfterSession(const std::shared_ptr<Conn>& conn) {
  if (conn->charged_ && conn->served_) NoteLateAnswer(*conn);
  if (conn->state_ == Conn::State::kDraining && current_ == conn) {
    current_ = nullptr;
    draining_.push_back(conn);
    // Sent away rather than out of stream IDs: a loss like any other.
    if (conn->goaway_) NoteLoss(*conn);
  }
  if (!conn->retries_.empty()) {
    std::vector<Call*> retries;
    // Swapped out first, because Start may submit again and come back here while this loop is
    // running.
    retries.swap(conn->retries_);
    for (Call* c : retries) {
      if (c->state == Call::State::kFree) continue;
      if (c->conn != nullptr) c->conn->Remove(c);
      // A call is sent again once at most. The second refusal fails it as UNAVAILABLE, which keeps
      // a server that refuses everything from causing an endless loop.
      if (c->retried) {
        c->state = Call::State::kWaiting;
        Finish(c, common::Fail(UnavailableError("Received RST_STREAM with error code 7")));
        continue;
      }
      c->retried = true;
      Start(c);
    }
  }
  MaybeDial();
  // Checked last, after the retries have left: a draining connection closes when its last stream
  // is gone.
  if (conn->state_ == Conn::State::kDraining && conn->inflight_.empty()) Shut(conn);
}

// Ends a connection for an outside cause. While dialling this is a failed attempt and no call is
// on it yet; later, the calls in flight fail with `why`, and a new dial may follow.
void H2Channel::Lost(const std::shared_ptr<Conn>& lost, const std::string& why) {
  const std::shared_ptr<Conn> conn = lost;  // `lost` may be current_ itself, which Shut clears
  if (conn->state_ == Conn::State::kDead) return;
  if (conn->state_ == Conn::State::kDialling) {
#if JT808_PLATFORM_TLS
    if (conn->secure()) {
      // Over TLS 1.3 a server that refuses the client certificate does so
      // only after the handshake, before its settings, often without a word.
      tls_failure_ = why;
      if (why.find("alert") == std::string::npos) {
        tls_failure_ += options_.tls->client_cert
                            ? "; the server ended the connection after the handshake: it may not accept the "
                              "client certificate"
                            : "; the server ended the connection after the handshake: it may require a client "
                              "certificate, and none is configured";
      }
    }
#endif
    AttemptFailed(conn, fmt::format("failed to connect to all addresses; last error: UNAVAILABLE: {}: {}",
                                    conn->peer_, why));
    return;
  }
  while (!conn->inflight_.empty()) Finish(conn->inflight_.back(), common::Fail(UnavailableError(why)));
  // Read before Shut, which clears current_. A draining connection was taken out of current_
  // earlier, so its end is not noted as a loss here.
  const bool was_current = current_ == conn;
  Shut(conn);
  if (was_current) NoteLoss(*conn);
  MaybeDial();
}

void H2Channel::Shut(const std::shared_ptr<Conn>& conn) {
  // Set first, since the handlers of the operations cancelled below test for kDead and then leave
  // the connection alone. Shut fails no calls; its callers have emptied inflight_ before.
  conn->state_ = Conn::State::kDead;
  std::error_code ec;
  conn->timer_.cancel();
  conn->keepalive_.cancel();
  conn->resolver_.cancel();
  conn->socket_.close(ec);
  if (current_ == conn) current_ = nullptr;
  std::erase(draining_, conn);
}

void H2Channel::ScheduleFlush() {
  if (handler_depth_ > 0) {
    flush_wanted_ = true;  // the handler running now flushes before it returns
    return;
  }
  if (flush_posted_) return;
  // Requests made before the posted handler runs share one flush, and so usually one write.
  flush_posted_ = true;
  asio::post(io_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->Handle([] {});
  });
}

void H2Channel::FlushAll() {
  if (current_) {
    // A copy: flushing may end the connection, and current_ with it.
    const std::shared_ptr<Conn> conn = current_;
    Flush(conn);
  }
  if (!draining_.empty()) {
    // A copy, since Shut erases a finished connection from draining_ while this loop runs.
    auto draining = draining_;
    for (const auto& d : draining) Flush(d);
  }
}

void H2Channel::Flush(const std::shared_ptr<Conn>& conn) {
  // While writing_ is set the socket is still reading from out_, and appending could move its
  // memory. New frames stay in nghttp2 until the write ends.
  while (conn->state_ != Conn::State::kDead && conn->session_ != nullptr && !conn->writing_) {
    if (conn->out_done_ == conn->out_.size()) {
      conn->out_.clear();
      conn->out_done_ = 0;
    }
    for (;;) {
      const std::uint8_t* d = nullptr;
      const auto k = nghttp2_session_mem_send(conn->session_, &d);
      if (k < 0) {
        AfterSession(conn);
        Lost(conn, fmt::format("HTTP/2 error: {}", nghttp2_strerror(static_cast<int>(k))));
        return;
      }
      if (k == 0) break;
      conn->out_.append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(k));
    }
    // Sending can also close streams or reject requests, so the callbacks' records are dealt with
    // here too, before the connection's state is tested.
    AfterSession(conn);
    if (conn->state_ == Conn::State::kDead || conn->out_done_ == conn->out_.size()) return;
    if (!conn->secure()) {
      // Cleartext: straight into the kernel while it takes it.
      std::error_code ec;
      const std::size_t w = conn->socket_.write_some(
          asio::buffer(conn->out_.data() + conn->out_done_, conn->out_.size() - conn->out_done_), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
      } else if (ec) {
        Lost(conn, ec.message());
        return;
      } else {
        conn->out_done_ += w;
      }
      // All of it was taken, so go round again: AfterSession may have submitted retries that still
      // have to go out.
      if (conn->out_done_ == conn->out_.size()) continue;
    }
    // The kernel took part of it, or TLS, which encrypts and writes the whole
    // of it in one operation: the rest goes when the socket can take it.
    conn->writing_ = true;
    // If the kernel took 4,000 of 10,000 bytes, out_done_ is 4,000 and this sends the other 6,000.
    // The buffer is cleared only in the handler.
    conn->AsyncWrite(asio::buffer(conn->out_.data() + conn->out_done_, conn->out_.size() - conn->out_done_),
                     [self = shared_from_this(), conn](const std::error_code& ec, std::size_t) {
                        conn->writing_ = false;
                        if (conn->state_ == Conn::State::kDead) return;
                        self->Handle([&] {
                          conn->out_.clear();
                          conn->out_done_ = 0;
                          if (ec) self->Lost(conn, ec.message());
                        });
                      });
    return;
  }
}

void H2Channel::Close() {
  // The first caller does the work and later ones return. From here on UpdateTableData refuses
  // calls, even before the posted CloseNow has run.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // A stopped io_context runs nothing more (its threads have returned): the
  // calls are failed here instead.
  if (io_.get_executor().running_in_this_thread() || io_.stopped()) {
    CloseNow();
    RunReady();
    return;
  }
  asio::post(io_, [self = shared_from_this()] {
    self->CloseNow();
    self->RunReady();
  });
}

void H2Channel::CloseNow() {
  // A flag apart from closed_: Close sets that one at once from whichever thread calls it, while
  // this one marks the cleanup itself as done. The destructor may therefore call again.
  if (close_done_) return;
  close_done_ = true;
  closed_.store(true, std::memory_order_release);
  std::error_code ec;
  // From here on the channel holds nothing of the io_context: it may outlive it.
  deadline_timer_.reset();
  armed_at_.reset();
  backoff_timer_.reset();
  // Emptied before calls are finished, so Release finds no deadlines to sort through.
  expiries_.clear();
  std::deque<std::pair<Call*, std::uint64_t>> waiting;
  waiting.swap(waiting_);
  for (auto [c, gen] : waiting) {
    if (c->gen == gen && c->state == Call::State::kWaiting) Finish(c, common::Fail(ClosingError()));
  }
  // Shut erases from draining_, so the loop below works on a copy.
  std::vector<std::shared_ptr<Conn>> conns = draining_;
  if (current_) conns.push_back(current_);
  for (const auto& conn : conns) {
    while (!conn->inflight_.empty()) Finish(conn->inflight_.back(), common::Fail(ClosingError()));
    for (Call* c : conn->retries_) {
      if (c->state != Call::State::kFree) Finish(c, common::Fail(ClosingError()));
    }
    conn->retries_.clear();
    Shut(conn);
  }
}

void H2Channel::Finish(Call* c, common::Result<std::string> result) {
  // A call ends once. Whichever of answer, deadline or loss comes first wins, and a later Finish
  // on the free object does nothing.
  if (c->state == Call::State::kFree) return;
  if (c->conn != nullptr) c->conn->Remove(c);
  // `done` is taken before Release, which clears it. The object can then serve a new call even
  // before this result is delivered.
  ready_.emplace_back(std::move(c->done), std::move(result));
  Release(c);
}

void H2Channel::Settle() {
  // Sending may end streams (a reset goes out) and a finished call's `done` may
  // make the next call: repeat until neither has anything left.
  do {
    RunReady();
    // Cleared before flushing, so that a request made during the flush sets it again and brings
    // another round.
    flush_wanted_ = false;
    FlushAll();
  } while (!ready_.empty() || flush_wanted_);
}

void H2Channel::RunReady() {
  // A `done` may call UpdateTableData, which comes back here. The inner call returns at once, and
  // the outer loop delivers what it queued, so callbacks do not nest.
  if (running_ready_) return;
  running_ready_ = true;
  while (!ready_.empty()) {
    // Callbacks may add to ready_, so the batch being walked is kept in a separate container.
    running_.swap(ready_);
    for (auto& [done, result] : running_) done(std::move(result));
    running_.clear();
  }
  running_ready_ = false;
}

H2Channel::Call* H2Channel::Acquire() {
  if (free_.empty()) {
    // Held by unique_ptr, so a call's address stays the same when calls_ grows. nghttp2, the
    // queues and the heap keep plain pointers to it.
    calls_.push_back(std::make_unique<Call>());
    return calls_.back().get();
  }
  Call* c = free_.back();
  free_.pop_back();
  return c;
}

void H2Channel::Release(Call* c) {
  constexpr std::size_t kKeep = 64 * 1024;  // larger buffers are not kept for the next call
  c->state = Call::State::kFree;
  // Makes entries left in waiting_ and expiries_ stale: one stored with generation 3 no longer
  // matches once the call is released and its generation is 4.
  ++c->gen;
  c->done = nullptr;
  c->deadline.reset();
  c->retried = false;
  c->conn = nullptr;
  c->stream_id = -1;
  if (c->data.capacity() > kKeep) std::string().swap(c->data);
  if (c->reply.capacity() > kKeep) std::string().swap(c->reply);
  c->data.clear();
  c->reply.clear();
  c->grpc_message.clear();
  c->too_large = 0;
  c->extra = false;
  free_.push_back(c);
  // Deadlines of calls already ended go as soon as they reach the top: calls
  // mostly end in the order they started, so the heap stays about as large as
  // the number of calls in flight.
  while (!expiries_.empty()) {
    const Expiry& top = expiries_.front();
    // A live entry at the top stops the cleanup. Stale ones beneath it stay until they reach the
    // top themselves.
    if (top.call->gen == top.gen && top.call->state != Call::State::kFree) break;
    std::pop_heap(expiries_.begin(), expiries_.end(), std::greater<>());
    expiries_.pop_back();
  }
}

// ---- H2IoThread -----------------------------------------------------------------

H2IoThread::H2IoThread()
    : work_(asio::make_work_guard(io_)), thread_([this] {
        common::SetThreadName("platform-h2");
        // The work guard keeps run() from returning while nothing is pending, so the thread stays
        // available between calls.
        io_.run();
      }) {}

H2IoThread::~H2IoThread() {
  // Without the guard run() could end by itself, but an open connection's pending read would hold
  // it. The stop posted next ends it in that case, and join waits for the thread.
  work_.reset();
  // What was posted before (closing a channel, calls) still runs; connections
  // left open do not keep the thread.
  asio::post(io_, [this] { io_.stop(); });
  if (thread_.joinable()) thread_.join();
}

}  // namespace runtime
