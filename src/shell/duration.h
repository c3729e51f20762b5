// Durations as the administrator writes them in the configuration.
#pragma once

#include <chrono>
#include <string_view>

#include "helper/error.h"

namespace shell {

/// A duration as configured: a whole number of seconds ("90s"), minutes
/// ("30m"), hours ("8h") or days ("2d"). "" and "0" mean none (zero). A
/// negative number, a missing or unknown unit, or one too large fails.
helper::Error ParseDuration(std::string_view text, std::chrono::seconds* out);

}  // namespace shell
