// Text written between the quotes of a JSON string.
//
// Store keys and values, script results and upload paths are arbitrary
// bytes.  Pages that write through the data API store the raw text of their
// JSON strings, escapes included, so a text that already reads as a JSON
// string is written as it is: the page gets back what it stored, and
// ordinary texts keep their bytes.  Any other text is escaped so that a JSON
// parser yields exactly its characters, with every byte that is not part of
// a UTF-8 sequence read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

// True when text may stand between two quotes as it is: UTF-8 throughout,
// no control byte, no bare '"', every '\' the start of a JSON escape.
bool json_string_body_valid(std::string_view text);

// The JSON string body for text: text itself when json_string_body_valid,
// else text escaped ('"' and '\' with a backslash, control bytes as \u00XX,
// each maximal run of bytes that cannot be completed to a UTF-8 sequence as
// one \ufffd).  Never holds a zero byte; at most 6 bytes per input byte.
std::string json_string_body(std::string_view text);

// Appends the JSON string body for text to out, as json_string_body would
// return it, without a string of its own (a valid text is copied once).
void json_string_body_append(std::string_view text, std::string& out);

// Appends text escaped as json_string_body escapes a text that is not a
// string body yet, whatever it holds: a JSON parser yields its bytes, a
// backslash included, with bytes outside UTF-8 read as U+FFFD.  For texts
// that are plain bytes, never JSON (rook's output).
void json_string_escape_append(std::string_view text, std::string& out);
