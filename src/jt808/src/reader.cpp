/*
 * Decodes typed values from a byte span through a cursor, pos_. Fixed-size reads and the Take
 * calls move the cursor forward, while the text, hex, BCD and swapped-float readers are const:
 * they consume all unread bytes as one field and leave the cursor in place. A caller therefore
 * cuts a variable field out with Take first and reads the resulting sub-reader. Buf2TypeValue sits
 * on top and picks the reader at run time, returning the result as a TypedValue. Failures travel
 * back as error results.
 */
#include "jt808/reader.h"

#include <bit>

#include "common/encoding.h"
#include "jt808/bcd.h"
#include "jt808/gbk.h"

namespace jt808 {
namespace {

// Reinterprets the integer's bits as a floating-point value of the same width, without numeric
// conversion: 0x3F800000 becomes 1.0f. The parameter type follows from sizeof(F), 32 bits for
// float and 64 for double, so the sizes std::bit_cast requires to be equal do match. A failed
// integer read is passed on.
template <typename F>
common::Result<F> FromBits(
    common::Result<std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>> r) {
  if (!r) return common::Fail(std::move(r).error());
  return std::bit_cast<F>(*r);
}

}  // namespace

// Returns a reader limited to the next n bytes and steps past them. With 10 bytes and pos_ at 4,
// Take(3) covers offsets 4 to 6 and leaves pos_ at 7. The sub-reader views the same memory, so the
// underlying buffer must outlive it. On failure pos_ is unchanged, and the error tells a reader
// with nothing left (Eof) from one cut short (UnexpectedEof).
common::Result<Reader> Reader::Take(std::size_t n) {
  if (Remaining() < n) return common::Fail(Empty() ? common::Error::Eof() : common::Error::UnexpectedEof());
  Reader sub(data_.subspan(pos_, n));
  pos_ += n;
  return sub;
}

// Same bounds, errors and lifetime rule as Take, but hands out the raw view for callers that need
// no further decoding.
common::Result<std::span<const std::uint8_t>> Reader::TakeBytes(std::size_t n) {
  if (Remaining() < n) return common::Fail(Empty() ? common::Error::Eof() : common::Error::UnexpectedEof());
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

common::Result<bool> Reader::ReadBoolean() {
  auto r = ReadUInt8();
  if (!r) return common::Fail(std::move(r).error());
  // Every non-zero byte counts as true, so 0x02 reads the same as 0x01.
  return *r != 0;
}

common::Result<float> Reader::ReadFloatBE() { return FromBits<float>(ReadInt<std::uint32_t, true>()); }
common::Result<float> Reader::ReadFloatLE() { return FromBits<float>(ReadInt<std::uint32_t, false>()); }
common::Result<double> Reader::ReadDoubleBE() { return FromBits<double>(ReadInt<std::uint64_t, true>()); }
common::Result<double> Reader::ReadDoubleLE() { return FromBits<double>(ReadInt<std::uint64_t, false>()); }

// Works on a swapped copy of all unread bytes, so this reader's cursor does not move. The local
// buffer has to stay alive until the inner read is done, because the inner reader only views it.
common::Result<float> Reader::ReadFloatBESwapped() const {
  auto swapped = byteSwap(Unread());
  if (!swapped) return common::Fail(std::move(swapped).error());
  Reader r(*swapped);
  return r.ReadFloatBE();
}

common::Result<float> Reader::ReadFloatLESwapped() const {
  auto swapped = byteSwap(Unread());
  if (!swapped) return common::Fail(std::move(swapped).error());
  Reader r(*swapped);
  return r.ReadFloatLE();
}

// Copies the unread bytes as they are, with no character conversion and no stop at a zero byte; an
// empty rest gives an empty string.
common::Result<std::string> Reader::ReadString() const {
  auto u = Unread();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

common::Result<std::string> Reader::ReadGBK() const { return GbkToUtf8(Unread()); }

common::Result<std::string> Reader::ReadGBKZero() const {
  std::string s = GbkToUtf8(Unread());
  // The field's terminating zero byte; an empty field has none and stays empty.
  if (!s.empty()) s.pop_back();
  return s;
}

common::Result<std::string> Reader::ReadHEX() const { return common::HexEncode(Unread()); }

common::Result<std::int64_t> Reader::ReadBCD() const { return byte2Bcd2Int(Unread()); }

common::Result<std::string> Reader::ReadBCDString() const { return byte2Bcd2String(Unread()); }

namespace {

// Joins the compile-time and run-time sides: T selects the Read overload and its result type, and
// the value is then moved into the common TypedValue.
template <FieldType T>
common::Result<TypedValue> ReadAs(Reader& r) {
  auto v = r.Read<T>();
  if (!v) return common::Fail(std::move(v).error());
  return TypedValue(std::move(*v));
}

}  // namespace

// Read takes its type as a template argument, so a run-time type needs one case per instantiation.
// A new FieldType needs its own case here, or it ends in the error at the bottom.
common::Result<TypedValue> Buf2TypeValue(FieldType type, Reader& reader) {
  switch (type) {
    case FieldType::kUInt8:
      return ReadAs<FieldType::kUInt8>(reader);
    case FieldType::kInt8:
      return ReadAs<FieldType::kInt8>(reader);
    case FieldType::kBoolean:
      return ReadAs<FieldType::kBoolean>(reader);
    case FieldType::kUInt16BE:
      return ReadAs<FieldType::kUInt16BE>(reader);
    case FieldType::kUInt16LE:
      return ReadAs<FieldType::kUInt16LE>(reader);
    case FieldType::kInt16BE:
      return ReadAs<FieldType::kInt16BE>(reader);
    case FieldType::kInt16LE:
      return ReadAs<FieldType::kInt16LE>(reader);
    case FieldType::kUInt32BE:
      return ReadAs<FieldType::kUInt32BE>(reader);
    case FieldType::kUInt32LE:
      return ReadAs<FieldType::kUInt32LE>(reader);
    case FieldType::kInt32BE:
      return ReadAs<FieldType::kInt32BE>(reader);
    case FieldType::kInt32LE:
      return ReadAs<FieldType::kInt32LE>(reader);
    case FieldType::kUInt64BE:
      return ReadAs<FieldType::kUInt64BE>(reader);
    case FieldType::kFloatBE:
      return ReadAs<FieldType::kFloatBE>(reader);
    case FieldType::kFloatLE:
      return ReadAs<FieldType::kFloatLE>(reader);
    case FieldType::kFloatBESwapped:
      return ReadAs<FieldType::kFloatBESwapped>(reader);
    case FieldType::kFloatLESwapped:
      return ReadAs<FieldType::kFloatLESwapped>(reader);
    case FieldType::kDoubleBE:
      return ReadAs<FieldType::kDoubleBE>(reader);
    case FieldType::kDoubleLE:
      return ReadAs<FieldType::kDoubleLE>(reader);
    case FieldType::kString:
      return ReadAs<FieldType::kString>(reader);
    case FieldType::kGBK:
      return ReadAs<FieldType::kGBK>(reader);
    case FieldType::kGBKZero:
      return ReadAs<FieldType::kGBKZero>(reader);
    case FieldType::kHEX:
      return ReadAs<FieldType::kHEX>(reader);
    case FieldType::kBCD:
      return ReadAs<FieldType::kBCD>(reader);
    case FieldType::kBCDString:
      return ReadAs<FieldType::kBCDString>(reader);
    case FieldType::kASC:
      return ReadAs<FieldType::kASC>(reader);
    // These two have no reader here and leave the switch for the shared failure, without touching
    // the reader.
    case FieldType::kGBKTwoZero:
    case FieldType::kUnknown:
      break;
  }
  return common::Fail("无相应返回类型");
}

common::Result<TypedValue> Buf2TypeValue(std::string_view typeName, Reader& reader) {
  return Buf2TypeValue(ParseFieldType(typeName), reader);
}

}  // namespace jt808
