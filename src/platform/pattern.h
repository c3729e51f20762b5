// File-name patterns: "*", "?", "[...]" classes and backslash escapes,
// matched one path component at a time.
//
// Rules: "*" matches any run of characters, "?" any one character (a
// well-formed UTF-8 sequence counts as one character), "[...]" one character
// of a class of single characters and ranges ("a-z"), negated when "^" comes
// first; a backslash makes the next character literal, inside classes too.
// A name that begins with "." is matched like any other. A class must hold
// at least one item and be closed; an unescaped "-" or "]" cannot begin an
// item, and a pattern must not end in a lone backslash: such patterns are
// malformed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class PatternMatch { kNo, kYes, kMalformed };

/// Matches one path component (no "/") against a pattern component. The
/// whole pattern is checked for form, so a malformed pattern gives
/// kMalformed whatever the name.
PatternMatch MatchName(std::string_view pattern, std::string_view name);

/// Expands a path pattern into the names of existing files. Wildcards may
/// stand in any component. The names come out directory by directory, in the
/// order the directory part expands, and sorted by bytes within a directory.
/// A pattern without wildcards yields itself (escapes removed) when the file
/// exists. An empty or malformed pattern yields nothing; a directory that
/// can't be read adds nothing. A relative pattern is taken from the working
/// directory and yields relative names; "." and ".." are never produced by a
/// wildcard.
std::vector<std::string> ExpandPattern(std::string_view pattern);

}  // namespace platform
