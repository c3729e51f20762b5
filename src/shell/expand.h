// Environment references in configuration texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

/// text with each reference replaced by the environment variable's current
/// value, the empty text when the variable is unset. References: "${NAME}"
/// (up to the first "}"), "$" and one of "*#$@!?-0123456789", or "$" and the
/// longest run of ASCII letters, digits and "_". Inserted values are not
/// scanned again. "${}" is removed; "${" without a closing brace is dropped
/// and the rest kept; any other "$", and a final one, stays as it is.
std::string ExpandEnv(std::string_view text);

/// The value of the variable name, "" when it has none.
using VariableLookup = std::function<std::string(std::string_view name)>;

/// ExpandEnv with the values from lookup instead of the environment.
std::string ExpandEnv(std::string_view text, const VariableLookup& lookup);

/// The names that text refers to, in order, each once ("" for "${}").
std::vector<std::string> ReferencedNames(std::string_view text);

/// Whether a setting may refer to name in confined mode: USER, LOGNAME and
/// HOME, which the login sets from the user database.
bool IsUserVariable(std::string_view name);

/// A setting (mount source or target, working directory, shell) expanded
/// for this login. Confined, only the user variables expand; any other
/// reference becomes "" and gets a warn record naming it and the setting
/// (what). Otherwise the same as ExpandEnv.
std::string ExpandSetting(std::string_view text, bool confined, std::string_view what);

}  // namespace shell
