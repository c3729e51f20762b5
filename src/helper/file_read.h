// Reading a whole file.
#pragma once

#include <sys/stat.h>

#include <string>

#include "helper/error.h"

namespace helper {

/// Replaces *out with the whole content of the file at path (no size limit).
/// On failure *out is left empty and the error names the operation, the path
/// and the reason: "open /etc/x: No such file or directory".
Error ReadFile(const std::string& path, std::string* out);

/// ReadFile for a file that must be a regular file, as configuration is:
/// opened without blocking, so that a FIFO or a device at path can't hold
/// the caller, and refused unless it is a regular file ("read <path>: not a
/// regular file"). *st receives the opened file's status (fstat).
Error ReadRegularFile(const std::string& path, std::string* out, struct stat* st);

}  // namespace helper
