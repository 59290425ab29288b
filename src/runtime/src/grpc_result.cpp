/*
 * Builds the outcome of a call as a code, an error text and a JSON value, and writes it as one
 * JSON object. OkResult and FailResult fill the struct that EncodeGrpcResult serialises;
 * GrpcMetadata separately makes the identifying metadata pairs.
 */
#include "runtime/grpc_result.h"

#include "common/encoding.h"
#include "common/json_writer.h"

namespace runtime {

GrpcResult OkResult(nlohmann::json result) { return GrpcResult{200, {}, std::move(result)}; }

// The nullptr becomes a JSON null, so an encoded failure still has its "result" key.
GrpcResult FailResult(const common::Error& err) { return GrpcResult{400, err.text(), nullptr}; }

std::string EncodeGrpcResult(const GrpcResult& result) {
  common::JsonWriter w;
  w.BeginObject();
  w.Key("code").Int(result.Code);
  w.Key("error").String(result.Error);
  w.Key("result").Json(result.Result);
  w.EndObject();
  return w.Take();
}

std::vector<std::pair<std::string, std::string>> GrpcMetadata(std::string_view service_id,
                                                              std::string_view project_id,
                                                              std::string_view driver_id,
                                                              std::string_view driver_name) {
  // Plain gRPC metadata values must be printable ASCII; hex keeps any ID or name within that, so
  // "A1" is sent as "4131".
  return {
      {"serviceid", common::HexEncode(common::AsBytes(service_id))},
      {"projectid", common::HexEncode(common::AsBytes(project_id))},
      {"driverid", common::HexEncode(common::AsBytes(driver_id))},
      {"drivername", common::HexEncode(common::AsBytes(driver_name))},
  };
}

}  // namespace runtime
