#pragma once

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"

// What the parts of the MQTT connection share: its limits and its errors.
namespace mq::mqtt {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

inline constexpr auto kCloseWait = std::chrono::milliseconds(250);
inline constexpr auto kMinRetry = std::chrono::seconds(1);
inline constexpr auto kMaxRetry = std::chrono::seconds(600);
inline constexpr auto kPingWait = std::chrono::seconds(10);
// What may wait for the socket or for the broker's acknowledgement; past
// either bound a publish fails at once rather than queueing without end.
inline constexpr std::size_t kMaxWaiting = 10'000;
inline constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;
// The largest packet taken from the broker (the connector only publishes;
// subscriptions carry small messages); announced in a 5.0 CONNECT.
inline constexpr std::size_t kMaxIncomingPacket = std::size_t{16} << 20;
// QoS 2 publishes sent and not yet completed, at protocol levels that cannot
// say how many the broker takes: brokers drop QoS 2 publishes past their
// quota (mosquitto's default is 20) even though they acknowledge them.
inline constexpr std::uint16_t kQos2Window = 10;
// How many publishes a gathering window aims to hold: it lasts as long as
// that many take to come, at most the configured window.
inline constexpr int kGatherBatch = 25;
// Output buffers grown beyond this by a burst are given back once empty.
inline constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

inline common::Error MqttError(std::string_view what) {
  return common::Error(fmt::format("MQTT error: {}", what));
}

}  // namespace mq::mqtt
