#include "jt808/diagnostics.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace jt808 {
namespace {

using SinkFn = std::function<void(std::string_view)>;

std::atomic<std::shared_ptr<const SinkFn>>& Sink() {
  static std::atomic<std::shared_ptr<const SinkFn>> sink;
  return sink;
}

// One line in one write: lines of different connections never interleave,
// and no lock is held while the terminal or the pipe takes them.
void WriteLine(const std::string& whole) {
  std::size_t done = 0;
  while (done < whole.size()) {
#if defined(_WIN32)
    const int n = ::_write(1, whole.data() + done, static_cast<unsigned>(whole.size() - done));
#else
    const ssize_t n = ::write(STDOUT_FILENO, whole.data() + done, whole.size() - done);
#endif
    if (n <= 0) return;  // standard output closed: the line is lost, the caller goes on
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void PrintDiagnosticLine(std::string_view line) {
  if (auto sink = Sink().load()) {
    (*sink)(line);
    return;
  }
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  WriteLine(whole);
}

void SetDiagnosticSink(std::function<void(std::string_view)> sink) {
  Sink().store(sink ? std::make_shared<const SinkFn>(std::move(sink)) : nullptr);
}

}  // namespace jt808
