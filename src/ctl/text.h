// Text that yv-shellctl prints for people. Container labels, names, images
// and file names come from users or from the engine: none of them may move
// the cursor, erase a line, set the window's title or add a line of its own
// on the administrator's terminal, so every piece of such text is shown
// through Shown, and tables are laid out by the columns it takes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ctl {

/// text as it may reach a terminal. Well-formed UTF-8 that prints is kept.
/// A backslash becomes "\\"; tab, line feed and carriage return "\t", "\n"
/// and "\r"; every other control character (C0, DEL, C1), every character
/// that does not print and every one that reorders a line (bidirectional
/// controls) "\u" and four hexadecimal digits ("\U" and eight above
/// U+FFFF); a byte outside well-formed UTF-8 "\x" and two digits.
/// Example: "a\x1b[2Jb\xff" -> "a\u001b[2Jb\xff".
std::string Shown(std::string_view text);

/// The columns that a text Shown gives takes on a terminal: a wide
/// character two, a combining one none, any other one.
size_t Columns(std::string_view shown);

/// The rows as a table: each cell shown (Shown), the columns padded to the
/// widest cell, two spaces between them, one line per row.
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace ctl
