/*
 * Turns MQTT 3.x and 5.0 packets into bytes and back, for the client side of a connection. The
 * Encode functions append to a caller's string; since the fixed header comes first and states the
 * body's length, each one works out that length before it writes a field. Decode takes the start
 * of a receive buffer, checks the fixed header, and passes exactly one body to DecodeBody, which
 * reads it through a bounds-checked Reader. The protocol version is passed into each call that
 * depends on it, and nothing is kept between calls.
 */
#include "mqtt_wire.h"

#include <fmt/format.h>

#include <algorithm>

namespace mq::mqtt {

namespace {

void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// MQTT integers are big-endian: 0x1234 goes out as 0x12, 0x34.
void PutU16(std::string& out, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
  out.append(b, 2);
}

void PutU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff),
                     static_cast<char>(v & 0xff)};
  out.append(b, 4);
}

// Precondition: `s` is at most 65535 bytes, the most its two-byte length prefix can state.
void PutString(std::string& out, std::string_view s) {
  PutU16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
}

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 321 is 65 + 2
// * 128, so it becomes 0xc1, 0x02. The loop tests at its end so that zero still yields one byte.
void PutLength(std::string& out, std::size_t n) {
  do {
    std::uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    PutU8(out, b);
  } while (n > 0);
}

// The type takes the high four bits and the flags the low four: type 3 with flags 2 gives 0x32.
// `remaining` must equal the number of bytes the caller appends next, or the receiver loses the
// packet boundary.
void PutHeader(std::string& out, PacketType type, std::uint8_t flags, std::size_t remaining) {
  PutU8(out, static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4 | flags));
  PutLength(out, remaining);
}

