// rook's commands: the command word picks one, which sends its request(s)
// over the one connection and prints what the reply calls for.
#pragma once

#include "store/conn.hpp"

constexpr int rook_exit_ok = 0;
constexpr int rook_exit_failure = 1;

// Command words of rook's own; the others are the request words they send.
constexpr char rook_word_listall[] = "listall";
constexpr char rook_word_export[] = "export";
constexpr char rook_word_import[] = "import";
constexpr char rook_word_save[] = "save";

// Runs the command named by args[0] with the words after it, which the
// caller has checked (rook_classify); no words prints the help text.
// Returns the exit status.
int rook_run(store_conn* c, int nargs, char** args);
