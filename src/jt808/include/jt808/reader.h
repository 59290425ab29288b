#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"
#include "jt808/field_type.h"

namespace jt808 {

// The C++ type a field type name reads into.
template <FieldType T>
struct FieldValue;
template <>
struct FieldValue<FieldType::kUInt8> {
  using type = std::uint8_t;
};
template <>
struct FieldValue<FieldType::kInt8> {
  using type = std::int8_t;
};
template <>
struct FieldValue<FieldType::kBoolean> {
  using type = bool;
};
template <>
struct FieldValue<FieldType::kUInt16BE> {
  using type = std::uint16_t;
};
template <>
struct FieldValue<FieldType::kUInt16LE> {
  using type = std::uint16_t;
};
template <>
struct FieldValue<FieldType::kInt16BE> {
  using type = std::int16_t;
};
template <>
struct FieldValue<FieldType::kInt16LE> {
  using type = std::int16_t;
};
template <>
struct FieldValue<FieldType::kUInt32BE> {
  using type = std::uint32_t;
};
template <>
struct FieldValue<FieldType::kUInt32LE> {
  using type = std::uint32_t;
};
template <>
struct FieldValue<FieldType::kInt32BE> {
  using type = std::int32_t;
};
template <>
struct FieldValue<FieldType::kInt32LE> {
  using type = std::int32_t;
};
template <>
struct FieldValue<FieldType::kUInt64BE> {
  using type = std::uint64_t;
};
template <>
struct FieldValue<FieldType::kFloatBE> {
  using type = float;
};
template <>
struct FieldValue<FieldType::kFloatLE> {
  using type = float;
};
template <>
struct FieldValue<FieldType::kFloatBESwapped> {
  using type = float;
};
template <>
struct FieldValue<FieldType::kFloatLESwapped> {
  using type = float;
};
template <>
struct FieldValue<FieldType::kDoubleBE> {
  using type = double;
};
template <>
struct FieldValue<FieldType::kDoubleLE> {
  using type = double;
};
template <>
struct FieldValue<FieldType::kString> {
  using type = std::string;
};
template <>
struct FieldValue<FieldType::kGBK> {
  using type = std::string;
};
template <>
struct FieldValue<FieldType::kGBKZero> {
  using type = std::string;
};
template <>
struct FieldValue<FieldType::kHEX> {
  using type = std::string;
};
template <>
struct FieldValue<FieldType::kBCD> {
  using type = std::int64_t;
};
template <>
struct FieldValue<FieldType::kBCDString> {
  using type = std::string;
};
template <>
struct FieldValue<FieldType::kASC> {
  using type = std::string;
};
template <FieldType T>
using FieldValueT = typename FieldValue<T>::type;

// A read buffer: bytes with a read position. Fixed-width reads advance the
// position and fail with "EOF" (nothing left) or "unexpected EOF" (too few
// bytes; the bytes found are consumed). Whole-buffer reads ("String", "GBK",
// "HEX", "BCD", ...) take every unread byte and leave the position unchanged.
class Reader final {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  // Bytes not yet read.
  std::span<const std::uint8_t> Unread() const { return data_.subspan(pos_); }
  std::size_t Remaining() const { return data_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  bool Empty() const { return pos_ == data_.size(); }

  // A reader over exactly the next `n` bytes; advances past them. Too few bytes
  // fail like a fixed-width read (and consume nothing).
  common::Result<Reader> Take(std::size_t n);
  // The next `n` bytes; advances past them, failing like Take.
  common::Result<std::span<const std::uint8_t>> TakeBytes(std::size_t n);
  // Advances by up to `n` bytes.
  void Skip(std::size_t n) { pos_ += n < Remaining() ? n : Remaining(); }

  common::Result<std::uint8_t> ReadUInt8() { return ReadInt<std::uint8_t, false>(); }
  common::Result<std::int8_t> ReadInt8() { return ReadInt<std::int8_t, false>(); }
  common::Result<bool> ReadBoolean();
  common::Result<std::uint16_t> ReadUInt16BE() { return ReadInt<std::uint16_t, true>(); }
  common::Result<std::uint16_t> ReadUInt16LE() { return ReadInt<std::uint16_t, false>(); }
  common::Result<std::int16_t> ReadInt16BE() { return ReadInt<std::int16_t, true>(); }
  common::Result<std::int16_t> ReadInt16LE() { return ReadInt<std::int16_t, false>(); }
  common::Result<std::uint32_t> ReadUInt32BE() { return ReadInt<std::uint32_t, true>(); }
  common::Result<std::uint32_t> ReadUInt32LE() { return ReadInt<std::uint32_t, false>(); }
  common::Result<std::int32_t> ReadInt32BE() { return ReadInt<std::int32_t, true>(); }
  common::Result<std::int32_t> ReadInt32LE() { return ReadInt<std::int32_t, false>(); }
  common::Result<std::uint64_t> ReadUInt64BE() { return ReadInt<std::uint64_t, true>(); }
  common::Result<float> ReadFloatBE();
  common::Result<float> ReadFloatLE();
  common::Result<double> ReadDoubleBE();
  common::Result<double> ReadDoubleLE();
  // "FloatBE-" / "FloatLE-": the unread bytes word-swapped, the first four read as a single.
  common::Result<float> ReadFloatBESwapped() const;
  common::Result<float> ReadFloatLESwapped() const;

  // "String": the unread bytes as they are.
  common::Result<std::string> ReadString() const;
  // "GBK": the unread bytes converted from GBK (invalid bytes become U+FFFD).
  common::Result<std::string> ReadGBK() const;
  // "GBKZERO": as "GBK", then the last byte of the text removed (empty stays empty).
  common::Result<std::string> ReadGBKZero() const;
  // "HEX": lowercase hexadecimal text of the unread bytes.
  common::Result<std::string> ReadHEX() const;
  // "BCD": the unread bytes as packed BCD digits, parsed as one integer.
  common::Result<std::int64_t> ReadBCD() const;
  // "BCDString": the unread bytes as packed BCD digits, leading zeros kept.
  common::Result<std::string> ReadBCDString() const;
  // "ASC": the unread bytes as they are (ASCII text).
  common::Result<std::string> ReadASC() const { return ReadString(); }

  // Reads one field by a type name resolved at compile time: r.Read<Type("UInt16BE")>().
  template <FieldType T>
  common::Result<FieldValueT<T>> Read();

 private:
  template <typename T, bool kBigEndian>
  common::Result<T> ReadInt() {
    constexpr std::size_t n = sizeof(T);
    if (Remaining() < n) return ShortRead();
    const std::uint8_t* p = data_.data() + pos_;
    std::make_unsigned_t<T> v = 0;
    if constexpr (kBigEndian) {
      for (std::size_t i = 0; i < n; ++i) v = static_cast<decltype(v)>((v << 8) | p[i]);
    } else {
      for (std::size_t i = n; i-- > 0;) v = static_cast<decltype(v)>((v << 8) | p[i]);
    }
    pos_ += n;
    return static_cast<T>(v);
  }
  // The end-of-data error of a fixed-width read; consumes what is left.
  common::Unexpected ShortRead() {
    bool none = Empty();
    pos_ = data_.size();
    return common::Fail(none ? common::Error::Eof() : common::Error::UnexpectedEof());
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

template <FieldType T>
common::Result<FieldValueT<T>> Reader::Read() {
  if constexpr (T == FieldType::kUInt8)
    return ReadUInt8();
  else if constexpr (T == FieldType::kInt8)
    return ReadInt8();
  else if constexpr (T == FieldType::kBoolean)
    return ReadBoolean();
  else if constexpr (T == FieldType::kUInt16BE)
    return ReadUInt16BE();
  else if constexpr (T == FieldType::kUInt16LE)
    return ReadUInt16LE();
  else if constexpr (T == FieldType::kInt16BE)
    return ReadInt16BE();
  else if constexpr (T == FieldType::kInt16LE)
    return ReadInt16LE();
  else if constexpr (T == FieldType::kUInt32BE)
    return ReadUInt32BE();
  else if constexpr (T == FieldType::kUInt32LE)
    return ReadUInt32LE();
  else if constexpr (T == FieldType::kInt32BE)
    return ReadInt32BE();
  else if constexpr (T == FieldType::kInt32LE)
    return ReadInt32LE();
  else if constexpr (T == FieldType::kUInt64BE)
    return ReadUInt64BE();
  else if constexpr (T == FieldType::kFloatBE)
    return ReadFloatBE();
  else if constexpr (T == FieldType::kFloatLE)
    return ReadFloatLE();
  else if constexpr (T == FieldType::kFloatBESwapped)
    return ReadFloatBESwapped();
  else if constexpr (T == FieldType::kFloatLESwapped)
    return ReadFloatLESwapped();
  else if constexpr (T == FieldType::kDoubleBE)
    return ReadDoubleBE();
  else if constexpr (T == FieldType::kDoubleLE)
    return ReadDoubleLE();
  else if constexpr (T == FieldType::kString)
    return ReadString();
  else if constexpr (T == FieldType::kGBK)
    return ReadGBK();
  else if constexpr (T == FieldType::kGBKZero)
    return ReadGBKZero();
  else if constexpr (T == FieldType::kHEX)
    return ReadHEX();
  else if constexpr (T == FieldType::kBCD)
    return ReadBCD();
  else if constexpr (T == FieldType::kBCDString)
    return ReadBCDString();
  else if constexpr (T == FieldType::kASC)
    return ReadASC();
}

// Reads one field of `type` from `reader` into a typed value. An unknown or
// write-only type fails with "无相应返回类型".
common::Result<TypedValue> Buf2TypeValue(FieldType type, Reader& reader);
// The same by type name, matched exactly.
common::Result<TypedValue> Buf2TypeValue(std::string_view typeName, Reader& reader);

}  // namespace jt808
