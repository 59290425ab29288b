#pragma once

#include <utility>

#include "common/error.h"

namespace runtime {

// The kind of a network failure.
enum class ErrorType : int {
  UNKONWN = 1,
  TIMEOUT = 2,
  CONNECTION_FAIELD = 3,
  CONNECTION_CLOSED = 4,
  CONNECTION_EOF = 5,
  MODBUS_TRANSACTION = 6,
  MODBUS_ILLEGAL_DATA_ADDRESS = 7,
};

// Classifies a network error by its text (first matching kind wins) and returns
// the kind with the error wrapped in operator advice; an unknown error comes
// back unchanged.
std::pair<ErrorType, common::Error> TcpClientErrSuggest(const common::Error& err);

}  // namespace runtime
