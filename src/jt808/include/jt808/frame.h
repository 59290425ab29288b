#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/encoding.h"
#include "common/result.h"
#include "jt808/message.h"

namespace jt808 {

// The frame mark that starts and ends every frame.
inline constexpr std::uint8_t kFrameMark = 0x7E;
// The escape byte: 0x7D 0x02 stands for 0x7E, 0x7D 0x01 for 0x7D.
inline constexpr std::uint8_t kEscapeByte = 0x7D;
// Largest body a header can declare.
inline constexpr std::uint32_t kMaxBodyLength = 1023;

// Undoes the escaping of the bytes between the marks. Never fails: a 0x7D not
// followed by 0x01 or 0x02 is kept as it is.
common::Bytes MessageUnEscape(std::span<const std::uint8_t> msg);
// The same into `out` (cleared first), reusing its storage.
void MessageUnEscapeInto(std::span<const std::uint8_t> msg, common::Bytes& out);
// Escapes 0x7E and 0x7D.
common::Bytes MessageEscape(std::span<const std::uint8_t> msg);
// XOR of every byte.
std::uint8_t XorCheckCodeGenerate(std::span<const std::uint8_t> msg);
// One 0x7E before and one after `msg`.
common::Result<common::Bytes> AddMarkBit(std::span<const std::uint8_t> msg);
// `bytes` unchanged when it has at least `length` bytes, else left-padded with `padByte` to `length`.
common::Bytes BCDLeftPad(std::span<const std::uint8_t> bytes, std::size_t length, std::uint8_t padByte);

// Bit 14 of the property word of unescaped header+body: 0 for the 2013 header, 1 for the 2019 header.
common::Result<std::uint8_t> GetMsgVersion(std::span<const std::uint8_t> msg);
// The message ID ("UInt16BE" at offset 0).
common::Result<std::uint16_t> GetMsgID(std::span<const std::uint8_t> msg);
// The serial number: "UInt16BE" over the bytes from `index` up to `nextFlag`.
common::Result<std::uint16_t> GetMsgFlowID(std::span<const std::uint8_t> msg, std::size_t index,
                                           std::size_t nextFlag);

// Package total and number of a sub-packaged message, and the offset of its body.
struct PackageItem {
  std::uint16_t Total = 0;
  std::uint16_t Number = 0;
  std::size_t Next = 0;  // offset of the body
};
// Reads the package total and number at `index` when `subPackage` is set; otherwise 0, 0 and `index`.
common::Result<PackageItem> GetMsgPackageItem(std::span<const std::uint8_t> msg, std::size_t index,
                                              bool subPackage);

// Decodes unescaped header+body (check code removed) with the header form
// `version` (0: 2013, 1: 2019). A frame shorter than its header fails; a body
// length that differs from the declared one prints a diagnostic line and the
// actual body is kept.
common::Result<Message> DecodeMessage(std::span<const std::uint8_t> msg, std::uint8_t version);

// Splits off the check code of an unescaped frame content and decodes the rest:
// GetMsgVersion then DecodeMessage. Content of fewer than 2 bytes fails.
common::Result<Message> DecodeFrameContent(std::span<const std::uint8_t> unescaped);

// The header of a reply to a terminal that has not authenticated (registration reply).
common::Result<common::Bytes> MessageHeadGenerateBeforeAuth(const Message& msg);
// Header+body to a finished frame: appends the check code, escapes, adds the marks.
common::Result<common::Bytes> MessageCheckEscapeMark(std::span<const std::uint8_t> respBuf);

// What the header of a frame to a terminal carries. The platform never splits
// its frames into packages and never encrypts them.
struct FrameHead {
  std::uint16_t Type = 0;            // message ID
  std::string MobileNumber;          // the terminal's phone number (decimal digits)
  std::uint16_t SerialNumber = 0;    // the platform's serial number for this frame
  std::uint8_t VersionFlag = 0;      // 1: 2019 header, 0: 2013 header
  std::uint8_t ProtocolVersion = 0;  // 2019 header only
};

// The head of a frame answering `received`: same phone number and header edition.
FrameHead ReplyHead(const Message& received, std::uint16_t type, std::uint16_t serial);

// A whole frame to a terminal: header, body, check code, escaping and marks.
// Fails when the body is longer than a header can declare or the phone number
// does not fit the header.
common::Result<common::Bytes> EncodeFrame(const FrameHead& head, std::span<const std::uint8_t> body);

// Whether unescaped frame content (check code included) holds exactly the
// header and the body length its property word declares.
bool ContentMatchesDeclaredLength(std::span<const std::uint8_t> unescaped);

}  // namespace jt808
