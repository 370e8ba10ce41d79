// watch PREFIX: the listing once, then one line per key that changed,
// appeared or went, polled every interval until a stop signal.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rook/exchange.hpp"
#include "rook/json_print.hpp"
#include "rook/live.hpp"
#include "rook/printers.hpp"
#include "store/conn_blocking.hpp"
#include "store/frame.hpp"

namespace {

// Keys and values held from one poll to the next, per listing; the
// previous listing is held too while the new one is compared with it.
constexpr std::size_t listing_max_bytes = 64u << 20;
constexpr char too_large_text[] = "listing over %zu bytes, too large to watch";
constexpr char output_failed_text[] = "cannot write standard output: ";
constexpr int too_large_text_room = 64;

volatile sig_atomic_t stop_asked = 0;

extern "C" void on_stop(int) { stop_asked = 1; }

using listing = std::vector<std::pair<std::string, std::string>>;
using held_keys = std::map<std::string, std::string>;

// Stop signals are caught and blocked except while asleep, so one that comes
// during a poll ends the watch after it and none is lost before a sleep.
void catch_stops(sigset_t* asleep) {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction before {};
        sigaction(sig, nullptr, &before);
        // A signal the shell had ignored (a job started with "&" in a
        // script) stays ignored, as it would for any other command.
        if (before.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
        sigaddset(&stops, sig);
    }
    sigprocmask(SIG_BLOCK, &stops, asleep);
    sigdelset(asleep, SIGINT);
    sigdelset(asleep, SIGTERM);
}

void print_entry(bool json, const std::string& key, const std::string& value, bool present) {
    if (json) {
        rook_json_print_change(key, value, present);
        return;
    }
    std::string line(key);
    line.append(1, '=');
    if (present) line.append(value);
    print_line(line);
}

void print_snapshot(bool json, const listing& entries) {
    if (!json) {
        for (const auto& [key, value] : entries) print_entry(false, key, value, true);
        return;
    }
    rook_json_object object;
    for (const auto& [key, value] : entries) {
        std::string_view v = value;
        if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
        object.member(key, v);
    }
}

// One line per key whose value differs between before and now, in key order.
void print_changes(bool json, const held_keys& before, const held_keys& now) {
    auto b = before.begin();
    auto n = now.begin();
    while (b != before.end() || n != now.end()) {
        if (n == now.end() || (b != before.end() && b->first < n->first)) {
            print_entry(json, b->first, {}, false);
            ++b;
        } else if (b == before.end() || n->first < b->first) {
            print_entry(json, n->first, n->second, true);
            ++n;
        } else {
            if (b->second != n->second) print_entry(json, n->first, n->second, true);
            ++b;
            ++n;
        }
    }
}

held_keys held_of(listing&& entries) {
    held_keys held;
    for (auto& [key, value] : entries) held.emplace(std::move(key), std::move(value));
    return held;
}

}  // namespace

int rook_watch(const rook_live_args& args, bool json, const std::string& what) {
    sigset_t asleep;
    catch_stops(&asleep);
    // Every line reaches a pipe as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string prefix(args.key);
    rook_link link;
    held_keys held;
    bool first = true;
    long long next_poll = store_now_ms();
    for (;;) {
        listing entries;
        std::size_t bytes = 0;
        std::string_view refusal;
        rook_answer answer = link.exchange(
            [&prefix](store_conn* c) { return store_build_word_arg(c, store_word_list, prefix.c_str()); },
            [&](store_conn* c) {
                return rook_read_stream_while(c, true, false, [&](std::string_view key, std::string_view value) {
                    bytes += key.size() + value.size();
                    // Past the bound the watch ends: the rest is not read.
                    if (bytes > listing_max_bytes) return false;
                    entries.emplace_back(key, value);
                    return true;
                }, &refusal);
            });
        if (answer != rook_answer::done) {
            link.report(what, answer, refusal);
            return rook_status_of(answer);
        }
        if (bytes > listing_max_bytes) {
            char text[sizeof too_large_text + too_large_text_room];
            std::snprintf(text, sizeof text, too_large_text, listing_max_bytes);
            rook_report_text(what, text);
            return rook_exit_usage;
        }
        if (first) {
            print_snapshot(json, entries);
            held = held_of(std::move(entries));
            first = false;
        } else {
            held_keys now = held_of(std::move(entries));
            print_changes(json, held, now);
            held.swap(now);
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            // A reader that has gone ends the watch as a stop signal does.
            if (errno == EPIPE) return rook_exit_done;
            rook_report_text(what, std::string(output_failed_text) + std::strerror(errno));
            return rook_exit_usage;
        }
        if (stop_asked) return rook_exit_done;
        next_poll += args.interval_ms;
        long long now = store_now_ms();
        // After a slow poll the next one starts at once, not in a burst.
        if (next_poll < now) next_poll = now;
        rook_pause_ms(next_poll - now, &asleep);
        if (stop_asked) return rook_exit_done;
    }
}
