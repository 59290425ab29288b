/*
 * Sorts a TCP client error into an ErrorType and pairs it with a Chinese hint on what to check.
 * The tests run in order and the first match wins, text fragments before end-of-file codes. An
 * error that matches nothing comes back unchanged as UNKONWN.
 */
#include "runtime/tcp_err_suggest.h"

#include <array>
#include <string_view>

#include "logging/logger.h"

namespace runtime {
namespace {

// Plain case-sensitive substring search; an empty list gives false.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::pair<ErrorType, common::Error> TcpClientErrSuggest(const common::Error& err) {
  const std::string& text = err.text();
  // Tested first, so a text holding both "timeout" and "broken pipe" counts as TIMEOUT.
  if (ContainsAny(text, {"timeout"})) {
    return {ErrorType::TIMEOUT,
            logging::NewErrorFocusNotice(
                "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)", err)};
  }
  if (ContainsAny(text, {"An established connection was aborted by the software in your host machine",
                         "An existing connection was forcibly closed by the remote host",
                         "No connection could be made because the target machine actively refused it",
                         "connection refused"})) {
    return {ErrorType::CONNECTION_FAIELD,
            logging::NewErrorFocusNotice("检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放", err)};
  }
  if (ContainsAny(text, {"broken pipe", "use of closed network connection", "connection reset by peer"})) {
    return {ErrorType::CONNECTION_CLOSED,
            logging::NewErrorFocusNotice("检查服务端设备是否超过了最大连接数", err)};
  }
  // Matched by code, so the wording of the error does not matter here.
  if (err.Is(common::ErrorCode::kEof) || err.Is(common::ErrorCode::kUnexpectedEof)) {
    return {ErrorType::CONNECTION_EOF, logging::NewErrorFocusNotice("检查服务端设备是否关闭了连接", err)};
  }
  return {ErrorType::UNKONWN, err};
}

}  // namespace runtime
