// Whether standard output is a terminal.
#pragma once

namespace helper {

/// True when the terminal-attributes query (TCGETS) on descriptor 1
/// succeeds. A descriptor 1 inherited in non-blocking mode is switched to
/// blocking mode first, and stays so: every later write assumes blocking.
bool IsTerminal();

}  // namespace helper
