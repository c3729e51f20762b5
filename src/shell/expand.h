// Environment references in configuration texts.
#pragma once

#include <string>
#include <string_view>

namespace shell {

/// text with each reference replaced by the environment variable's current
/// value, the empty text when the variable is unset. References: "${NAME}"
/// (up to the first "}"), "$" and one of "*#$@!?-0123456789", or "$" and the
/// longest run of ASCII letters, digits and "_". Inserted values are not
/// scanned again. "${}" is removed; "${" without a closing brace is dropped
/// and the rest kept; any other "$", and a final one, stays as it is.
std::string ExpandEnv(std::string_view text);

}  // namespace shell