// Gives the number of bytes PutLength writes for `n`; the limits are 128, 128 squared and 128
// cubed, so 200 takes two. Values that need more than four bytes must be ruled out beforehand.
std::size_t LengthSize(std::size_t n) { return n < 128 ? 1 : n < 16'384 ? 2 : n < 2'097'152 ? 3 : 4; }

// Reads the fields of one packet body, refusing to step past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> body) : body_(body) {}
  std::size_t left() const { return body_.size() - pos_; }
  bool U8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = body_[pos_++];
    return true;
  }
  // Leaves both the position and `v` untouched when fewer than two bytes are left.
  bool U16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>(body_[pos_] << 8 | body_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (left() < 4) return false;
    // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would
    // reach the sign bit.
    v = static_cast<std::uint32_t>(body_[pos_]) << 24 | static_cast<std::uint32_t>(body_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(body_[pos_ + 2]) << 8 | body_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  // The result is a view into the packet's bytes, not a copy, so it is valid only as long as the
  // buffer behind the body.
  bool String(std::string_view& s) {
    std::uint16_t n = 0;
    if (!U16(n) || left() < n) return false;
    s = std::string_view(reinterpret_cast<const char*>(body_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  // Skips a 5.0 property block: its variable length, then that many bytes.
  bool SkipProperties() {
    std::size_t n = 0;
    return Varint(n) && Skip(n);
  }
  bool Skip(std::size_t n) {
    if (left() < n) return false;
    pos_ += n;
    return true;
  }
  // The reverse of PutLength: 0xc1, 0x02 gives 65 | 2 << 7 = 321. A fifth byte is refused, which
  // also bounds the shift at 21.
  bool Varint(std::size_t& n) {
    n = 0;
    for (int i = 0, shift = 0;; ++i, shift += 7) {
      std::uint8_t b = 0;
      if (i == 4 || !U8(b)) return false;
      n |= static_cast<std::size_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
  }
  // Splits off the next `n` bytes as their own reader and moves this one past them. The caller
  // must have checked that `n` is at most left(), since subspan does not.
  Reader Sub(std::size_t n) {
    Reader r(body_.subspan(pos_, n));
    pos_ += n;
    return r;
  }
  std::span<const std::uint8_t> Rest() {
    auto r = body_.subspan(pos_);
    pos_ = body_.size();
    return r;
  }

 private:
  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

// Returns false so that a decoder can record the message and leave in one statement; `error` may
// be null.
bool Fail(std::string* error, const char* what) {
  if (error) *error = what;
  return false;
}

// Reads the 5.0 CONNACK properties, keeping the Receive Maximum, Server Keep
// Alive and Maximum Packet Size. Every
// property's size follows from its identifier; an unknown one ends the read.
bool ConnackProperties(Reader& r, Packet& out) {
  std::size_t n = 0;
  if (!r.Varint(n) || r.left() < n) return false;
  // A separate reader confines the properties to their declared length, so a bad one cannot read
  // into what follows the block.
  Reader props = r.Sub(n);
  while (props.left() > 0) {
    std::uint8_t id = 0;
    std::uint16_t u16 = 0;
    std::string_view text;
    // The loop condition guarantees a byte here, so the result needs no check.
    props.U8(id);
    switch (id) {
      case 0x24:
      case 0x25:
      case 0x28:
      case 0x29:
      case 0x2a:  // one byte
        if (!props.Skip(1)) return false;
        break;
      case 0x13:  // Server Keep Alive
        if (!props.U16(u16)) return false;
        out.server_keep_alive = u16;
        break;
      case 0x22:  // two-byte integer
        if (!props.U16(u16)) return false;
        break;
      case 0x21:  // Receive Maximum: zero is a protocol error
        if (!props.U16(out.receive_maximum) || out.receive_maximum == 0) return false;
        break;
      case 0x27:  // Maximum Packet Size: zero is a protocol error
        if (!props.U32(out.maximum_packet_size) || out.maximum_packet_size == 0) return false;
        break;
      case 0x11:  // four-byte integer
        if (!props.Skip(4)) return false;
        break;
      case 0x12:
      case 0x15:
      case 0x16:
      case 0x1a:
      case 0x1c:
      case 0x1f:  // string or binary data
        if (!props.String(text)) return false;
        break;
      case 0x26:  // user property: a string pair
        // Name and value both land in `text`, since they are read only to get past them.
        if (!props.String(text) || !props.String(text)) return false;
        break;
      default:
        // Without knowing the identifier there is no way to tell how long its value is, so the
        // rest of the block cannot be read.
        return false;
    }
  }
  return true;
}

// Fills `out` from the body of a packet whose fixed header was valid.
bool DecodeBody(PacketType type, std::uint8_t flags, Version v, Reader r, Packet& out, std::string* error) {
  const bool v5 = v == Version::k5;
  switch (type) {
    case PacketType::kConnack: {
      std::uint8_t ack_flags = 0;
      if (!r.U8(ack_flags) || !r.U8(out.code)) return Fail(error, "short CONNACK");
      if (ack_flags & 0xfe) return Fail(error, "CONNACK reserved flags set");
      out.session_present = ack_flags & 1;
      // A 5.0 CONNACK that ends after its code is accepted as having no properties.
      if (v5 && r.left() > 0 && !ConnackProperties(r, out)) return Fail(error, "bad CONNACK properties");
      return true;
    }
    case PacketType::kPublish: {
      // Bit 0 is retain, bits 1 and 2 the QoS, bit 3 dup: flags 0x0b mean QoS 1 with retain and
      // dup set.
      out.qos = flags >> 1 & 3;
      if (out.qos == 3) return Fail(error, "PUBLISH with QoS 3");
      out.retain = flags & 1;
      out.dup = flags & 8;
      // The order is fixed by the standard: topic, packet id, 5.0 properties, payload. `topic`
      // stays a view into the input buffer.
      if (!r.String(out.topic)) return Fail(error, "short PUBLISH topic");
      // QoS 0 carries no packet id; above that zero is not a valid one.
      if (out.qos > 0 && (!r.U16(out.packet_id) || out.packet_id == 0))
        return Fail(error, "PUBLISH without packet id");
      if (v5 && !r.SkipProperties()) return Fail(error, "bad PUBLISH properties");
      // The payload has no length of its own; it is whatever the earlier fields left, possibly
      // nothing.
      out.payload = r.Rest();
      return true;
    }
    case PacketType::kPuback:
    case PacketType::kPubrec:
    case PacketType::kPubrel:
    case PacketType::kPubcomp:
    case PacketType::kUnsuback:
      if (!r.U16(out.packet_id) || out.packet_id == 0) return Fail(error, "ack without packet id");
      // Before 5.0 these acks end with the packet id, so further bytes are an error; UNSUBACK
      // alone is let through with some.
      if (!v5) return r.left() == 0 || type == PacketType::kUnsuback ? true : Fail(error, "ack too long");
      if (type == PacketType::kUnsuback) {
        // UNSUBACK puts its properties before the reason codes, the reverse of the PUBACK family
        // below, hence its own branch.
        if (!r.SkipProperties()) return Fail(error, "bad UNSUBACK properties");
        if (r.left() > 0) r.U8(out.code);
        return true;
      }
      // In 5.0 both the reason code and the properties may be left out; a body of just the packet
      // id leaves `code` at its initial value.
      if (r.left() > 0) r.U8(out.code);
      if (r.left() > 0 && !r.SkipProperties()) return Fail(error, "bad ack properties");
      return true;
    case PacketType::kSuback:
      if (!r.U16(out.packet_id) || out.packet_id == 0) return Fail(error, "SUBACK without packet id");
      if (v5 && !r.SkipProperties()) return Fail(error, "bad SUBACK properties");
      // Only the first code is kept, which is enough because EncodeSubscribe asks for one filter
      // per packet.
      if (!r.U8(out.code)) return Fail(error, "SUBACK without return code");
      return true;
    case PacketType::kPingresp:
      return true;
    case PacketType::kDisconnect:
      // Before 5.0 only the client sends DISCONNECT.
      if (!v5) return Fail(error, "DISCONNECT from the broker");
      if (r.left() > 0) r.U8(out.code);
      if (r.left() > 0 && !r.SkipProperties()) return Fail(error, "bad DISCONNECT properties");
      return true;
    default:
      return Fail(error, "packet type a broker does not send");
  }
}

}  // namespace

// Empty strings stand for absent fields: no will topic means no will, and an empty user name or
// password is neither flagged nor written.
void EncodeConnect(std::string& out, const ConnectOptions& o) {
  const std::string_view name = o.version == Version::k31 ? "MQIsdp" : "MQTT";
  const bool v5 = o.version == Version::k5;
  const bool max_packet = v5 && o.maximum_packet_size > 0;
  const bool will = !o.will_topic.empty();
  // Protocol name with its prefix, level, flags, keep-alive, then the client id with its prefix.
  // For "MQTT", client id "abc" and no 5.0 or optional fields that is 2 + 4 + 1 + 1 + 2 + 2 + 3 =
  // 15. This sum and the writes below must change together.
  std::size_t remaining = 2 + name.size() + 1 + 1 + 2 + 2 + o.client_id.size();
  if (v5) remaining += max_packet ? 6 : 1;  // the property block and its length
  if (will) remaining += (v5 ? 1 : 0) + 2 + o.will_topic.size() + 2 + o.will_payload.size();
  if (!o.username.empty()) remaining += 2 + o.username.size();
  if (!o.password.empty()) remaining += 2 + o.password.size();
  std::uint8_t flags = 0x02;  // clean session
  if (will) {
    flags |= 0x04;
    // The QoS sits in bits 3 and 4, and clamping keeps an out-of-range setting from spilling into
    // other flags. A retained will at QoS 1 gives 0x02 | 0x04 | 0x08 | 0x20 = 0x2e.
    flags |= static_cast<std::uint8_t>(std::clamp(o.will_qos, 0, 2) << 3);
    if (o.will_retain) flags |= 0x20;
  }
  if (!o.username.empty()) flags |= 0x80;
  if (!o.password.empty()) flags |= 0x40;
  PutHeader(out, PacketType::kConnect, 0, remaining);
  PutString(out, name);
  PutU8(out, static_cast<std::uint8_t>(o.version));
  PutU8(out, flags);
  PutU16(out, o.keep_alive);
  if (max_packet) {
    // The block's length counts the identifier and its four-byte value but not this byte, hence 5
    // here and 6 in the sum above.
    PutU8(out, 5);
    PutU8(out, 0x27);
    PutU32(out, o.maximum_packet_size);
  } else if (v5) {
    PutU8(out, 0);
  }
  // The receiver tells the payload fields apart by the flags and their order alone: client id,
  // will, user name, password.
  PutString(out, o.client_id);
  if (will) {
    if (v5) PutU8(out, 0);  // no will properties
    PutString(out, o.will_topic);
    PutString(out, o.will_payload);  // binary data: the same two-byte length
  }
  if (!o.username.empty()) PutString(out, o.username);
  if (!o.password.empty()) PutString(out, o.password);
}

// Joins the segments with '/' while writing, so no temporary topic string is built. Both size
// checks come before the first write, so a false return leaves `out` unchanged. `qos` must be 0 to
// 2, and `packet_id` is ignored at QoS 0.
bool EncodePublish(std::string& out, Version v, std::span<const std::string> segments,
                   std::span<const std::uint8_t> payload, int qos, std::uint16_t packet_id, bool retain) {
  // Starts with the separators, one fewer than the segments: "a" and "bc" give 1 + 1 + 2 = 4 for
  // "a/bc".
  std::size_t topic = segments.empty() ? 0 : segments.size() - 1;
  for (const auto& s : segments) topic += s.size();
  if (topic > 0xffff) return false;
  std::size_t remaining = 2 + topic + (qos > 0 ? 2 : 0) + (v == Version::k5 ? 1 : 0);
  // Comparing with the room left, rather than adding first, keeps a huge payload size from
  // wrapping around.
  if (payload.size() > kMaxRemainingLength - remaining) return false;
  remaining += payload.size();
  out.reserve(out.size() + 1 + LengthSize(remaining) + remaining);
  PutHeader(out, PacketType::kPublish, static_cast<std::uint8_t>(qos << 1 | (retain ? 1 : 0)), remaining);
  PutU16(out, static_cast<std::uint16_t>(topic));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  if (qos > 0) PutU16(out, packet_id);
  // An empty 5.0 property block is still one byte, its zero length.
  if (v == Version::k5) PutU8(out, 0);
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return true;
}

// Tells how many bytes EncodePublish would append, or 0 where it would refuse. Topic "a/bc" with
// 10 payload bytes at QoS 1 before 5.0 has 2 + 4 + 2 + 10 = 18 remaining, so 20 in all. Its
// arithmetic must stay the same as EncodePublish's.
std::size_t PublishSize(Version v, std::span<const std::string> segments, std::size_t payload, int qos) {
  std::size_t topic = segments.empty() ? 0 : segments.size() - 1;
  for (const auto& s : segments) topic += s.size();
  if (topic > 0xffff) return 0;
  std::size_t remaining = 2 + topic + (qos > 0 ? 2 : 0) + (v == Version::k5 ? 1 : 0);
  if (payload > kMaxRemainingLength - remaining) return 0;
  remaining += payload;
  return 1 + LengthSize(remaining) + remaining;
}

// Serves both versions: in 5.0 an ack that stops after the packet id means success.
void EncodeAck(std::string& out, PacketType type, std::uint16_t packet_id) {
  // PUBREL's fixed-header flags are 0010 by the standard.
  PutHeader(out, type, type == PacketType::kPubrel ? 0x02 : 0, 2);
  PutU16(out, packet_id);
}

void EncodeSubscribe(std::string& out, Version v, std::uint16_t packet_id, std::string_view filter, int qos) {
  const bool v5 = v == Version::k5;
  // The standard fixes the flags of SUBSCRIBE at 0010. For filter "a/#" in 5.0 the length is 2 + 1
  // + 2 + 3 + 1 = 9.
  PutHeader(out, PacketType::kSubscribe, 0x02, 2 + (v5 ? 1 : 0) + 2 + filter.size() + 1);
  PutU16(out, packet_id);
  if (v5) PutU8(out, 0);
  PutString(out, filter);
  // In 5.0 this is the subscription options byte, with the QoS in its low two bits and the other
  // options left at zero.
  PutU8(out, static_cast<std::uint8_t>(qos));
}

void EncodeUnsubscribe(std::string& out, Version v, std::uint16_t packet_id, std::string_view filter) {
  const bool v5 = v == Version::k5;
  // As SUBSCRIBE, but no QoS byte follows the filter.
  PutHeader(out, PacketType::kUnsubscribe, 0x02, 2 + (v5 ? 1 : 0) + 2 + filter.size());
  PutU16(out, packet_id);
  if (v5) PutU8(out, 0);
  PutString(out, filter);
}

void EncodePingreq(std::string& out) { PutHeader(out, PacketType::kPingreq, 0, 0); }

void EncodeDisconnect(std::string& out, Version v) {
  // 5.0 allows the reason code and properties to be left out for a normal disconnection.
  (void)v;
  PutHeader(out, PacketType::kDisconnect, 0, 0);
}

// Tries to take one packet from the front of `in`. kNeedMore means to call again with the same
// bytes and more after them; `used` is set only with kPacket and says how many bytes the packet
// took. The decoded topic points into `in`, so those bytes must outlive its use.
DecodeResult Decode(std::span<const std::uint8_t> in, Version v, std::size_t max_packet, Packet& out,
                    std::size_t& used, std::string* error) {
  if (in.empty()) return DecodeResult::kNeedMore;
  std::size_t remaining = 0;
  std::size_t header = 1;
  for (int shift = 0;; shift += 7) {
    // One type byte and four length bytes have been read, and the last still announced another.
    if (header == 5) {
      Fail(error, "remaining length longer than four bytes");
      return DecodeResult::kMalformed;
    }
    if (in.size() <= header) return DecodeResult::kNeedMore;
    const std::uint8_t b = in[header++];
    remaining |= static_cast<std::size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  // Judged from the header alone, so an oversized packet is refused before its body has been
  // buffered.
  if (header + remaining > max_packet) {
    Fail(error, "packet larger than the limit");
    return DecodeResult::kMalformed;
  }
  const auto type = static_cast<PacketType>(in[0] >> 4);
  const std::uint8_t flags = in[0] & 0x0f;
  const std::uint8_t want_flags = type == PacketType::kPubrel ? 0x02 : 0;
  // PUBLISH is exempt because its flags carry dup, QoS and retain.
  if (type != PacketType::kPublish && flags != want_flags) {
    Fail(error, "reserved header flags set");
    return DecodeResult::kMalformed;
  }
  // `header` never exceeds in.size() here, so the subtraction cannot wrap. With 5 bytes in hand, a
  // 2-byte header and 5 remaining, 3 < 5 asks for more.
  if (in.size() - header < remaining) return DecodeResult::kNeedMore;
  // Clears what an earlier packet left behind, which DecodeBody relies on for fields it may skip.
  out = Packet{};
  out.type = type;
  if (!DecodeBody(type, flags, v, Reader(in.subspan(header, remaining)), out, error))
    return DecodeResult::kMalformed;
  used = header + remaining;
  return DecodeResult::kPacket;
}

// The versions number their refusals differently, small return codes before 5.0 and reason codes
// from 0x80 in it, so the same text can belong to two codes. A code not listed is shown as its
// number, for example "return code 6" or "reason code 0x8b".
std::string ConnackReason(Version v, std::uint8_t code) {
  if (v != Version::k5) {
    switch (code) {
      case 1:
        return "unacceptable protocol version";
      case 2:
        return "identifier rejected";
      case 3:
        return "server unavailable";
      case 4:
        return "bad user name or password";
      case 5:
        return "not authorized";
      default:
        return fmt::format("return code {}", code);
    }
  }
  switch (code) {
    case 0x80:
      return "unspecified error";
    case 0x81:
      return "malformed packet";
    case 0x82:
      return "protocol error";
    case 0x83:
      return "implementation specific error";
    case 0x84:
      return "unsupported protocol version";
    case 0x85:
      return "client identifier not valid";
    case 0x86:
      return "bad user name or password";
    case 0x87:
      return "not authorized";
    case 0x88:
      return "server unavailable";
    case 0x89:
      return "server busy";
    case 0x8a:
      return "banned";
    case 0x8c:
      return "bad authentication method";
    case 0x95:
      return "packet too large";
    case 0x97:
      return "quota exceeded";
    case 0x9f:
      return "connection rate exceeded";
    default:
      return fmt::format("reason code 0x{:02x}", code);
  }
}

}  // namespace mq::mqtt
