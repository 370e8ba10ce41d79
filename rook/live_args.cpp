/*
 * Parses the watch and wait command lines into rook_live_parsed, stopping at the first fault and
 * keeping the word at fault, and prints the usage message for that fault. Parsing needs only the
 * arguments, so faults are found before any store request is made.
 */
#include "rook/live_args.hpp"

#include <cstdio>
#include <cstring>

#include "rook/words.hpp"

namespace {

constexpr char missing_value_message[] = "missing value: %s\n";
constexpr char bad_interval_message[] = "bad value for --interval: %s (milliseconds, 1 to %ld)\n";
constexpr char bad_timeout_message[] = "bad value for --timeout: %s (seconds, 0 to %ld)\n";
constexpr char unknown_option_message[] = "unknown option for %s: %s\n";
constexpr char repeated_option_message[] = "option given twice: %s\n";
constexpr int decimal_base = 10;

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// A whole decimal number from low to high, digits only (no sign, no blank).
bool read_number(const char* text, long low, long high, long* out) {
    if (*text == '\0') return false;
    long n = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return false;
        n = n * decimal_base + (*at - '0');
        // Checked after each digit, so n never grows past high times ten plus nine and cannot
        // overflow a long.
        if (n > high) return false;
    }
    // With low 1 an interval of "0" is refused; a timeout of 0 is allowed.
    if (n < low) return false;
    *out = n;
    return true;
}

}  // namespace

rook_live_parsed rook_live_parse(int nargs, char** args) {
    rook_live_parsed p;
    bool waiting = same(args[0], rook_word_wait);
    std::string_view arg = args[1];
    // Only wait splits on "="; a watch prefix keeps any "=" in it.
    std::size_t eq = waiting ? arg.find('=') : std::string_view::npos;
    // The first "=" separates key and value; the value may hold more.
    p.args.key = arg.substr(0, eq);
    // "KEY=" sets an empty value and any_value false, which waits for the key to go.
    if (eq != std::string_view::npos) {
        p.args.value = arg.substr(eq + 1);
        p.args.any_value = false;
    }
    // The key is checked after the split, so the value is never checked here.
    if (!rook_is_store_key(p.args.key)) {
        p.fault = rook_live_fault::bad_key;
        p.word = args[1];
        return p;
    }
    bool have_interval = false, have_timeout = false;
    for (int i = 2; i < nargs; ++i) {
        const char* word = args[i];
        bool interval = same(word, rook_interval_option);
        // --timeout is recognised only for wait; for watch it is an unknown option.
        bool timeout = waiting && same(word, rook_timeout_option);
        // Set before each check so that every fault names the word it found.
        p.word = word;
        if (!interval && !timeout) {
            p.fault = rook_live_fault::unknown_option;
            return p;
        }
        // Points at the flag of whichever option this is, so one check catches a repeat of either.
        bool& seen = interval ? have_interval : have_timeout;
        if (seen) {
            p.fault = rook_live_fault::repeated_option;
            return p;
        }
        seen = true;
        if (i + 1 >= nargs) {
            p.fault = rook_live_fault::missing_value;
            return p;
        }
        const char* value = args[++i];
        // For bad_value the word reported is the value, not the option.
        p.word = value;
        bool good = interval ? read_number(value, 1, rook_interval_max_ms, &p.args.interval_ms)
                             : read_number(value, 0, rook_timeout_max_s, &p.args.timeout_s);
        if (!good) {
            p.option = interval ? rook_interval_option : rook_timeout_option;
            p.fault = rook_live_fault::bad_value;
            return p;
        }
    }
    // No word is at fault when the whole line parsed.
    p.word = nullptr;
    return p;
}

void rook_live_print_fault(const char* command, const rook_live_parsed& parsed) {
    // A null word prints as empty text.
    const char* word = parsed.word != nullptr ? parsed.word : "";
    switch (parsed.fault) {
        case rook_live_fault::missing_value:
            std::fprintf(stderr, missing_value_message, word);
            break;
        case rook_live_fault::bad_value:
            // The option decides which message and which upper bound are printed.
            if (parsed.option != nullptr && same(parsed.option, rook_interval_option))
                std::fprintf(stderr, bad_interval_message, word, rook_interval_max_ms);
            else
                std::fprintf(stderr, bad_timeout_message, word, rook_timeout_max_s);
            break;
        case rook_live_fault::unknown_option:
            std::fprintf(stderr, unknown_option_message, command, word);
            break;
        case rook_live_fault::repeated_option:
            std::fprintf(stderr, repeated_option_message, word);
            break;
        // bad_key prints nothing here, and none has nothing to print.
        case rook_live_fault::none:
        case rook_live_fault::bad_key:
            break;
    }
}
