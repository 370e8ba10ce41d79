// rook's commands: the command word picks one, which sends its request(s)
// over the one connection and prints what the reply calls for.
#pragma once

#include "rook/words.hpp"
#include "store/conn.hpp"

// Runs the command named by args[0] with the words after it, which the
// caller has checked (rook_classify); no words prints the help text.
// Returns the exit status.
int rook_run(store_conn* c, int nargs, char** args);
