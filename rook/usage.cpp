/*
 * Decides what the command line asks for before any connection is made. rook_classify checks the
 * help words and --version first, then looks the word up in command_words. For a known word it
 * checks the argument count, the import file, the "set KEY -" form, the polling commands' options
 * and the "=" of key=value forms, in that order. rook_answer_without_daemon then prints help, the
 * version or a usage message for every result but command. The import helpers read the optional
 * option from args[1] and find the file after it.
 */
#include "rook/usage.hpp"

#include <cstring>

#include "rook/live_args.hpp"
#include "rook/words.hpp"
#include "store/frame.hpp"

namespace {

// Printed in this order by rook_print_help, one line each.
constexpr const char* help_lines[] = {
    "help:",
    "rook set key=value",
    "rook get key",
    "rook list key",
    "rook listall",
    "rook version",
    "rook remove key",
    "rook export key",
    "rook import filename.txt",
    "rook save prefix",
    "rook inc key=value",
    "rook desc key=value",
    // Options for scripts; rook(1) tells them in full.
    "rook -e command ...",
    "ROOK_STRICT=1 rook command ...",
    "rook -q command ...",
    "rook --json get key",
    "rook --json list key",
    "rook --json listall",
    "rook set key -",
    "rook import --check filename.txt",
    "rook import --atomic filename.txt",
    // Commands that poll the store until something happens.
    "rook watch prefix [--interval ms]",
    "rook --json watch prefix [--interval ms]",
    "rook wait key=value [--timeout s] [--interval ms]",
    "rook wait key [--timeout s] [--interval ms]",
};

constexpr const char* help_words[] = {"help", "-h", "--help"};
constexpr char version_option[] = "--version";
constexpr char version_line[] = "rook %s\n";
constexpr char unknown_word_message[] = "unknown command: %s\n";
constexpr char missing_argument_message[] = "missing argument: %s\n";
constexpr char missing_equals_message[] = "argument is not key=value: %s %s\n";
constexpr char bad_key_message[] = "not a store key: %s\n";
constexpr char no_json_message[] = "--json is for get, list, listall and watch only: %s\n";
constexpr char check_option[] = "--check";
constexpr char atomic_option[] = "--atomic";

// The command words; those that need an argument say so. listall and version
// take none.
struct command_word {
    const char* word;
    // Checked before any other rule, so a command without an argument is always reported as
    // missing its argument.
    bool needs_arg;
    bool keyvalue;  // the argument must hold "="
};

constexpr command_word command_words[] = {
    {store_word_list, true, false},    {rook_word_listall, false, false},
    {store_word_version, false, false}, {rook_word_export, true, false},
    {rook_word_import, true, false},   {rook_word_save, true, false},
    {store_word_get, true, false},     {store_word_remove, true, false},
    {store_word_set, true, true},      {store_word_inc, true, true},
    {store_word_desc, true, true},     {rook_word_watch, true, false},
    {rook_word_wait, true, false},
};

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

bool rook_is_live(const char* word) { return same(word, rook_word_watch) || same(word, rook_word_wait); }

// Exactly three words with a bare key: "set a -" matches, but "set a=1 -" and "set a - x" do not.
bool rook_is_stdin_set(int nargs, char** args) {
    return nargs == 3 && same(args[0], store_word_set) && std::strchr(args[1], '=') == nullptr &&
           same(args[2], rook_stdin_mark);
}

rook_import_kind rook_import_kind_of(int nargs, char** args) {
    // The option is recognized only directly after "import"; in any other place it is taken as a
    // file name.
    if (nargs < 2) return rook_import_kind::plain;
    if (same(args[1], check_option)) return rook_import_kind::check;
    if (same(args[1], atomic_option)) return rook_import_kind::atomic;
    return rook_import_kind::plain;
}

const char* rook_import_file(int nargs, char** args) {
    // A plain import reads args[1], and one with an option reads args[2]; "import --atomic" alone
    // gives nullptr.
    int at = rook_import_kind_of(nargs, args) == rook_import_kind::plain ? 1 : 2;
    return at < nargs ? args[at] : nullptr;
}

bool rook_takes_json(const char* word) {
    return same(word, store_word_get) || same(word, store_word_list) || same(word, rook_word_listall) ||
           same(word, rook_word_watch);
}

rook_request rook_classify(int nargs, char** args) {
    const char* word = args[0];
    // Help words are checked before the table, so no command can shadow them.
    for (const char* h : help_words) {
        if (same(word, h)) return rook_request::help;
    }
    if (same(word, version_option)) return rook_request::version;
    for (const command_word& cw : command_words) {
        if (!same(word, cw.word)) continue;
        if (cw.needs_arg && nargs < 2) return rook_request::missing_argument;
        // This catches "import --check" with no file, which passes the argument-count check above.
        if (same(word, rook_word_import) && rook_import_file(nargs, args) == nullptr)
            return rook_request::missing_argument;
        // Tested before the "=" rule, which would otherwise reject "set KEY -" as missing_equals.
        if (rook_is_stdin_set(nargs, args)) return rook_is_store_key(args[1]) ? rook_request::command : rook_request::bad_key;
        if (rook_is_live(word)) {
            // watch and wait are fully parsed here, so a bad key or option is refused before
            // connecting.
            rook_live_fault fault = rook_live_parse(nargs, args).fault;
            if (fault == rook_live_fault::bad_key) return rook_request::bad_key;
            return fault == rook_live_fault::none ? rook_request::command : rook_request::bad_option;
        }
        // For set, inc and desc, "set a" with nothing else becomes missing_equals.
        if (cw.keyvalue && std::strchr(args[1], '=') == nullptr) return rook_request::missing_equals;
        return rook_request::command;
    }
    return rook_request::unknown_word;
}

void rook_print_help(std::FILE* out) {
    for (const char* line : help_lines) {
        std::fputs(line, out);
        std::fputc('\n', out);
    }
}

// strict changes only whether the help text follows a usage message.
int rook_answer_without_daemon(rook_request request, int nargs, char** args, bool strict) {
    const char* word = args[0];
    switch (request) {
        case rook_request::help:
            rook_print_help(stdout);
            return rook_exit_ok;
        case rook_request::version:
            // The version compiled into rook, printed without asking the daemon.
            std::printf(version_line, ROOK_VERSION);
            return rook_exit_ok;
        case rook_request::unknown_word:
            std::fprintf(stderr, unknown_word_message, word);
            break;
        case rook_request::missing_argument:
            std::fprintf(stderr, missing_argument_message, word);
            break;
        case rook_request::missing_equals:
            std::fprintf(stderr, missing_equals_message, word, nargs > 1 ? args[1] : "");
            break;
        case rook_request::bad_key:
            std::fprintf(stderr, bad_key_message, nargs > 1 ? args[1] : "");
            break;
        case rook_request::no_json:
            std::fprintf(stderr, no_json_message, word);
            break;
        case rook_request::bad_option:
            // The options are parsed again so the fault message can name what was wrong.
            rook_live_print_fault(word, rook_live_parse(nargs, args));
            break;
        case rook_request::command:
            // Not answerable here; the caller runs it.
            break;
    }
    // The help text goes to stderr, after the message, so stdout stays empty on a usage error.
    if (!strict) rook_print_help(stderr);
    return rook_exit_failure;
}
