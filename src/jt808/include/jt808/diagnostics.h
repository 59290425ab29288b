#pragma once

#include <functional>
#include <string_view>

namespace jt808 {

// Writes one diagnostic line of the codec (the splitter's, the frame decoder's,
// the location decoder's) to standard output, whole and under a lock so that
// lines of different connections never interleave.
void PrintDiagnosticLine(std::string_view line);

// Replaces where diagnostic lines go (tests capture them, benchmarks silence
// them); an empty function restores standard output. Not for use while lines
// are being printed from other threads.
void SetDiagnosticSink(std::function<void(std::string_view)> sink);

}  // namespace jt808
