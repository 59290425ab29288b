/*
 * Turns a finished gRPC call's status into the program's own error type. GrpcError builds the text
 * from the code's name and the server's message, taking the name from GrpcCodeName, and keeps the
 * two outcomes callers can test for as an error code.
 */
#pragma once

#include <grpcpp/grpcpp.h>

#include <string>

#include "common/error.h"

namespace runtime {

// The name of a gRPC status code as the platform's tools print it ("Unavailable").
inline const char* GrpcCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      // Spelled with one "l", unlike the enumerator.
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    // The code arrives from the peer as a number, so a value outside the enum is possible and must
    // still give a printable name.
    default:
      return "Unknown";
  }
}

// A failed call's status as an error: "rpc error: code = Unavailable desc = ...".
inline common::Error GrpcError(const grpc::Status& status) {
  // Deadline and cancellation get codes of their own; other statuses stay kNone and differ in
  // their text alone.
  common::ErrorCode code = common::ErrorCode::kNone;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) code = common::ErrorCode::kDeadline;
  if (status.error_code() == grpc::StatusCode::CANCELLED) code = common::ErrorCode::kCanceled;
  return common::Error(fmt::format("rpc error: code = {} desc = {}", GrpcCodeName(status.error_code()),
                                   status.error_message()),
                       code);
}

}  // namespace runtime
