#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
// Each member is one append: its key literal and value are laid out in a stack
// buffer first (single-character appends are not inlined by the library).
class Object final {
 public:
  explicit Object(std::string& out) : out_(out) {}

  template <Key K>
  Object& Int(std::int64_t v) {
    char buf[sizeof(K.text) + 24];
    char* p = PutKey<K>(buf);
    if (v == 0 || v == 1) {
      *p++ = static_cast<char>('0' + v);
    } else {
      p = std::to_chars(p, buf + sizeof(buf), v).ptr;
    }
    out_.append(buf, static_cast<std::size_t>(p - buf));
    return *this;
  }
  template <Key K>
  Object& Time(const ZonedTime& t) {
    char buf[sizeof(K.text) + kRfc3339MaxSize + 2];
    char* p = PutKey<K>(buf);
    *p++ = '"';
    p += FormatRfc3339To(p, t);
    *p++ = '"';
    out_.append(buf, static_cast<std::size_t>(p - buf));
    return *this;
  }
  template <Key K>
  Object& Double(double v) {
    common::AppendJsonDouble(Member<K>(), v);
    return *this;
  }
  template <Key K>
  Object& String(std::string_view v) {
    common::AppendJsonString(Member<K>(), v);
    return *this;
  }
  // Writes the key and hands out the string for the caller to write the value.
  template <Key K>
  std::string& Member() {
    char buf[sizeof(K.text)];
    out_.append(buf, static_cast<std::size_t>(PutKey<K>(buf) - buf));
    return out_;
  }
  void End() { out_.append(first_ ? "{}" : "}"); }

 private:
  // The key literal, with "{" instead of "," before the first member.
  template <Key K>
  char* PutKey(char* p) {
    std::memcpy(p, K.text, sizeof(K.text));
    if (first_) *p = '{';
    first_ = false;
    return p + sizeof(K.text);
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace jt808::json_out
