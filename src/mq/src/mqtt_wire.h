#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The MQTT packets the connector sends and receives, as bytes: encoders append
// to a caller-owned buffer, the decoder reads one packet from broker bytes.
namespace mq::mqtt {

// Protocol levels: 3 is MQTT 3.1 ("MQIsdp"), 4 is 3.1.1, 5 is 5.0.
enum class Version : std::uint8_t { k31 = 3, k311 = 4, k5 = 5 };

enum class PacketType : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest remaining length the encoding can carry (four length bytes).
constexpr std::size_t kMaxRemainingLength = 268'435'455;

struct ConnectOptions {
  Version version = Version::k311;
  std::string_view client_id;
  // An empty user name (or password) is not sent.
  std::string_view username;
  std::string_view password;
  std::uint16_t keep_alive = 60;  // seconds
  // 5.0: the largest packet the client takes from the broker (0: not said, no limit).
  std::uint32_t maximum_packet_size = 0;
  // The will: sent when `will_topic` is not empty (5.0: with no will properties).
  std::string_view will_topic{};
  std::string_view will_payload{};
  int will_qos = 0;
  bool will_retain = false;
};

// CONNECT with a clean session; at 5.0 with the Maximum Packet Size property when set.
void EncodeConnect(std::string& out, const ConnectOptions& o);

// PUBLISH, topic `segments` joined with "/", the retain flag as `retain`.
// `packet_id` is ignored with QoS 0. Appends nothing and returns false when
// the packet would exceed kMaxRemainingLength or the topic 65,535 bytes.
bool EncodePublish(std::string& out, Version v, std::span<const std::string> segments,
                   std::span<const std::uint8_t> payload, int qos, std::uint16_t packet_id,
                   bool retain = false);
// The size in bytes of the PUBLISH EncodePublish would append (0 when it
// would refuse it).
std::size_t PublishSize(Version v, std::span<const std::string> segments, std::size_t payload, int qos);

// PUBACK, PUBREC, PUBREL or PUBCOMP (success, no properties).
void EncodeAck(std::string& out, PacketType type, std::uint16_t packet_id);

// SUBSCRIBE for one filter; UNSUBSCRIBE for one filter.
void EncodeSubscribe(std::string& out, Version v, std::uint16_t packet_id, std::string_view filter, int qos);
void EncodeUnsubscribe(std::string& out, Version v, std::uint16_t packet_id, std::string_view filter);

void EncodePingreq(std::string& out);
// DISCONNECT, normal disconnection.
void EncodeDisconnect(std::string& out, Version v);

// One packet from the broker. Views point into the decoded bytes.
struct Packet {
  PacketType type{};
  std::uint16_t packet_id = 0;
  // CONNACK: the return code (3.1/3.1.1) or reason code (5.0); acks, SUBACK
  // (the first granted QoS or failure), UNSUBACK, DISCONNECT: the reason code
  // (0 when the packet carries none).
  std::uint8_t code = 0;
  bool session_present = false;
  // CONNACK 5.0: the broker's Receive Maximum, the QoS 1 and 2 publishes it
  // takes unacknowledged at once (0: not sent, no limit but 65,535).
  std::uint16_t receive_maximum = 0;
  int qos = 0;  // PUBLISH
  bool retain = false;
  bool dup = false;
  std::string_view topic{};
  std::span<const std::uint8_t> payload{};
  // CONNACK 5.0: the keep-alive the broker wants instead of the client's
  // (Server Keep Alive), and the largest packet it takes (Maximum Packet
  // Size, 0: not sent, no limit but the protocol's).
  std::optional<std::uint16_t> server_keep_alive{};
  std::uint32_t maximum_packet_size = 0;
};

enum class DecodeResult {
  kPacket,     // one packet decoded; `used` holds its size
  kNeedMore,   // the bytes end inside a packet
  kMalformed,  // not a packet a broker may send: the connection must end
};

// Decodes the packet at the front of `in`. A packet larger than `max_packet`
// bytes is malformed; `error` (when not null) names what was wrong.
DecodeResult Decode(std::span<const std::uint8_t> in, Version v, std::size_t max_packet, Packet& out,
                    std::size_t& used, std::string* error = nullptr);

// The text of a CONNACK refusal ("bad user name or password").
std::string ConnackReason(Version v, std::uint8_t code);

}  // namespace mq::mqtt
