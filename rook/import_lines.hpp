// Lines of an import file: the trimming and skipping every import does, and
// the checks of --check and --atomic.
#pragma once

#include <string_view>

// Drops leading blanks and line feeds and trailing blanks, carriage returns
// and line feeds (tabs stay), in place; returns the trimmed line.
char* rook_trim_line(char* line);

// True for a trimmed line that import skips quietly: empty or a comment.
bool rook_line_is_blank(const char* line);

// True for a trimmed line that import sends: not skipped, holding "=".
bool rook_line_usable(const char* line);

// What is wrong with a trimmed line, or null when it can be stored as it is:
// key=value form, a key without blanks, a value that fits in a frame. Blank
// lines are good. holds_zero: the line as read held a zero byte, which
// would cut it short.
const char* rook_line_problem(const char* line, bool holds_zero);
