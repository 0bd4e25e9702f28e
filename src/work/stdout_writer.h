// The runtime's own line-buffered writer on file descriptor 1, independent of
// sys.stdout, for the diagnostics of coroutines that end with an error.
#pragma once

#include <string_view>

namespace velmora {

// Writes `line` (which should end with '\n') and flushes it.
void write_stdout_line(std::string_view line);

}  // namespace velmora
