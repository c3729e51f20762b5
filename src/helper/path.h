// File names built from parts.
#pragma once

#include <string>
#include <string_view>

namespace helper {

/// name inside dir: "dir/name", with no second "/" when dir ends in one;
/// name alone when dir is empty (the working directory).
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace helper
