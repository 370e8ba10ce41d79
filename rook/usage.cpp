#include "rook/usage.hpp"

#include <cstring>

#include "rook/commands.hpp"
#include "store/frame.hpp"

namespace {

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
};

constexpr const char* help_words[] = {"help", "-h", "--help"};
constexpr char version_option[] = "--version";
constexpr char version_line[] = "rook %s\n";
constexpr char unknown_word_message[] = "unknown command: %s\n";
constexpr char missing_argument_message[] = "missing argument: %s\n";
constexpr char missing_equals_message[] = "argument is not key=value: %s %s\n";

// The command words; those that need an argument say so. listall and version
// take none.
struct command_word {
    const char* word;
    bool needs_arg;
    bool keyvalue;  // the argument must hold "="
};

constexpr command_word command_words[] = {
    {store_word_list, true, false},    {rook_word_listall, false, false},
    {store_word_version, false, false}, {rook_word_export, true, false},
    {rook_word_import, true, false},   {rook_word_save, true, false},
    {store_word_get, true, false},     {store_word_remove, true, false},
    {store_word_set, true, true},      {store_word_inc, true, true},
    {store_word_desc, true, true},
};

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

}  // namespace

rook_request rook_classify(int nargs, char** args) {
    const char* word = args[0];
    for (const char* h : help_words) {
        if (same(word, h)) return rook_request::help;
    }
    if (same(word, version_option)) return rook_request::version;
    for (const command_word& cw : command_words) {
        if (!same(word, cw.word)) continue;
        if (cw.needs_arg && nargs < 2) return rook_request::missing_argument;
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

int rook_answer_without_daemon(rook_request request, int nargs, char** args) {
    const char* word = args[0];
    switch (request) {
        case rook_request::help:
            rook_print_help(stdout);
            return rook_exit_ok;
        case rook_request::version:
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
        case rook_request::command:
            // Not answerable here; the caller runs it.
            break;
    }
    rook_print_help(stderr);
    return rook_exit_failure;
}
