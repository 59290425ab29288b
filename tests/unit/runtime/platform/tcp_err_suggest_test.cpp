/*
 * Checks how TcpClientErrSuggest sorts a TCP client error into an ErrorType and attaches advice
 * for the user. A single table drives a single loop: a row gives the error, the kind wanted and
 * the advice wanted, and the loop compares them with the returned pair. The error's own text has
 * to survive the call in every row.
 */
#include "runtime/tcp_err_suggest.h"

#include <gtest/gtest.h>

namespace runtime {
namespace {

// A text holding both "connection refused" and "timeout" must come out as TIMEOUT, so the order of
// the checks matters. End of file is told by the error's cause, which survives wrapping; the bare
// text "EOF" stays unknown.
TEST(TcpClientErrSuggest, FirstMatchingKindWins) {
  struct Case {
    const char* name;
    common::Error err;
    ErrorType want;
    const char* suggest;  // empty: returned unchanged
  };
  const Case cases[] = {
      {"read timeout", common::Error("read tcp 1.2.3.4:5: i/o timeout"), ErrorType::TIMEOUT,
       "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)"},
      {"timeout before refused", common::Error("dial: connection refused after timeout"), ErrorType::TIMEOUT,
       "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)"},
      {"refused", common::Error("dial tcp: connection refused"), ErrorType::CONNECTION_FAIELD,
       "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放"},
      {"windows refused",
       common::Error("No connection could be made because the target machine actively refused it."),
       ErrorType::CONNECTION_FAIELD, "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放"},
      {"reset", common::Error("read: connection reset by peer"), ErrorType::CONNECTION_CLOSED,
       "检查服务端设备是否超过了最大连接数"},
      {"broken pipe", common::Error("write: broken pipe"), ErrorType::CONNECTION_CLOSED,
       "检查服务端设备是否超过了最大连接数"},
      {"eof", common::Error::Eof(), ErrorType::CONNECTION_EOF, "检查服务端设备是否关闭了连接"},
      {"wrapped unexpected eof", common::Wrapf(common::Error::UnexpectedEof(), "读取: {}", "unexpected EOF"),
       ErrorType::CONNECTION_EOF, "检查服务端设备是否关闭了连接"},
      {"case matters", common::Error("Timeout"), ErrorType::UNKONWN, ""},
      {"text EOF without the cause", common::Error("EOF"), ErrorType::UNKONWN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kind, err] = TcpClientErrSuggest(c.err);
    EXPECT_EQ(kind, c.want);
    EXPECT_EQ(err.text(), c.err.text());
    EXPECT_EQ(err.suggest(), c.suggest);
    // Tests the first character of the wanted advice: an error that gains advice is also marked as
    // a log error, an unknown one is not.
    EXPECT_EQ(err.is_log_error(), *c.suggest != '\0');
  }
}

}  // namespace
}  // namespace runtime
