// The commands as scripts ask for them: strict exit statuses and messages,
// JSON output, a value from standard input, a checked import. rook_run in
// commands.hpp keeps the behaviour without these options.
#pragma once

#include <string>

#include "rook/mode.hpp"
#include "store/conn.hpp"

// Runs the command named by args[0] (checked by rook_classify) in mode.
// stdin_value: the value of "set KEY -", already read. Returns the exit status.
int rook_run_scripted(store_conn* c, const rook_mode& mode, int nargs, char** args, const std::string* stdin_value);

// "COMMAND KEY" naming what a run was asked to do, for its messages.
std::string rook_what_of(int nargs, char** args);
