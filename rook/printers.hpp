// What rook prints from the daemon's replies, all on standard output. A
// printed payload ends with exactly the "\n" it has, or one is added.
#pragma once

#include <cstddef>
#include <string_view>

#include "store/conn.hpp"

// Reads one frame; unless quiet prints its payload. Returns the read's code.
int print_reply(store_conn* c, bool quiet);

// Reads a value reply and prints the value, or an empty line when there is
// none. 0, or the read's failure code.
int print_value(store_conn* c);

// Reads a list stream and prints one key=value line per entry.
// 0 at the end frame, or the code of the read that broke the stream.
int print_list(store_conn* c);

// Reads a list stream and prints one export statement per entry, with no
// line breaks, quoted so that evaluating them runs nothing. Entries whose
// key is not a shell name are named on standard error instead.
int print_export(store_conn* c);

// Prints text by the rule above: a "\n" is added unless it ends with one.
void print_line(std::string_view text);

// Prints one export statement for key and value (a final "\n" of the value
// already dropped), or names the key on standard error when it is not a
// shell name.
void print_export_statement(std::string_view key, std::string_view value);
