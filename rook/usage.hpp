// What the command line asks for, decided before the daemon is reached: a
// command to run, or help, the version, or a word rook does not know.
#pragma once

#include <cstdio>

enum class rook_request {
    command,           // a known command word with what it needs: connect and run it
    help,              // help, -h, --help
    version,           // --version: rook's own version, not the daemon's
    unknown_word,      // not a command word
    missing_argument,  // a command without its argument
    missing_equals,    // set, inc or desc whose argument holds no "="
};

// Classifies the words after the program name; nargs is at least 1.
rook_request rook_classify(int nargs, char** args);

// Writes the help text to out.
void rook_print_help(std::FILE* out);

// Answers every request but command: prints what it calls for and returns
// the exit status.
int rook_answer_without_daemon(rook_request request, int nargs, char** args);
