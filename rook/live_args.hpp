// The command lines of watch and wait, the two commands that poll the store
// until something happens: the key or prefix, the value waited for, and the
// options after it. Checked before the store is reached.
#pragma once

#include <string_view>

constexpr long rook_interval_default_ms = 500;
constexpr long rook_interval_max_ms = 3600000;  // an hour between polls
constexpr long rook_timeout_max_s = 86400;      // a day; without --timeout wait has no limit
constexpr long rook_no_timeout = -1;

constexpr char rook_interval_option[] = "--interval";
constexpr char rook_timeout_option[] = "--timeout";

struct rook_live_args {
    std::string_view key;    // watch: the prefix; wait: the key
    std::string_view value;  // wait KEY=VALUE: the value; empty with "KEY=": the key has gone
    bool any_value = true;   // wait KEY: any value will do
    long interval_ms = rook_interval_default_ms;
    long timeout_s = rook_no_timeout;
};

enum class rook_live_fault {
    none,
    bad_key,          // empty, or holds a blank or a line feed
    missing_value,    // an option as the last word
    bad_value,        // an option value that is no whole number in range
    unknown_option,   // any other word after the key
    repeated_option,  // an option given twice
};

struct rook_live_parsed {
    rook_live_args args;
    rook_live_fault fault = rook_live_fault::none;
    const char* word = nullptr;    // the word at fault
    const char* option = nullptr;  // bad_value: the option whose value it is
};

// Parses "watch PREFIX [--interval MS]" or "wait KEY[=VALUE] [--timeout S]
// [--interval MS]"; args[0] is the command word and nargs is at least 2.
rook_live_parsed rook_live_parse(int nargs, char** args);

// Writes the usage message for a fault other than bad_key (whose message is
// the other commands' one) on standard error.
void rook_live_print_fault(const char* command, const rook_live_parsed& parsed);
