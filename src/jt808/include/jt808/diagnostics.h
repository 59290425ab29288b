#pragma once

#include <functional>
#include <string_view>

namespace jt808 {

// Writes one diagnostic line of the codec (the splitter's, the frame decoder's,
// the location decoder's) to standard output in one write call, so that lines
// of different connections do not interleave and none waits on another's.
void PrintDiagnosticLine(std::string_view line);

// Replaces where diagnostic lines go (tests capture them, benchmarks silence
// them); an empty function restores standard output. Lines printed while it
// changes go to the old place or the new one.
void SetDiagnosticSink(std::function<void(std::string_view)> sink);

}  // namespace jt808
