#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/result.h"
#include "jt808/message.h"
#include "jt808/splitter.h"

// Frames a JT/T 808 terminal sends, built with the project's codec, and the
// decoding of what the platform answers. Used by the simulator and by tests.
namespace jt808_sim {

// Header edition of a terminal.
enum class Edition { k2013, k2019 };

// Who a simulated terminal is.
struct Identity {
  std::string phone;  // decimal digits, as the platform keys it
  std::string plate;  // UTF-8
  std::string terminalId = "SIM0001";
  std::string manufacturer = "SIM01";
  std::string model = "JT808SIM";
  std::uint8_t plateColor = 1;
  Edition edition = Edition::k2013;
};

// One position to report.
struct Position {
  std::uint32_t alarm = 0;
  std::uint32_t status = 0x00000003;  // ACC on, fixed
  double latitude = 22.543096;
  double longitude = 114.057865;
  std::int16_t altitude = 12;
  double speedKmh = 60.0;
  std::uint16_t direction = 90;
  std::time_t time = 0;  // 0: now; written in the host's local zone
  double mileageKm = 1234.5;
  double fuelLitres = 45.6;
  bool activeSafety = false;  // append 0x64-0x67 items
};

// The finished frame (header, body, check code, escaping, marks).
common::Result<common::Bytes> EncodeFrame(const Identity& id, std::uint16_t type, std::uint16_t serial,
                                          std::span<const std::uint8_t> body);

// 0x0100 body in the layout of the identity's edition (2013: long layout).
common::Bytes RegisterBody(const Identity& id);
// 0x0102 body (2013: the code; 2019: code length, code, IMEI, software version).
common::Bytes AuthBody(const Identity& id, const std::string& code);
// 0x0200 body: the location block and its items.
common::Bytes LocationBody(const Position& p);
// 0x0201 body: reply serial number then the location block.
common::Bytes LocationReplyBody(std::uint16_t replySerial, const Position& p);
// 0x0704 body: count, type, then each position with its length.
common::Bytes BatchLocationBody(const std::vector<Position>& positions, std::uint8_t type = 1);
// 0x0001 body.
common::Bytes GeneralResponseBody(std::uint16_t serial, std::uint16_t type, std::uint8_t result);

// What the platform sent, decoded.
struct Reply {
  jt808::Message msg;
  // 0x8001 and 0x8100: the serial and (0x8001) message ID answered and the result.
  std::uint16_t answeredSerial = 0;
  std::uint16_t answeredType = 0;
  std::uint8_t result = 0;
  std::string authCode;  // 0x8100 with result 0
};
// Decodes one whole frame (marks included).
common::Result<Reply> DecodeReply(std::span<const std::uint8_t> frame);

// A readable one-line description of a frame, for printing.
std::string Describe(const jt808::Message& msg);

}  // namespace jt808_sim
