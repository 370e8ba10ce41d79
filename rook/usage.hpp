// What the command line asks for, decided before the daemon is reached: a
// command to run, or help, the version, or a word rook does not know.
#pragma once

#include <cstdio>
#include <string_view>

enum class rook_request {
    command,           // a known command word with what it needs: connect and run it
    help,              // help, -h, --help
    version,           // --version: rook's own version, not the daemon's
    unknown_word,      // not a command word
    missing_argument,  // a command without its argument
    missing_equals,    // set, inc or desc whose argument holds no "="
    bad_key,           // set KEY - with a KEY the store cannot take
    no_json,           // --json with a command that prints no value or listing
    bad_option,        // watch or wait with an unknown, repeated or bad option
};

// What follows "import": a plain import, or one of its checking options.
enum class rook_import_kind { plain, check, atomic };

constexpr char rook_stdin_mark[] = "-";  // set KEY -: the value comes from standard input

// Classifies the words after the program name; nargs is at least 1.
rook_request rook_classify(int nargs, char** args);

// "set KEY -": the value is read from standard input. Only a first argument
// without "=" can mean it, so every form that worked before keeps working.
bool rook_is_stdin_set(int nargs, char** args);

// The kind of import args asks for (args[0] is "import").
rook_import_kind rook_import_kind_of(int nargs, char** args);

// The file an import reads (after its option, if any).
const char* rook_import_file(int nargs, char** args);

// True for the commands --json changes: get, list, listall, watch.
bool rook_takes_json(const char* word);

// True for watch and wait, the commands that poll the store.
bool rook_is_live(const char* word);

// Writes the help text to out.
void rook_print_help(std::FILE* out);

// Answers every request but command: prints what it calls for and returns
// the exit status. A usage error writes its message and, unless strict, the
// help text after it.
int rook_answer_without_daemon(rook_request request, int nargs, char** args, bool strict = false);
