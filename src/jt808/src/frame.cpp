/*
 * Converts between the raw bytes of a JT808 frame and its header fields and body. Inbound, a frame
 * is unescaped first, then DecodeFrameContent drops the trailing check code, takes the version
 * from the properties word and lets DecodeMessage read the header that version implies. Outbound,
 * EncodeFrame lays out the header itself and falls back to BuildHeader and MessageCheckEscapeMark
 * for input it cannot pack. The order of steps matters: the check code is taken over unescaped
 * bytes, then content and code are escaped, and the marks go on last. The functions share no
 * state.
 */
#include "jt808/frame.h"

#include <cstring>

#include "common/error.h"
#include "jt808/bcd.h"
#include "jt808/diagnostics.h"
#include "jt808/reader.h"
#include "jt808/writer.h"

namespace jt808 {
namespace {

using common::Bytes;
using ByteSpan = std::span<const std::uint8_t>;

// The bytes of one field, cut at the end of `msg` (a reader over them then
// reports the end-of-data error of a field that runs past the frame).
ByteSpan FieldBytes(ByteSpan msg, std::size_t from, std::size_t to) {
  // subspan with an offset beyond the end is undefined, so such a field becomes an empty span.
  // With 3 bytes in `msg`, the field 2 to 4 is cut to one byte.
  if (from >= msg.size()) return {};
  if (to > msg.size()) to = msg.size();
  return msg.subspan(from, to - from);
}

common::Result<std::uint16_t> ReadWord(ByteSpan msg, std::size_t at) {
  Reader r(FieldBytes(msg, at, at + 2));
  return r.ReadUInt16BE();
}

// ID 2, properties 2, phone 6 and serial 2 make 12 bytes. The 2019 layout adds a version byte and
// widens the phone to 10, which makes 17. The package items are two more words after the serial.
constexpr std::size_t kHeader2013 = 12;
constexpr std::size_t kHeader2019 = 17;
constexpr std::size_t kPackageItems = 4;

common::Status AppendWord(std::uint32_t v, Bytes& out) {
  return AppendTypeConvert(Type("UInt16BE"), TypedValue(static_cast<std::int64_t>(v)), out);
}

// Writes the fields in wire order. The length comes from msg.BodyLength and not from the size of
// msg.MessageBody, so the caller must set it beforehand.
common::Result<Bytes> BuildHeader(const Message& msg) {
  Bytes out;
  out.reserve(kHeader2019 + kPackageItems);
  if (auto st = AppendWord(msg.Type, out); !st) return common::Fail(std::move(st).error());
  // Must come before the 10-bit mask below, which would turn a length of 1024 into 0.
  if (msg.BodyLength > kMaxBodyLength) {
    return common::Fail(common::Errorf("消息体最大长度是1023，当前消息体长度过长，为{}", msg.BodyLength));
  }
  // Bits 0-9 hold the length, 10-12 the encryption type and 13 the sub-package flag. Length 5,
  // encryption 1 and a sub-package give 0x0005 + 0x0400 + 0x2000 = 0x2405.
  std::uint32_t prop = (msg.BodyLength & 0x3FF) |
                       (static_cast<std::uint32_t>(msg.EncryptionType & 0x7) << 10) |
                       (msg.SubPackage ? 1u << 13 : 0u);
  // Bit 14 marks the 2019 layout and is what GetMsgVersion reads back. For other versions bits 14
  // and 15 carry ReservedBit.
  if (msg.VersionFlag == 1) {
    prop |= 1u << 14;
  } else {
    prop |= static_cast<std::uint32_t>(msg.ReservedBit & 0x3) << 14;
  }
  if (auto st = AppendWord(prop, out); !st) return common::Fail(std::move(st).error());
  if (msg.VersionFlag == 1) {
    auto st =
        AppendTypeConvert(Type("UInt8"), TypedValue(static_cast<std::int64_t>(msg.ProtocolVersion)), out);
    if (!st) return common::Fail(std::move(st).error());
  }
  auto phone = WriteTypeConvert(Type("BCD"), TypedValue(msg.MobileNumber));
  if (!phone) return common::Fail(std::move(phone).error());
  std::size_t width = msg.VersionFlag == 1 ? 10 : 6;
  // A longer number would shift every later header field and corrupt the frame.
  if (phone->size() > width) {
    return common::Fail(common::Errorf("终端手机号{}过长,超过{}字节", msg.MobileNumber, width));
  }
  // The padding goes in front, so the digits end at the right edge of the field: 6 bytes of BCD in
  // a 10-byte field get four zero bytes before them.
  Bytes padded = BCDLeftPad(*phone, width, 0x00);
  out.insert(out.end(), padded.begin(), padded.end());
  if (auto st = AppendWord(msg.SerialNumber, out); !st) return common::Fail(std::move(st).error());
  // These words exist only when bit 13 was set above; DecodeMessage relies on the same bit to find
  // where the body starts.
  if (msg.SubPackage) {
    if (auto st = AppendWord(msg.SubPackageTotal, out); !st) return common::Fail(std::move(st).error());
    if (auto st = AppendWord(msg.SubPackageNumber, out); !st) return common::Fail(std::move(st).error());
  }
  return out;
}

}  // namespace

// Clears `out` first, so one buffer can serve many frames, but `msg` must not be a view of that
// buffer. Unescaping never lengthens the data, so the reserve is always enough.
void MessageUnEscapeInto(ByteSpan msg, Bytes& out) {
  out.clear();
  out.reserve(msg.size());
  const std::uint8_t* p = msg.data();
  const std::uint8_t* end = p + msg.size();
  while (p < end) {
    // Bytes up to the next escape byte are copied as one run, since most need no change.
    const void* esc = std::memchr(p, kEscapeByte, static_cast<std::size_t>(end - p));
    const std::uint8_t* stop = esc ? static_cast<const std::uint8_t*>(esc) : end;
    out.insert(out.end(), p, stop);
    p = stop;
    if (p == end) break;
    // The lookahead is bounded, so an escape byte at the very end falls to the last branch. One
    // left-to-right pass is essential: kEscapeByte 0x01 0x02 must give kEscapeByte 0x02, which a
    // second pass would turn into a frame mark.
    if (p + 1 < end && p[1] == 0x02) {
      out.push_back(kFrameMark);
      p += 2;
    } else if (p + 1 < end && p[1] == 0x01) {
      out.push_back(kEscapeByte);
      p += 2;
    } else {
      // An escape byte with no known second byte is kept as it is, and the byte after it is then
      // handled like any other.
      out.push_back(*p++);
    }
  }
}

Bytes MessageUnEscape(ByteSpan msg) {
  Bytes out;
  MessageUnEscapeInto(msg, out);
  return out;
}

// Escapes every mark byte in the input, so it has to run before AddMarkBit; otherwise the
// delimiters would be escaped too.
Bytes MessageEscape(ByteSpan msg) {
  Bytes out;
  // Leaves room for about one escape in eight bytes; with more, the vector simply grows.
  out.reserve(msg.size() + msg.size() / 8 + 2);
  for (std::uint8_t b : msg) {
    if (b == kFrameMark) {
      out.push_back(kEscapeByte);
      out.push_back(0x02);
    } else if (b == kEscapeByte) {
      out.push_back(kEscapeByte);
      out.push_back(0x01);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

// The XOR of all bytes, 0 for an empty span: 0x01, 0x02 and 0x04 give 0x07. It can be built up
// byte by byte, which EncodeFrame does.
std::uint8_t XorCheckCodeGenerate(ByteSpan msg) {
  std::uint8_t x = 0;
  for (std::uint8_t b : msg) x ^= b;
  return x;
}

// Copies the content unchanged between two marks, so it must already be escaped.
common::Result<Bytes> AddMarkBit(ByteSpan msg) {
  Bytes out;
  out.reserve(msg.size() + 2);
  out.push_back(kFrameMark);
  out.insert(out.end(), msg.begin(), msg.end());
  out.push_back(kFrameMark);
  return out;
}

// Input of `length` bytes or more is returned whole, never cut, which is why BuildHeader checks
// the width before calling.
Bytes BCDLeftPad(ByteSpan bytes, std::size_t length, std::uint8_t padByte) {
  if (bytes.size() >= length) return Bytes(bytes.begin(), bytes.end());
  Bytes out(length - bytes.size(), padByte);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// Bit 14 of the properties word at offset 2: 0x4005 gives 1 and 0x0005 gives 0. It needs the first
// four bytes of the content.
common::Result<std::uint8_t> GetMsgVersion(ByteSpan msg) {
  auto prop = ReadWord(msg, 2);
  if (!prop) return common::Fail(std::move(prop).error());
  return static_cast<std::uint8_t>((*prop >> 14) & 1);
}

common::Result<std::uint16_t> GetMsgID(ByteSpan msg) { return ReadWord(msg, 0); }

// `nextFlag` is the offset just past the field, not its length.
common::Result<std::uint16_t> GetMsgFlowID(ByteSpan msg, std::size_t index, std::size_t nextFlag) {
  Reader r(FieldBytes(msg, index, nextFlag));
  return r.ReadUInt16BE();
}

// Without sub-packages nothing is read and Next stays at `index`, where the body then begins. With
// them the two words are read and Next is `index` + 4.
common::Result<PackageItem> GetMsgPackageItem(ByteSpan msg, std::size_t index, bool subPackage) {
  PackageItem item;
  item.Next = index;
  if (!subPackage) return item;
  auto total = ReadWord(msg, index);
  if (!total) return common::Fail(std::move(total).error());
  auto number = ReadWord(msg, index + 2);
  if (!number) return common::Fail(std::move(number).error());
  item.Total = *total;
  item.Number = *number;
  item.Next = index + 4;
  return item;
}

// Expects content without marks, escapes or check code. `version` alone selects the layout and is
// not compared with bit 14 here, so it should come from GetMsgVersion on the same bytes.
common::Result<Message> DecodeMessage(ByteSpan msg, std::uint8_t version) {
  Message m;
  auto id = GetMsgID(msg);
  if (!id) return common::Fail(common::Wrapf(id.error(), "解析消息ID失败:{}", id.error().text()));
  m.Type = *id;
  auto prop = ReadWord(msg, 2);
  if (!prop) return common::Fail(std::move(prop).error());
  m.BodyLength = *prop & 0x3FF;
  m.EncryptionType = static_cast<std::uint8_t>((*prop >> 10) & 0x7);
  m.SubPackage = ((*prop >> 13) & 1) != 0;

  // Every header field must lie inside the frame before any of them is read.
  std::size_t header = (version == 1 ? kHeader2019 : kHeader2013) + (m.SubPackage ? kPackageItems : 0);
  // A sub-packaged 2013 header needs 12 + 4 = 16 bytes. Passing this check also keeps the direct
  // read of msg[4] and the body's subspan below in range.
  if (msg.size() < header) {
    return common::Fail(common::Error::Wrap(fmt::format("消息长度{}小于消息头长度{}", msg.size(), header),
                                            common::Error::UnexpectedEof()));
  }

  std::size_t phoneFrom = 0, phoneTo = 0, serialAt = 0;
  if (version == 1) {
    m.VersionFlag = 1;
    m.ProtocolVersion = msg[4];
    phoneFrom = 5;
    phoneTo = 15;
    serialAt = 15;
  } else {
    m.BodyProperties = *prop;
    m.ReservedBit = static_cast<std::uint8_t>((*prop >> 14) & 0x3);
    phoneFrom = 4;
    phoneTo = 10;
    serialAt = 10;
  }
  Reader phoneReader(FieldBytes(msg, phoneFrom, phoneTo));
  auto phone = phoneReader.ReadBCD();
  if (!phone) return common::Fail(std::move(phone).error());
  auto serial = GetMsgFlowID(msg, serialAt, serialAt + 2);
  if (!serial) return common::Fail(std::move(serial).error());
  m.SerialNumber = *serial;
  auto pkg = GetMsgPackageItem(msg, serialAt + 2, m.SubPackage);
  if (!pkg) return common::Fail(std::move(pkg).error());
  m.SubPackageTotal = pkg->Total;
  m.SubPackageNumber = pkg->Number;
  // The phone was read as a number, so leading zeros are gone: a field of 000000012345 becomes
  // "12345". The encoders pad it again on the left.
  m.MobileNumber = std::to_string(*phone);

  ByteSpan body = msg.subspan(pkg->Next);
  // A mismatch is only reported. MessageBody gets the bytes really present while BodyLength keeps
  // the declared value, so the two may differ.
  if (body.size() != m.BodyLength) {
    PrintDiagnosticLine(fmt::format("messageObject: {} BodyLength: {}", body.size(), m.BodyLength));
  }
  m.MessageBody.assign(body.begin(), body.end());
  m.MessageBodyHex = common::HexEncode(body);
  return m;
}

common::Result<Message> DecodeFrameContent(ByteSpan unescaped) {
  // On empty input size() - 1 would wrap around; a single byte would leave no content at all.
  if (unescaped.size() < 2) {
    return common::Fail(
        common::Error::Wrap(fmt::format("消息长度{}小于消息头长度{}", unescaped.size(), kHeader2013),
                            common::Error::UnexpectedEof()));
  }
  ByteSpan content = unescaped.first(unescaped.size() - 1);  // the check code is not verified
  auto version = GetMsgVersion(content);
  if (!version) return common::Fail(std::move(version).error());
  return DecodeMessage(content, *version);
}

// Returns the bare header. The body still has to be appended before MessageCheckEscapeMark.
common::Result<Bytes> MessageHeadGenerateBeforeAuth(const Message& msg) { return BuildHeader(msg); }

namespace {

// One byte of frame content as it travels: a mark or escape byte as its two-byte escape.
// Inlined by force: it runs for every byte of every frame sent, and a call costs
// the general reply a third of its time.
[[gnu::always_inline]] inline void AppendEscaped(std::uint8_t b, Bytes& out) {
  if (b == kFrameMark || b == kEscapeByte) {
    out.push_back(kEscapeByte);
    out.push_back(b == kFrameMark ? 0x02 : 0x01);
  } else {
    out.push_back(b);
  }
}

}  // namespace

// The code is computed before escaping because the receiver unescapes first. It is escaped itself,
// as it can happen to equal a mark or escape byte.
common::Result<Bytes> MessageCheckEscapeMark(ByteSpan respBuf) {
  std::uint8_t code = XorCheckCodeGenerate(respBuf);
  Bytes out;
  // Worst case: every byte doubles, the code takes two bytes and the marks two more, so the buffer
  // never reallocates.
  out.reserve(respBuf.size() * 2 + 4);
  out.push_back(kFrameMark);
  for (std::uint8_t b : respBuf) AppendEscaped(b, out);
  AppendEscaped(code, out);
  out.push_back(kFrameMark);
  return out;
}

// Takes the phone and version from the received message, so the reply uses the terminal's own
// header layout.
FrameHead ReplyHead(const Message& received, std::uint16_t type, std::uint16_t serial) {
  FrameHead h;
  h.Type = type;
  h.MobileNumber = received.MobileNumber;
  h.SerialNumber = serial;
  h.VersionFlag = received.VersionFlag;
  h.ProtocolVersion = received.ProtocolVersion;
  return h;
}

namespace {

// The phone number as the header carries it: BCD, left-padded with zero bytes
// to `width`. False when it is empty, holds anything but digits or does not fit;
// the general header builder then says which.
bool PackPhone(std::string_view phone, std::size_t width, std::uint8_t* out) {
  // Two digits share a byte, rounded up: 12 digits fit a width of 6, 13 need 7 and are refused.
  // All checks come before the first write, so a refusal leaves `out` untouched.
  if (phone.empty() || (phone.size() + 1) / 2 > width) return false;
  for (char c : phone) {
    if (c < '0' || c > '9') return false;
  }
  std::memset(out, 0, width);
  std::uint8_t* p = out + width - (phone.size() + 1) / 2;
  std::size_t i = 0;
  // An odd digit goes alone into a low nibble, so the rest pair up. "12345" at width 6 becomes 00
  // 00 00 01 23 45.
  if (phone.size() % 2 == 1) *p++ = static_cast<std::uint8_t>(phone[i++] - '0');
  for (; i < phone.size(); i += 2)
    *p++ = static_cast<std::uint8_t>(((phone[i] - '0') << 4) | (phone[i + 1] - '0'));
  return true;
}

// Header and body through the general builder: the same bytes, slower, and the
// exact error for whatever the header cannot carry.
common::Result<Bytes> EncodeFrameGeneral(const FrameHead& head, ByteSpan body) {
  Message m;
  m.Type = head.Type;
  m.MobileNumber = head.MobileNumber;
  m.SerialNumber = head.SerialNumber;
  m.VersionFlag = head.VersionFlag;
  m.ProtocolVersion = head.ProtocolVersion;
  m.BodyLength = static_cast<std::uint32_t>(body.size());
  auto header = BuildHeader(m);
  if (!header) return header;
  Bytes content = std::move(*header);
  content.insert(content.end(), body.begin(), body.end());
  return MessageCheckEscapeMark(content);
}

}  // namespace

// Every reply and command goes through here, so the header is laid out in
// place and escaped straight into the one buffer returned.
common::Result<Bytes> EncodeFrame(const FrameHead& head, ByteSpan body) {
  const bool v2019 = head.VersionFlag == 1;
  const std::size_t width = v2019 ? 10 : 6;
  std::uint8_t header[kHeader2019];
  std::size_t n = 0;
  // The phone is packed straight into its final place, before the fields around it: offset 5 when
  // a version byte precedes it, else 4.
  if (body.size() > kMaxBodyLength || !PackPhone(head.MobileNumber, width, header + (v2019 ? 5 : 4))) {
    return EncodeFrameGeneral(head, body);
  }
  // Only the length and the version bit are set; this path sends no encryption type or sub-package
  // flag.
  const std::uint32_t prop = static_cast<std::uint32_t>(body.size()) | (v2019 ? 1u << 14 : 0u);
  header[n++] = static_cast<std::uint8_t>(head.Type >> 8);
  header[n++] = static_cast<std::uint8_t>(head.Type);
  header[n++] = static_cast<std::uint8_t>(prop >> 8);
  header[n++] = static_cast<std::uint8_t>(prop);
  if (v2019) header[n++] = head.ProtocolVersion;
  // Steps over the phone packed above.
  n += width;
  header[n++] = static_cast<std::uint8_t>(head.SerialNumber >> 8);
  header[n++] = static_cast<std::uint8_t>(head.SerialNumber);

  Bytes out;
  out.reserve((n + body.size()) * 2 + 4);
  // Folded over the raw header and body bytes in the same loops that escape them, so no unescaped
  // copy of the frame is needed.
  std::uint8_t code = 0;
  out.push_back(kFrameMark);
  for (std::size_t i = 0; i < n; ++i) {
    code ^= header[i];
    AppendEscaped(header[i], out);
  }
  for (std::uint8_t b : body) {
    code ^= b;
    AppendEscaped(b, out);
  }
  AppendEscaped(code, out);
  out.push_back(kFrameMark);
  return out;
}

// Takes content with its check code still attached, which is the one byte subtracted below. Five
// bytes are the least that hold ID, properties and code. A 2013 header declaring 5 body bytes must
// come to 12 + 5 + 1 = 18.
bool ContentMatchesDeclaredLength(ByteSpan unescaped) {
  if (unescaped.size() < 5) return false;
  const std::uint32_t prop = (static_cast<std::uint32_t>(unescaped[2]) << 8) | unescaped[3];
  std::size_t header = ((prop >> 14) & 1) != 0 ? kHeader2019 : kHeader2013;
  if ((prop & (1u << 13)) != 0) header += kPackageItems;
  return unescaped.size() - 1 == header + (prop & 0x3FF);
}

}  // namespace jt808
