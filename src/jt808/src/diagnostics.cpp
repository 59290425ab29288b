#include "jt808/diagnostics.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace jt808 {
namespace {

std::mutex& LineMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void PrintDiagnosticLine(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  std::lock_guard lock(LineMutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  std::fwrite(whole.data(), 1, whole.size(), stdout);
  std::fflush(stdout);
}

void SetDiagnosticSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(LineMutex());
  Sink() = std::move(sink);
}

}  // namespace jt808
