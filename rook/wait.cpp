// wait KEY[=VALUE]: polls the key until it holds the value (or any value,
// or none with "KEY="), or the time-out passes.
#include <cstdio>
#include <string>

#include "rook/exchange.hpp"
#include "rook/live.hpp"
#include "store/conn_blocking.hpp"
#include "store/frame.hpp"

namespace {

constexpr char timed_out_text[] = "timed out after %ld s";
constexpr int timed_out_text_room = 24;
constexpr long long ms_per_s = 1000;

}  // namespace

int rook_wait(const rook_live_args& args, const std::string& what) {
    const std::string key(args.key);
    bool limited = args.timeout_s != rook_no_timeout;
    long long deadline = store_now_ms() + args.timeout_s * ms_per_s;
    rook_link link;
    for (;;) {
        std::string_view value, text;
        rook_answer answer = link.exchange(
            [&key](store_conn* c) { return store_build_word_arg(c, store_word_get, key.c_str()); },
            [&](store_conn* c) { return rook_read_value(c, true, &value, &text); });
        if (answer != rook_answer::done && answer != rook_answer::missing) {
            link.report(what, answer, text);
            return rook_wait_unreachable;
        }
        bool present = answer == rook_answer::done;
        // The value reply ends with a line feed that is not part of the value.
        if (present && !value.empty() && value.back() == '\n') value.remove_suffix(1);
        bool reached = args.any_value ? present : args.value.empty() ? !present : present && value == args.value;
        if (reached) return rook_wait_reached;
        long long now = store_now_ms();
        if (limited && now >= deadline) {
            char message[sizeof timed_out_text + timed_out_text_room];
            std::snprintf(message, sizeof message, timed_out_text, args.timeout_s);
            rook_report_text(what, message);
            return rook_wait_timed_out;
        }
        long long pause = args.interval_ms;
        if (limited && deadline - now < pause) pause = deadline - now;
        rook_pause_ms(pause, nullptr);
    }
}
