#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace runtime {

// The envelope of every result sent back on a request stream.
struct GrpcResult {
  int Code = 200;  // 200 success, 400 failure
  std::string Error;
  nlohmann::json Result;  // null on failure
};

// A success carrying `result`.
GrpcResult OkResult(nlohmann::json result);
// A failure carrying the error's text and a null result.
GrpcResult FailResult(const common::Error& err);

// {"code":...,"error":...,"result":...}, keys in that order.
std::string EncodeGrpcResult(const GrpcResult& result);

// Metadata key and value pairs attached to every stream: the identity texts as
// lowercase hexadecimal of their UTF-8 bytes, keys in the lower case gRPC
// sends ("serviceid", "projectid", "driverid", "drivername").
std::vector<std::pair<std::string, std::string>> GrpcMetadata(std::string_view service_id,
                                                              std::string_view project_id,
                                                              std::string_view driver_id,
                                                              std::string_view driver_name);

}  // namespace runtime
