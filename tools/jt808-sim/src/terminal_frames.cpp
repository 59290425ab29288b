/*
 * Builds the byte strings a simulated terminal sends and takes apart the replies it gets. The body
 * builders append big-endian fields to a byte vector and return it; EncodeFrame then puts a header
 * before such a body and turns the whole into a frame. DecodeReply goes the other way and picks
 * out which message was answered, the result and the authentication code. The identity's edition
 * selects field widths and layouts, so the header and the body of one message must be built from
 * the same Identity.
 */
#include "jt808_sim/terminal_frames.h"

#include <fmt/format.h>

#include <cmath>

#include "common/platform.h"
#include "jt808/frame.h"
#include "jt808/gbk.h"
#include "jt808/message_ids.h"
#include "wire.h"

namespace jt808_sim {
namespace {

// Packs two decimal digits into one byte, so 59 becomes 0x59. Only 0 to 99 fits.
std::uint8_t Bcd(int v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }
void PutBcdTime(common::Bytes& b, std::time_t t) {
  const std::tm tm = common::ToLocalTime(t).tm;
  // tm_year counts from 1900, so 2024 is 124 and is written as 0x24.
  PutU8(b, Bcd(tm.tm_year % 100));
  PutU8(b, Bcd(tm.tm_mon + 1));
  PutU8(b, Bcd(tm.tm_mday));
  PutU8(b, Bcd(tm.tm_hour));
  PutU8(b, Bcd(tm.tm_min));
  PutU8(b, Bcd(tm.tm_sec));
}
// Rounds instead of truncating, as a product such as 39.906123 * 1e6 may land just below 39906123.
std::uint32_t Micro(double degrees) { return static_cast<std::uint32_t>(std::llround(degrees * 1e6)); }

// The shared head of the active-safety items: speed, altitude, latitude,
// longitude, time, vehicle status.
void PutAlarmPosition(common::Bytes& b, const Position& p, std::time_t t) {
  PutU8(b,
        static_cast<std::uint8_t>(std::lround(p.speedKmh * 10) > 255 ? 255 : std::lround(p.speedKmh * 10)));
  // The field is unsigned, so a height below zero is written as 0.
  PutU16(b, static_cast<std::uint16_t>(p.altitude < 0 ? 0 : p.altitude));
  PutU32(b, Micro(p.latitude));
  PutU32(b, Micro(p.longitude));
  PutBcdTime(b, t);
  PutU16(b, 0x0401);  // ACC on, fixed
}
// Writes 16 bytes: 7 of terminal id, 6 of time, then three single bytes. Alarms of one report
// share id and time, so seq is what tells them apart.
void PutAlarmId(common::Bytes& b, std::time_t t, std::uint8_t seq) {
  PutFixed(b, "SIM0001", 7);
  PutBcdTime(b, t);
  PutU8(b, seq);
  PutU8(b, 0);  // attachments
  PutU8(b, 0);  // reserved
}

// The length is a single byte, so a value may hold at most 255 bytes; the longest one built here
// has 50.
void PutItem(common::Bytes& b, std::uint8_t id, const common::Bytes& value) {
  PutU8(b, id);
  PutU8(b, static_cast<std::uint8_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
}

}  // namespace

common::Result<common::Bytes> EncodeFrame(const Identity& id, std::uint16_t type, std::uint16_t serial,
                                          std::span<const std::uint8_t> body) {
  jt808::Message head;
  head.Type = type;
  head.MobileNumber = id.phone;
  head.SerialNumber = serial;
  // Length of the body before escaping.
  head.BodyLength = static_cast<std::uint32_t>(body.size());
  if (id.edition == Edition::k2019) {
    head.VersionFlag = 1;
    head.ProtocolVersion = 1;
  }
  auto header = jt808::MessageHeadGenerateBeforeAuth(head);
  if (!header) return common::Fail(header.error());
  common::Bytes buf = std::move(*header);
  // The body has to be in the buffer before the next call, which works on header and body
  // together.
  buf.insert(buf.end(), body.begin(), body.end());
  return jt808::MessageCheckEscapeMark(buf);
}

// The plate carries no length and runs to the end of the body, so it must stay last. The fields
// before it take 76 bytes for 2019 and 37 otherwise.
common::Bytes RegisterBody(const Identity& id) {
  common::Bytes b;
  PutU16(b, 44);   // province
  PutU16(b, 300);  // city
  if (id.edition == Edition::k2019) {
    PutFixed(b, id.manufacturer, 11);
    PutFixed(b, id.model, 30);
    PutFixed(b, id.terminalId, 30);
  } else {
    PutFixed(b, id.manufacturer, 5);
    PutFixed(b, id.model, 20);
    PutFixed(b, id.terminalId, 7);
  }
  PutU8(b, id.plateColor);
  jt808::AppendUtf8AsGbk(id.plate, b);
  return b;
}

common::Bytes AuthBody(const Identity& id, const std::string& code) {
  common::Bytes b;
  if (id.edition == Edition::k2019) {
    // More fields follow the code in this edition, so its length goes first; in the other branch
    // the code is the whole body.
    PutU8(b, static_cast<std::uint8_t>(code.size()));
    b.insert(b.end(), code.begin(), code.end());
    PutFixed(b, "860000000000001", 15);
    PutFixed(b, "sim-1.0", 20);
  } else {
    b.insert(b.end(), code.begin(), code.end());
  }
  return b;
}

// Writes a fixed part of 28 bytes, then items of id, length and value. The four basic items bring
// it to 44 bytes, and the active-safety items add 193 more.
common::Bytes LocationBody(const Position& p) {
  // Time 0 means now. It is read once, so the report and its alarm items carry the same time.
  const std::time_t t = p.time != 0 ? p.time : std::time(nullptr);
  common::Bytes b;
  PutU32(b, p.alarm);
  PutU32(b, p.status);
  PutU32(b, Micro(p.latitude));
  PutU32(b, Micro(p.longitude));
  PutU16(b, static_cast<std::uint16_t>(p.altitude));
  PutU16(b, static_cast<std::uint16_t>(std::lround(p.speedKmh * 10)));
  PutU16(b, p.direction);
  PutBcdTime(b, t);
  common::Bytes v;
  PutU32(v, static_cast<std::uint32_t>(std::lround(p.mileageKm * 10)));
  PutItem(b, 0x01, v);
  // The buffer is reused, so without clearing it the mileage bytes would lead the fuel item.
  v.clear();
  PutU16(v, static_cast<std::uint16_t>(std::lround(p.fuelLitres * 10)));
  PutItem(b, 0x02, v);
  PutItem(b, 0x30, {25});  // signal strength
  PutItem(b, 0x31, {12});  // satellites
  if (p.activeSafety) {
    v.clear();  // 0x64 driving assistance: 47 bytes
    PutU32(v, 1);
    PutU8(v, 0);
    PutU8(v, 1);   // forward collision
    PutU8(v, 1);   // level
    PutU8(v, 40);  // front vehicle speed
    PutU8(v, 15);  // front distance
    PutU8(v, 0);
    PutU8(v, 0);
    PutU8(v, 0);
    PutAlarmPosition(v, p, t);
    PutAlarmId(v, t, 1);
    PutItem(b, 0x64, v);
    v.clear();  // 0x65 driver state: 47 bytes
    PutU32(v, 2);
    PutU8(v, 0);
    PutU8(v, 1);  // fatigue
    PutU8(v, 2);
    PutU8(v, 5);  // fatigue degree
    PutU32(v, 0);
    PutAlarmPosition(v, p, t);
    PutAlarmId(v, t, 2);
    PutItem(b, 0x65, v);
    v.clear();  // 0x66 tyre pressure: 41 + 9 bytes
    PutU32(v, 3);
    PutU8(v, 0);
    PutAlarmPosition(v, p, t);
    PutAlarmId(v, t, 3);
    // One entry follows, the 9 bytes that end this item.
    PutU8(v, 1);
    PutU8(v, 0);        // tyre position
    PutU16(v, 0x0002);  // pressure high
    PutU16(v, 900);
    PutU16(v, 60);
    PutU16(v, 80);
    PutItem(b, 0x66, v);
    v.clear();  // 0x67 blind area: 41 bytes
    PutU32(v, 4);
    PutU8(v, 0);
    PutU8(v, 1);
    PutAlarmPosition(v, p, t);
    PutAlarmId(v, t, 4);
    PutItem(b, 0x67, v);
  }
  return b;
}

common::Bytes LocationReplyBody(std::uint16_t replySerial, const Position& p) {
  common::Bytes b;
  // The serial of the query being answered leads, so that the asker can match the reply.
  PutU16(b, replySerial);
  auto loc = LocationBody(p);
  b.insert(b.end(), loc.begin(), loc.end());
  return b;
}

common::Bytes BatchLocationBody(const std::vector<Position>& positions, std::uint8_t type) {
  common::Bytes b;
  PutU16(b, static_cast<std::uint16_t>(positions.size()));
  PutU8(b, type);
  for (const auto& p : positions) {
    auto loc = LocationBody(p);
    // Each report needs its own length because its size depends on activeSafety.
    PutU16(b, static_cast<std::uint16_t>(loc.size()));
    b.insert(b.end(), loc.begin(), loc.end());
  }
  return b;
}

common::Bytes GeneralResponseBody(std::uint16_t serial, std::uint16_t type, std::uint8_t result) {
  common::Bytes b;
  PutU16(b, serial);
  PutU16(b, type);
  PutU8(b, result);
  return b;
}

common::Result<Reply> DecodeReply(std::span<const std::uint8_t> frame) {
  // Without this check the size minus 2 below would wrap around for shorter input.
  if (frame.size() < 2) return common::Fail("frame too short");
  auto content = jt808::MessageUnEscape(frame.subspan(1, frame.size() - 2));
  auto msg = jt808::DecodeFrameContent(content);
  if (!msg) return common::Fail(msg.error());
  Reply r;
  r.msg = std::move(*msg);
  // Refers to the message inside r, as the decoded one has just been moved from.
  const auto& body = r.msg.MessageBody;
  // A reply of another type, or one too short, still succeeds, with the answer fields left at
  // their defaults.
  if (r.msg.Type == jt808::PLATFORM_COMMONUSERESP && body.size() >= 5) {
    r.answeredSerial = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
    r.answeredType = static_cast<std::uint16_t>((body[2] << 8) | body[3]);
    r.result = body[4];
  } else if (r.msg.Type == jt808::TERMINAL_REGISTERRESP && body.size() >= 3) {
    r.answeredSerial = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
    // This response holds serial, result and code but no message type, so the type is filled in
    // here. A body of exactly 3 bytes gives an empty code.
    r.answeredType = jt808::TERMINAL_REGISTER;
    r.result = body[2];
    r.authCode.assign(body.begin() + 3, body.end());
  }
  return r;
}

std::string Describe(const jt808::Message& msg) {
  return fmt::format("id=0x{:04x} phone={} serial={} version={} body={}", msg.Type, msg.MobileNumber,
                     msg.SerialNumber, msg.VersionFlag == 1 ? "2019" : "2013", msg.MessageBodyHex);
}

}  // namespace jt808_sim
