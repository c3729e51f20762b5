// Reading a whole file.
#pragma once

#include <string>

#include "helper/error.h"

namespace helper {

/// Replaces *out with the whole content of the file at path (no size limit).
/// On failure *out is left empty and the error names the operation, the path
/// and the reason: "open /etc/x: No such file or directory".
Error ReadFile(const std::string& path, std::string* out);

}  // namespace helper
