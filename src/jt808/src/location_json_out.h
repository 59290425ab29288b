#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "jt808/location_time.h"

namespace jt808::json_out {

// An object key as the literal text written before its value: `,"name":`.
// Keys are fixed ASCII names that need no escaping.
template <std::size_t N>
struct Key {
  char text[N + 3]{};
  consteval Key(const char (&name)[N]) {  // NOLINT(google-explicit-constructor)
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) text[2 + i] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
};

inline void AppendInt(std::string& out, std::int64_t v) {
  if (v == 0 || v == 1) {  // most members are single bits
    out.push_back(static_cast<char>('0' + v));
    return;
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

inline void AppendTime(std::string& out, const ZonedTime& t) {
  char buf[kRfc3339MaxSize + 2];
  buf[0] = '"';
  std::size_t n = FormatRfc3339To(buf + 1, t);
  buf[n + 1] = '"';
  out.append(buf, n + 2);
}

// Writes one JSON object member by member into a string, keys in call order.
class Object final {
 public:
  explicit Object(std::string& out) : out_(out) { out_.push_back('{'); }

  template <Key K>
  Object& Int(std::int64_t v) {
    WriteKey<K>();
    AppendInt(out_, v);
    return *this;
  }
  template <Key K>
  Object& Double(double v) {
    WriteKey<K>();
    common::AppendJsonDouble(out_, v);
    return *this;
  }
  template <Key K>
  Object& String(std::string_view v) {
    WriteKey<K>();
    common::AppendJsonString(out_, v);
    return *this;
  }
  template <Key K>
  Object& Time(const ZonedTime& t) {
    WriteKey<K>();
    AppendTime(out_, t);
    return *this;
  }
  // Writes the key and hands out the string for the caller to write the value.
  template <Key K>
  std::string& Member() {
    WriteKey<K>();
    return out_;
  }
  void End() { out_.push_back('}'); }

 private:
  template <Key K>
  void WriteKey() {
    std::size_t skip = first_ ? 1 : 0;
    out_.append(K.text + skip, sizeof(K.text) - skip);
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace jt808::json_out
