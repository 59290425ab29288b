#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

// Well-known causes that callers test for through a chain of wrapped errors.
enum class ErrorCode {
  kNone = 0,
  kEof,            // "EOF": no byte left where a field starts
  kUnexpectedEof,  // "unexpected EOF": a field started but the data ended inside it
  kCanceled,       // the request context was cancelled
  kDeadline,       // the request context's deadline passed
  kNotFound,       // a looked-up record does not exist
  kTimeout,        // a network round trip did not finish in time
};

// An error value: the exact text, an optional wrapped cause and the operator
// advice of a logged error. Cheap to copy (the cause is shared).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::kNone)
      : text_(std::move(text)), code_(code) {}

  // An error whose text already embeds the cause's text (the "%w" of the texts),
  // keeping the cause so that callers can still test for it.
  static Error Wrap(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  static Error Eof() { return Error("EOF", ErrorCode::kEof); }
  static Error UnexpectedEof() { return Error("unexpected EOF", ErrorCode::kUnexpectedEof); }

  const std::string& text() const noexcept { return text_; }
  const std::string& what() const noexcept { return text_; }
  ErrorCode code() const noexcept { return code_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // True when this error or any error it wraps carries `code`.
  bool Is(ErrorCode code) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->code_ == code) return true;
    }
    return false;
  }

  // Operator advice ("LogError"): a suggestion and how prominently to show it.
  const std::string& suggest() const noexcept { return suggest_; }
  int focus() const noexcept { return focus_; }
  bool is_log_error() const noexcept { return log_error_; }
  // Call stack text captured when the advice was attached (may be empty).
  const std::string& stack() const noexcept { return stack_; }
  Error& SetAdvice(std::string suggest, int focus, std::string stack = {}) {
    suggest_ = std::move(suggest);
    focus_ = focus;
    stack_ = std::move(stack);
    log_error_ = true;
    return *this;
  }

 private:
  std::string text_;
  ErrorCode code_ = ErrorCode::kNone;
  std::shared_ptr<const Error> cause_;
  std::string suggest_;
  std::string stack_;
  int focus_ = 0;
  bool log_error_ = false;
};

// Builds an error from a fmt format string: Errorf("解析错误: {}", detail).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Builds an error that wraps `cause`; the format should print the cause's text.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
