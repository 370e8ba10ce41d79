// How a run was asked to behave: the options in front of the command word
// and the environment. Without any of them rook behaves as it always has.
#pragma once

struct rook_mode {
    bool strict = false;  // -e or ROOK_STRICT: the exit status tells what happened
    bool quiet = false;   // -q: nothing on standard error
    bool json = false;    // --json: get, list and listall print JSON
};

constexpr char rook_strict_env[] = "ROOK_STRICT";

// Reads the options at the front of args into mode and returns how many words
// they took; the command word follows them. The environment's ROOK_STRICT
// (set, not empty and not "0") turns strict mode on as -e does.
int rook_parse_mode(int nargs, char** args, rook_mode* mode);

// Sends standard error to /dev/null for the rest of the run.
void rook_silence_stderr();
