/*
 * Gives names to the 16-bit message IDs and the one-byte result codes used in JT/T 808 traffic.
 * The IDs have the same type as Message::Type, so a decoded frame can be compared with them
 * directly; that field's default of 0 matches none of them. Bit 15 tells the direction: clear for
 * terminal to platform, set for platform to terminal. The values are fixed by the wire protocol,
 * so changing one breaks communication with terminals.
 */
#pragma once

#include <cstdint>

namespace jt808 {

// Message identifiers.
inline constexpr std::uint16_t TERMINAL_COMMONUSERESP = 0x0001;  // terminal general response
inline constexpr std::uint16_t TERMINAL_HEARTBEAT = 0x0002;
inline constexpr std::uint16_t TERMINAL_LOGOUT = 0x0003;
inline constexpr std::uint16_t TERMINAL_REGISTER = 0x0100;
inline constexpr std::uint16_t TERMINAL_AUTH = 0x0102;
// Reply to 0x8104: the request ID with bit 15 cleared, 0x8104 & 0x7FFF = 0x0104.
inline constexpr std::uint16_t GET_TERMINALPARAMRESP = 0x0104;
inline constexpr std::uint16_t GET_TERMINALPROPRESP = 0x0107;
inline constexpr std::uint16_t TERMINAL_UPGRADERESULTNOTICE = 0x0108;
inline constexpr std::uint16_t UP_POSINFO = 0x0200;
inline constexpr std::uint16_t GET_POSINFORESP = 0x0201;
inline constexpr std::uint16_t POSDATABATCHUPLOAD = 0x0704;
inline constexpr std::uint16_t UP_MEDIADATA = 0x0801;
// Answers 0x8801, not 0x8805, although 0x8805 shares its low 15 bits.
inline constexpr std::uint16_t UP_CAMREASHOTRESP = 0x0805;
inline constexpr std::uint16_t GET_SAVEMEDIADATARESP = 0x0802;
inline constexpr std::uint16_t PLATFORM_COMMONUSERESP = 0x8001;  // platform general response
inline constexpr std::uint16_t PADSPLITPACKREQ = 0x8003;
inline constexpr std::uint16_t TERMINAL_REGISTERRESP = 0x8100;
inline constexpr std::uint16_t SET_TERMINALPARAM = 0x8103;
inline constexpr std::uint16_t GET_TERMINALPARAM = 0x8104;
inline constexpr std::uint16_t TERMINAL_CONTROL = 0x8105;
// Has no reply ID of its own; terminals answer it with 0x0104 as well.
inline constexpr std::uint16_t GET_SPECTERMINALPARAM = 0x8106;
inline constexpr std::uint16_t GET_TERMINALPROP = 0x8107;
inline constexpr std::uint16_t DOWN_TERMINALUPGRADE = 0x8108;
inline constexpr std::uint16_t GET_POSINFO = 0x8201;
inline constexpr std::uint16_t DOWN_TEMPPOSTRACK = 0x8202;
inline constexpr std::uint16_t MAN_CONFIRMWARN = 0x8203;
inline constexpr std::uint16_t DOWN_TEXTMESSAGE = 0x8300;
// From here to 0x8607 each even ID sets a kind of area or line and the next odd ID deletes it.
inline constexpr std::uint16_t SET_CIRCLEAREA = 0x8600;
inline constexpr std::uint16_t DEL_CIRCLEAREA = 0x8601;
inline constexpr std::uint16_t SET_RECTAREA = 0x8602;
inline constexpr std::uint16_t DEL_RECTAREA = 0x8603;
inline constexpr std::uint16_t SET_POLYAREA = 0x8604;
inline constexpr std::uint16_t DEL_POLYAREA = 0x8605;
inline constexpr std::uint16_t SET_LINE = 0x8606;
inline constexpr std::uint16_t DEL_LINE = 0x8607;
// Replies to 0x0801, so setting bit 15 of the upload's ID gives the wrong message here (0x8801
// requests a shot).
inline constexpr std::uint16_t DOWN_MEDIADATARESP = 0x8800;
inline constexpr std::uint16_t DOWN_CAMREASHOT = 0x8801;
inline constexpr std::uint16_t GET_SAVEMEDIADATA = 0x8802;
// Despite the UP prefix, bit 15 is set: the platform sends this one.
inline constexpr std::uint16_t UP_SAVEMEDIADATA = 0x8803;
inline constexpr std::uint16_t RECORD_BEGIN = 0x8804;
inline constexpr std::uint16_t UP_SINGLESAVEMEDIADATA = 0x8805;
inline constexpr std::uint16_t UPLOAD_INOUTSTATIONINFO = 0x0B02;
inline constexpr std::uint16_t UPLOAD_INOUTFIXPOINTINFO = 0x0B03;
inline constexpr std::uint16_t UPLOAD_ILLEGALINFO = 0x0B04;
inline constexpr std::uint16_t UPLOAD_ATTENDANCEINFO = 0x0B05;
inline constexpr std::uint16_t SERVICE_REQUEST = 0x0B09;
inline constexpr std::uint16_t WARNFILEUPLOAD = 0x9208;
inline constexpr std::uint16_t WARNFILEINFO = 0x1210;
inline constexpr std::uint16_t WARNFILEINFOUPLOAD = 0x1211;
inline constexpr std::uint16_t WARNFILEUPLOADFINISH = 0x1212;
// Pairs with 0x1212 by bit 15: 0x1212 | 0x8000 = 0x9212.
inline constexpr std::uint16_t WARNFILEUPLOADFINISHRESP = 0x9212;

// Results of the general responses (0x0001, 0x8001).
inline constexpr std::uint8_t MSG_SUCCESS = 0;
inline constexpr std::uint8_t MSG_FAIL = 1;
inline constexpr std::uint8_t MSG_BADREQUEST = 2;
inline constexpr std::uint8_t MSG_NOTSUPPORT = 3;

// Results of the registration reply (0x8100); 0 is success.
inline constexpr std::uint8_t AlreadyRegisteredVehicle = 1;
// These codes overlap the general results in value and type: 2 is also MSG_BADREQUEST, and the
// compiler will not catch a mix-up.
inline constexpr std::uint8_t NotFoundVehicle = 2;
inline constexpr std::uint8_t AlreadyRegisteredTerminal = 3;
inline constexpr std::uint8_t NotFoundTerminal = 4;

}  // namespace jt808
