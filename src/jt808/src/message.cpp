/*
 * Writes one message as a JSON object: header fields first, then the body twice, once through the
 * byte writer and once as the stored hex text.
 */
#include "jt808/message.h"

namespace jt808 {

void WriteJson(common::JsonWriter& w, const Message& m) {
  w.BeginObject();
  w.Key("type").Uint(m.Type);
  w.Key("bodyProperties").Uint(m.BodyProperties);
  w.Key("protocolVersion").Uint(m.ProtocolVersion);
  w.Key("mobileNumber").String(m.MobileNumber);
  w.Key("serialNumber").Uint(m.SerialNumber);
  w.Key("subPackageTotal").Uint(m.SubPackageTotal);
  w.Key("subPackageNumber").Uint(m.SubPackageNumber);
  w.Key("bodyLength").Uint(m.BodyLength);
  w.Key("encryptionType").Uint(m.EncryptionType);
  w.Key("subPackage").Bool(m.SubPackage);
  w.Key("versionFlag").Uint(m.VersionFlag);
  w.Key("reservedBit").Uint(m.ReservedBit);
  // Both body forms come straight from the message; MessageBodyHex is not recomputed here, so code
  // that changes MessageBody must update it too.
  w.Key("messageBody").Bytes(m.MessageBody);
  w.Key("messageBodyHex").String(m.MessageBodyHex);
  w.EndObject();
}

}  // namespace jt808
