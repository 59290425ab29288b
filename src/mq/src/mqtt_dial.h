#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

// Reaching the broker's address: what the connection dials before the MQTT handshake.
namespace mq::mqtt {

// The host to resolve: an IPv6 literal may come in brackets ("[::1]").
std::string_view BareHost(std::string_view host);

// Connects `socket` to the first of `endpoints` that answers, each address
// tried in turn with its own `per_address` deadline, so that one dropping
// packets does not use up the time of the next. Returns the last failure
// (asio::error::timed_out for an address that did not answer in time).
asio::awaitable<std::error_code> ConnectEach(asio::ip::tcp::socket& socket,
                                             std::span<const asio::ip::tcp::endpoint> endpoints,
                                             std::chrono::steady_clock::duration per_address);

}  // namespace mq::mqtt
