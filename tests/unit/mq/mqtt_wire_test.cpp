#include "mqtt_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mq::mqtt {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::span<const std::uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(MqttWire, EncodesPacketsByteForByte) {
  struct Case {
    const char* name;
    std::string (*encode)();
    Bytes want;
  };
  const Case cases[] = {
      {"CONNECT 3.1.1, no identifier, no login, keep-alive 60",
       [] {
         std::string out;
         EncodeConnect(out, {Version::k311, "", "", "", 60});
         return out;
       },
       {0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3c, 0x00, 0x00}},
      {"CONNECT 3.1 MQIsdp with identifier, user name and password",
       [] {
         std::string out;
         EncodeConnect(out, {Version::k31, "ab", "u", "p", 30});
         return out;
       },
       {0x10, 0x16, 0x00, 0x06, 'M', 'Q', 'I',  's',  'd', 'p',  0x03, 0xc2,
        0x00, 0x1e, 0x00, 0x02, 'a', 'b', 0x00, 0x01, 'u', 0x00, 0x01, 'p'}},
      {"CONNECT 5.0 with empty properties and a user name only",
       [] {
         std::string out;
         EncodeConnect(out, {Version::k5, "", "u", "", 60});
         return out;
       },
       {0x10, 0x10, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x82, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x00, 0x01,
        'u'}},
      {"CONNECT 5.0 announcing a maximum packet size of 16 MiB",
       [] {
         std::string out;
         EncodeConnect(out, {Version::k5, "", "", "", 60, 16u << 20});
         return out;
       },
       {0x10, 0x12, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x3c, 0x05, 0x27, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00}},
      {"CONNECT 3.1.1 has no properties to carry a maximum packet size",
       [] {
         std::string out;
         EncodeConnect(out, {Version::k311, "", "", "", 60, 16u << 20});
         return out;
       },
       {0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3c, 0x00, 0x00}},
      {"CONNECT 3.1.1 with a retained QoS 1 will between the identifier and the user name",
       [] {
         std::string out;
         EncodeConnect(out, {Version::k311, "", "u", "", 60, 0, "g/w", "hi", 1, true});
         return out;
       },
       {0x10, 0x18, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xae, 0x00, 0x3c, 0x00, 0x00,
        0x00, 0x03, 'g', '/', 'w', 0x00, 0x02, 'h', 'i', 0x00, 0x01, 'u'}},
      {"CONNECT 5.0 with a QoS 2 will, not retained, empty payload, empty will properties",
       [] {
         std::string out;
         EncodeConnect(out, {Version::k5, "", "", "", 60, 0, "w", "", 2, false});
         return out;
       },
       {0x10, 0x13, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x16, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x01, 'w', 0x00, 0x00}},
      {"CONNECT 5.0 with a maximum packet size and a will",
       [] {
         std::string out;
         EncodeConnect(out, {Version::k5, "c", "", "", 60, 1024, "w", "x", 0, true});
         return out;
       },
       {0x10, 0x1a, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x26, 0x00, 0x3c, 0x05, 0x27, 0x00, 0x00, 0x04, 0x00,
        0x00, 0x01, 'c', 0x00, 0x00, 0x01, 'w', 0x00, 0x01, 'x'}},
      {"PUBLISH QoS 0, segments joined with /",
       [] {
         std::string out;
         const std::vector<std::string> topic{"a", "b"};
         EncodePublish(out, Version::k311, topic, Span("hi"), 0, 7);  // the id is not sent with QoS 0
         return out;
       },
       {0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'}},
      {"PUBLISH QoS 1 with packet id",
       [] {
         std::string out;
         const std::vector<std::string> topic{"a"};
         EncodePublish(out, Version::k311, topic, Span("x"), 1, 10);
         return out;
       },
       {0x32, 0x06, 0x00, 0x01, 'a', 0x00, 0x0a, 'x'}},
      {"PUBLISH 5.0 QoS 2, empty payload, property length 0",
       [] {
         std::string out;
         const std::vector<std::string> topic{"t"};
         EncodePublish(out, Version::k5, topic, {}, 2, 1);
         return out;
       },
       {0x34, 0x06, 0x00, 0x01, 't', 0x00, 0x01, 0x00}},
      {"PUBLISH QoS 1 retained",
       [] {
         std::string out;
         const std::vector<std::string> topic{"a"};
         EncodePublish(out, Version::k311, topic, Span("x"), 1, 10, true);
         return out;
       },
       {0x33, 0x06, 0x00, 0x01, 'a', 0x00, 0x0a, 'x'}},
      {"PUBLISH 5.0 QoS 0 retained with an empty payload (clears the retained message)",
       [] {
         std::string out;
         const std::vector<std::string> topic{"t"};
         EncodePublish(out, Version::k5, topic, {}, 0, 0, true);
         return out;
       },
       {0x31, 0x04, 0x00, 0x01, 't', 0x00}},
      {"PUBACK",
       [] {
         std::string out;
         EncodeAck(out, PacketType::kPuback, 0x1234);
         return out;
       },
       {0x40, 0x02, 0x12, 0x34}},
      {"PUBREC",
       [] {
         std::string out;
         EncodeAck(out, PacketType::kPubrec, 1);
         return out;
       },
       {0x50, 0x02, 0x00, 0x01}},
      {"PUBREL carries flags 0010",
       [] {
         std::string out;
         EncodeAck(out, PacketType::kPubrel, 1);
         return out;
       },
       {0x62, 0x02, 0x00, 0x01}},
      {"PUBCOMP",
       [] {
         std::string out;
         EncodeAck(out, PacketType::kPubcomp, 1);
         return out;
       },
       {0x70, 0x02, 0x00, 0x01}},
      {"SUBSCRIBE 3.1.1",
       [] {
         std::string out;
         EncodeSubscribe(out, Version::k311, 1, "a/#", 0);
         return out;
       },
       {0x82, 0x08, 0x00, 0x01, 0x00, 0x03, 'a', '/', '#', 0x00}},
      {"SUBSCRIBE 5.0",
       [] {
         std::string out;
         EncodeSubscribe(out, Version::k5, 1, "a/#", 0);
         return out;
       },
       {0x82, 0x09, 0x00, 0x01, 0x00, 0x00, 0x03, 'a', '/', '#', 0x00}},
      {"UNSUBSCRIBE 3.1.1",
       [] {
         std::string out;
         EncodeUnsubscribe(out, Version::k311, 2, "a");
         return out;
       },
       {0xa2, 0x05, 0x00, 0x02, 0x00, 0x01, 'a'}},
      {"UNSUBSCRIBE 5.0",
       [] {
         std::string out;
         EncodeUnsubscribe(out, Version::k5, 2, "a");
         return out;
       },
       {0xa2, 0x06, 0x00, 0x02, 0x00, 0x00, 0x01, 'a'}},
      {"PINGREQ",
       [] {
         std::string out;
         EncodePingreq(out);
         return out;
       },
       {0xc0, 0x00}},
      {"DISCONNECT",
       [] {
         std::string out;
         EncodeDisconnect(out, Version::k311);
         return out;
       },
       {0xe0, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), Str(c.want));
  }
}

TEST(MqttWire, PublishRemainingLengthTakesMoreBytesPastEachLimit) {
  struct Case {
    const char* name;
    std::size_t payload;
    Bytes header;  // first byte, remaining length
  };
  const Case cases[] = {
      {"127 fits one byte", 124, {0x30, 0x7f}},
      {"128 takes two", 125, {0x30, 0x80, 0x01}},
      {"16,383 takes two", 16'380, {0x30, 0xff, 0x7f}},
      {"16,384 takes three", 16'381, {0x30, 0x80, 0x80, 0x01}},
  };
  const std::vector<std::string> topic{"t"};  // 3 bytes with its length
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const std::string payload(c.payload, 'p');
    ASSERT_TRUE(EncodePublish(out, Version::k311, topic, Span(payload), 0, 0));
    EXPECT_EQ(out.substr(0, c.header.size()), Str(c.header));
    EXPECT_EQ(out.size(), c.header.size() + 3 + c.payload);
    // The size checked against a broker's limit before encoding is the size encoded.
    for (const Version v : {Version::k311, Version::k5}) {
      for (const int qos : {0, 1}) {
        std::string encoded;
        ASSERT_TRUE(EncodePublish(encoded, v, topic, Span(payload), qos, 1));
        EXPECT_EQ(PublishSize(v, topic, c.payload, qos), encoded.size());
      }
    }
  }
}

TEST(MqttWire, PublishAppendsInPlaceWhenTheBufferHasRoom) {
  std::string out = "previous";
  out.reserve(4096);
  const char* data = out.data();
  const std::vector<std::string> topic{"data", "p1", "t1", "d1"};
  ASSERT_TRUE(EncodePublish(out, Version::k311, topic, Span(std::string(1000, 'x')), 0, 0));
  EXPECT_EQ(out.data(), data) << "the buffer was reallocated";
  EXPECT_EQ(out.substr(0, 8), "previous");
  EXPECT_EQ(out.substr(8 + 3, 2 + 13), std::string("\x00\x0d", 2) + "data/p1/t1/d1");
}

TEST(MqttWire, PublishRefusesATopicTooLongAndLeavesTheBuffer) {
  std::string out = "kept";
  const std::vector<std::string> topic{std::string(40'000, 'a'), std::string(30'000, 'b')};
  EXPECT_FALSE(EncodePublish(out, Version::k311, topic, Span("x"), 0, 0));
  EXPECT_EQ(out, "kept");
}

struct DecodeCase {
  const char* name;
  Version version;
  Bytes in;
  Packet want;
  std::string topic;
  std::string payload;
};

TEST(MqttWire, DecodesWhatABrokerSends) {
  using T = PacketType;
  const DecodeCase cases[] = {
      {"CONNACK accepted", Version::k311, {0x20, 0x02, 0x00, 0x00}, {.type = T::kConnack}, "", ""},
      {"CONNACK session present",
       Version::k311,
       {0x20, 0x02, 0x01, 0x00},
       {.type = T::kConnack, .session_present = true},
       "",
       ""},
      {"CONNACK bad user name or password",
       Version::k311,
       {0x20, 0x02, 0x00, 0x04},
       {.type = T::kConnack, .code = 4},
       "",
       ""},
      {"CONNACK 5.0 with receive maximum property",
       Version::k5,
       {0x20, 0x06, 0x00, 0x86, 0x03, 0x21, 0x00, 0x14},
       {.type = T::kConnack, .code = 0x86, .receive_maximum = 20},
       "",
       ""},
      {"CONNACK 5.0 with assigned identifier, user property and receive maximum",
       Version::k5,
       {0x20, 0x12, 0x00, 0x00, 0x0f, 0x12, 0x00, 0x02, 'i',  'd',
        0x26, 0x00, 0x01, 'k',  0x00, 0x01, 'v',  0x21, 0x00, 0x05},
       {.type = T::kConnack, .receive_maximum = 5},
       "",
       ""},
      {"CONNACK 5.0 with server keep alive and maximum packet size",
       Version::k5,
       {0x20, 0x0b, 0x00, 0x00, 0x08, 0x13, 0x00, 0x05, 0x27, 0x00, 0x00, 0x04, 0x00},
       {.type = T::kConnack, .server_keep_alive = 5, .maximum_packet_size = 1024},
       "",
       ""},
      {"PUBLISH QoS 1",
       Version::k311,
       {0x32, 0x06, 0x00, 0x01, 'a', 0x00, 0x0a, 'x'},
       {.type = T::kPublish, .packet_id = 10, .qos = 1},
       "a",
       "x"},
      {"PUBLISH QoS 2 retained duplicate",
       Version::k311,
       {0x3d, 0x05, 0x00, 0x01, 'a', 0x00, 0x02},
       {.type = T::kPublish, .packet_id = 2, .qos = 2, .retain = true, .dup = true},
       "a",
       ""},
      {"PUBLISH 5.0 with a property skipped",
       Version::k5,
       {0x30, 0x08, 0x00, 0x01, 't', 0x02, 0x01, 0x01, 'o', 'k'},
       {.type = T::kPublish},
       "t",
       "ok"},
      {"PUBACK", Version::k311, {0x40, 0x02, 0x00, 0x05}, {.type = T::kPuback, .packet_id = 5}, "", ""},
      {"PUBACK 5.0 with reason, no properties",
       Version::k5,
       {0x40, 0x03, 0x00, 0x05, 0x10},
       {.type = T::kPuback, .packet_id = 5, .code = 0x10},
       "",
       ""},
      {"PUBACK 5.0 refused with empty properties",
       Version::k5,
       {0x40, 0x04, 0x00, 0x05, 0x87, 0x00},
       {.type = T::kPuback, .packet_id = 5, .code = 0x87},
       "",
       ""},
      {"PUBREC", Version::k311, {0x50, 0x02, 0x00, 0x06}, {.type = T::kPubrec, .packet_id = 6}, "", ""},
      {"PUBREL", Version::k311, {0x62, 0x02, 0x00, 0x07}, {.type = T::kPubrel, .packet_id = 7}, "", ""},
      {"PUBCOMP", Version::k311, {0x70, 0x02, 0x00, 0x08}, {.type = T::kPubcomp, .packet_id = 8}, "", ""},
      {"SUBACK granted",
       Version::k311,
       {0x90, 0x03, 0x00, 0x01, 0x00},
       {.type = T::kSuback, .packet_id = 1},
       "",
       ""},
      {"SUBACK failure",
       Version::k311,
       {0x90, 0x03, 0x00, 0x01, 0x80},
       {.type = T::kSuback, .packet_id = 1, .code = 0x80},
       "",
       ""},
      {"SUBACK 5.0",
       Version::k5,
       {0x90, 0x04, 0x00, 0x01, 0x00, 0x00},
       {.type = T::kSuback, .packet_id = 1},
       "",
       ""},
      {"UNSUBACK", Version::k311, {0xb0, 0x02, 0x00, 0x02}, {.type = T::kUnsuback, .packet_id = 2}, "", ""},
      {"UNSUBACK 5.0",
       Version::k5,
       {0xb0, 0x04, 0x00, 0x02, 0x00, 0x11},
       {.type = T::kUnsuback, .packet_id = 2, .code = 0x11},
       "",
       ""},
      {"PINGRESP", Version::k311, {0xd0, 0x00}, {.type = T::kPingresp}, "", ""},
      {"DISCONNECT 5.0 from the broker",
       Version::k5,
       {0xe0, 0x01, 0x8e},
       {.type = T::kDisconnect, .code = 0x8e},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    std::size_t used = 0;
    std::string why;
    ASSERT_EQ(Decode(c.in, c.version, 1 << 20, p, used, &why), DecodeResult::kPacket) << why;
    EXPECT_EQ(used, c.in.size());
    EXPECT_EQ(p.type, c.want.type);
    EXPECT_EQ(p.packet_id, c.want.packet_id);
    EXPECT_EQ(p.code, c.want.code);
    EXPECT_EQ(p.receive_maximum, c.want.receive_maximum);
    EXPECT_EQ(p.server_keep_alive, c.want.server_keep_alive);
    EXPECT_EQ(p.maximum_packet_size, c.want.maximum_packet_size);
    EXPECT_EQ(p.session_present, c.want.session_present);
    EXPECT_EQ(p.qos, c.want.qos);
    EXPECT_EQ(p.retain, c.want.retain);
    EXPECT_EQ(p.dup, c.want.dup);
    EXPECT_EQ(p.topic, c.topic);
    EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), c.payload);

    // Every proper prefix is a packet still arriving, never a packet or an error.
    for (std::size_t n = 0; n < c.in.size(); ++n) {
      SCOPED_TRACE(n);
      Bytes prefix(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(Decode(prefix, c.version, 1 << 20, p, used), DecodeResult::kNeedMore);
    }
  }
}

TEST(MqttWire, DecodesOnePacketAtATimeFromAStream) {
  const Bytes in{0x40, 0x02, 0x00, 0x01, 0xd0, 0x00, 0x30};
  Packet p;
  std::size_t used = 0;
  ASSERT_EQ(Decode(in, Version::k311, 1 << 20, p, used), DecodeResult::kPacket);
  EXPECT_EQ(p.type, PacketType::kPuback);
  EXPECT_EQ(used, 4u);
  const auto rest = std::span(in).subspan(used);
  ASSERT_EQ(Decode(rest, Version::k311, 1 << 20, p, used), DecodeResult::kPacket);
  EXPECT_EQ(p.type, PacketType::kPingresp);
  EXPECT_EQ(Decode(rest.subspan(used), Version::k311, 1 << 20, p, used), DecodeResult::kNeedMore);
}

TEST(MqttWire, RefusesMalformedInput) {
  struct Case {
    const char* name;
    Version version;
    Bytes in;
  };
  const Case cases[] = {
      {"remaining length of five bytes", Version::k311, {0x30, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"packet over the size limit", Version::k311, {0x30, 0xff, 0xff, 0x7f}},
      {"PUBLISH with QoS 3", Version::k311, {0x36, 0x03, 0x00, 0x01, 'a'}},
      {"PUBLISH topic longer than the packet", Version::k311, {0x30, 0x02, 0x00, 0x05}},
      {"PUBLISH QoS 1 without packet id", Version::k311, {0x32, 0x03, 0x00, 0x01, 'a'}},
      {"PUBLISH QoS 1 with packet id 0", Version::k311, {0x32, 0x05, 0x00, 0x01, 'a', 0x00, 0x00}},
      {"PUBLISH 5.0 properties past the end", Version::k5, {0x30, 0x04, 0x00, 0x01, 't', 0x05}},
      {"PUBREL without its flags", Version::k311, {0x60, 0x02, 0x00, 0x01}},
      {"PUBACK with flags", Version::k311, {0x41, 0x02, 0x00, 0x01}},
      {"PUBACK too short", Version::k311, {0x40, 0x01, 0x00}},
      {"PUBACK 3.1.1 too long", Version::k311, {0x40, 0x03, 0x00, 0x01, 0x00}},
      {"CONNACK reserved flags", Version::k311, {0x20, 0x02, 0x02, 0x00}},
      {"CONNACK too short", Version::k311, {0x20, 0x01, 0x00}},
      {"CONNACK 5.0 properties past the end", Version::k5, {0x20, 0x04, 0x00, 0x00, 0x05, 0x00}},
      {"CONNACK 5.0 property length of five bytes",
       Version::k5,
       {0x20, 0x07, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x01}},
      {"CONNACK 5.0 unknown property", Version::k5, {0x20, 0x05, 0x00, 0x00, 0x02, 0x7f, 0x00}},
      {"CONNACK 5.0 receive maximum 0", Version::k5, {0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x00}},
      {"CONNACK 5.0 maximum packet size 0",
       Version::k5,
       {0x20, 0x08, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00, 0x00}},
      {"CONNACK 5.0 property cut short", Version::k5, {0x20, 0x05, 0x00, 0x00, 0x02, 0x21, 0x00}},
      {"SUBACK without return code", Version::k311, {0x90, 0x02, 0x00, 0x01}},
      {"reserved packet type 0", Version::k311, {0x00, 0x00}},
      {"CONNECT from the broker", Version::k311, {0x10, 0x00}},
      {"SUBSCRIBE from the broker", Version::k311, {0x82, 0x02, 0x00, 0x01}},
      {"PINGREQ from the broker", Version::k311, {0xc0, 0x00}},
      {"AUTH", Version::k5, {0xf0, 0x00}},
      {"DISCONNECT from a 3.1.1 broker", Version::k311, {0xe0, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p;
    std::size_t used = 0;
    std::string why;
    EXPECT_EQ(Decode(c.in, c.version, 1 << 20, p, used, &why), DecodeResult::kMalformed);
    EXPECT_FALSE(why.empty());
  }
}

TEST(MqttWire, NamesConnackRefusals) {
  EXPECT_EQ(ConnackReason(Version::k311, 4), "bad user name or password");
  EXPECT_EQ(ConnackReason(Version::k5, 0x86), "bad user name or password");
  EXPECT_EQ(ConnackReason(Version::k311, 5), "not authorized");
  EXPECT_EQ(ConnackReason(Version::k311, 9), "return code 9");
}

}  // namespace
}  // namespace mq::mqtt
