#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/encoding.h"

namespace common {

// Appends `s` as a JSON string: quotes, "\u003c" "\u003e" "\u0026" for < > &,
// "\u2028" "\u2029", control characters escaped, invalid UTF-8 as U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a float64 in the shortest form that reads back exactly: plain
// decimal for magnitudes in [1e-6, 1e21), exponent form outside ("1e+21",
// "1e-7"). NaN and infinities, which JSON cannot carry, are written as null.
void AppendJsonDouble(std::string& out, double v);
// The same for a float32, shortest for float32 precision (0.1f gives 0.1).
void AppendJsonFloat(std::string& out, float v);
// Text of AppendJsonDouble / AppendJsonFloat.
std::string FormatJsonDouble(double v);
std::string FormatJsonFloat(float v);

// A streaming JSON document writer. Keys are written in the order the caller
// gives them (callers sort map keys themselves); commas are placed for the caller.
class JsonWriter {
 public:
  JsonWriter() { out_.reserve(256); }
  explicit JsonWriter(std::string buffer) : out_(std::move(buffer)) { out_.clear(); }

  JsonWriter& BeginObject() { Prefix(); out_.push_back('{'); Push(); return *this; }
  JsonWriter& EndObject() { Pop(); out_.push_back('}'); return *this; }
  JsonWriter& BeginArray() { Prefix(); out_.push_back('['); Push(); return *this; }
  JsonWriter& EndArray() { Pop(); out_.push_back(']'); return *this; }

  // Writes an object key; the next value call writes its value.
  JsonWriter& Key(std::string_view k) {
    Prefix();
    AppendJsonString(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
  }

  JsonWriter& String(std::string_view s) { Prefix(); AppendJsonString(out_, s); return *this; }
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Double(double v) { Prefix(); AppendJsonDouble(out_, v); return *this; }
  JsonWriter& Float(float v) { Prefix(); AppendJsonFloat(out_, v); return *this; }
  JsonWriter& Bool(bool v) { Prefix(); out_.append(v ? "true" : "false"); return *this; }
  JsonWriter& Null() { Prefix(); out_.append("null"); return *this; }
  // A byte string, written as a base64 JSON string.
  JsonWriter& Bytes(ByteView data);
  // A dynamic value, written with this writer's rules (object keys sorted,
  // numbers in shortest form, binary values as base64).
  JsonWriter& Json(const nlohmann::json& value);
  // A value that is already JSON text.
  JsonWriter& Raw(std::string_view json) { Prefix(); out_.append(json); return *this; }

  const std::string& str() const noexcept { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Prefix() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ > 0 && depth_ <= 64) {
      std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
      if (nonempty_ & bit) out_.push_back(',');
      nonempty_ |= bit;
    }
  }
  void Push() {
    ++depth_;
    if (depth_ <= 64) nonempty_ &= ~(std::uint64_t{1} << (depth_ - 1));
  }
  void Pop() { --depth_; }

  std::string out_;
  std::uint64_t nonempty_ = 0;  // one bit per open level: a value was written there
  int depth_ = 0;
  bool after_key_ = false;
};

}  // namespace common
