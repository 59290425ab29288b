/*
 * Talks to RabbitMQ over one blocking rabbitmq-c connection, to see what reaches an exchange or to
 * feed messages into one. The constructor sets up a private queue and consumes it on channel 1,
 * Next reads one delivery per call, and Publish uses channel 2. The library does not lock a
 * connection, so calls on one object must not overlap between threads.
 */
#include "rabbit_consumer.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <stdexcept>

namespace test_support {

namespace {

amqp_connection_state_t State(void* p) { return static_cast<amqp_connection_state_t>(p); }

void Check(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(std::string("amqp: ") + what);
}

// amqp_bytes_t carries a length and no terminating zero, so the length is passed on.
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

}  // namespace

RabbitConsumer::RabbitConsumer(std::uint16_t port, const std::string& exchange,
                               const std::string& binding_key) {
  amqp_connection_state_t conn = amqp_new_connection();
  conn_ = conn;
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) throw std::runtime_error("amqp: socket");
  // The zeros mean no channel limit and no heartbeat; without heartbeats, a long pause between
  // calls does not end the connection.
  Check(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
  amqp_channel_open(conn, 1);
  Check(amqp_get_rpc_reply(conn), "channel");
  // Redeclaring an existing exchange succeeds only if type and flags match, so other users must
  // declare it as a durable topic exchange too.
  amqp_exchange_declare(conn, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0,
                        0, amqp_empty_table);
  Check(amqp_get_rpc_reply(conn), "exchange.declare");
  // The empty name makes the server choose a unique one; being exclusive, the queue goes away with
  // the connection.
  amqp_queue_declare_ok_t* q = amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  Check(amqp_get_rpc_reply(conn), "queue.declare");
  // The name in the reply belongs to the connection's own memory, so it is copied for the calls
  // below.
  const amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
  amqp_queue_bind(conn, 1, queue, amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(binding_key.c_str()), amqp_empty_table);
  Check(amqp_get_rpc_reply(conn), "queue.bind");
  // Consumes in no-ack mode, which is why Next sends no acknowledgements.
  amqp_basic_consume(conn, 1, queue, amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
  amqp_bytes_free(queue);
  Check(amqp_get_rpc_reply(conn), "basic.consume");
}

RabbitConsumer::~RabbitConsumer() {
  amqp_connection_close(State(conn_), AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(State(conn_));
}

std::optional<RabbitDelivery> RabbitConsumer::Next(std::chrono::milliseconds timeout) {
  amqp_maybe_release_buffers(State(conn_));
  amqp_envelope_t env;
  timeval tv{};
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_usec = static_cast<long>(timeout.count() % 1000) * 1000;
  const amqp_rpc_reply_t r = amqp_consume_message(State(conn_), &env, &tv, 0);
  // A timeout and a broken connection both end up as nullopt.
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
  RabbitDelivery d;
  d.exchange = Text(env.exchange);
  d.routing_key = Text(env.routing_key);
  d.body = Text(env.message.body);
  // A property holds a value only if its flag is set; otherwise the default in RabbitDelivery
  // stays.
  if (env.message.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
    d.content_type = Text(env.message.properties.content_type);
  }
  if (env.message.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) {
    d.delivery_mode = env.message.properties.delivery_mode;
  }
  amqp_destroy_envelope(&env);
  return d;
}

void RabbitConsumer::Publish(const std::string& exchange, const std::string& routing_key,
                             const std::string& body) {
  // Channel 2 keeps publishes apart from the consuming channel.
  if (!publish_channel_open_) {
    amqp_channel_open(State(conn_), 2);
    Check(amqp_get_rpc_reply(State(conn_)), "channel 2");
    publish_channel_open_ = true;
  }
  // Success means the message was sent, not that it reached a queue: it is not mandatory, so the
  // broker silently drops it if nothing is bound.
  if (amqp_basic_publish(State(conn_), 2, amqp_cstring_bytes(exchange.c_str()),
                         amqp_cstring_bytes(routing_key.c_str()), 0, 0, nullptr,
                         amqp_bytes_t{body.size(), const_cast<char*>(body.data())}) != AMQP_STATUS_OK) {
    throw std::runtime_error("amqp: publish");
  }
}

}  // namespace test_support
