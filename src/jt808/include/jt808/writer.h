#pragma once

#include <string_view>

#include "common/encoding.h"
#include "common/result.h"
#include "jt808/field_type.h"

namespace jt808 {

// Encodes one field: the value is turned into text (text as it is, floats in
// shortest plain decimal, the plain int64 in decimal; other kinds fail with
// "写入命令,值转换,无相应的数据类型:%+v"), then the text is encoded by `type`.
// The length of the field is the size of the result.
common::Result<common::Bytes> WriteTypeConvert(FieldType type, const TypedValue& value);
// The same by type name, matched exactly; an unknown name fails with
// "writeTypeConvertFromString无相应类型:%+v".
common::Result<common::Bytes> WriteTypeConvert(std::string_view typeName, const TypedValue& value);
// Appends the encoded field to `out`; on failure `out` is unchanged.
common::Status AppendTypeConvert(FieldType type, const TypedValue& value, common::Bytes& out);

}  // namespace jt808
