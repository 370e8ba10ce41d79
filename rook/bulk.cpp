/*
 * Sends one store set for each usable line of a key=value file or each environment entry with a
 * given prefix, over one connection whose command word is set once. Each frame is built by
 * store_build_keyvalue from a single assignment, and one that cannot be built is skipped with a
 * message. Outside strict mode import reads and drops each acknowledgement and save reads nothing.
 * Strict mode goes through strict_set, which reads every acknowledgement and folds the outcome
 * into a status that starts at rook_exit_done.
 */
#include "rook/bulk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "rook/exchange.hpp"
#include "rook/import_lines.hpp"
#include "rook/outcome.hpp"
#include "rook/printers.hpp"
#include "rook/words.hpp"
#include "store/conn_blocking.hpp"

namespace {

constexpr char file_not_found_message[] = "file not found:%s\n";
constexpr char line_too_large_message[] = "line %ld too large, skipped\n";
constexpr char entry_too_large_message[] = "environment entry too large, skipped\n";
constexpr char cannot_open_text[] = "cannot open: ";
constexpr char too_large_text[] = "too large for one store request, not sent";

void set_word(store_conn* c) {
    // strncpy leaves a truncated copy unterminated, hence the explicit null.
    std::strncpy(c->command, store_word_set, store_command_size - 1);
    c->command[store_command_size - 1] = '\0';
}

// The key is the text before the first '=', or the whole text when there is none: "PATH=/bin"
// gives PATH.
std::string_view key_of(const char* assignment) {
    const char* eq = std::strchr(assignment, '=');
    return {assignment, eq == nullptr ? std::strlen(assignment) : static_cast<std::size_t>(eq - assignment)};
}

// Strict: sends one built set and reads its acknowledgement. The status so
// far is raised to 3 on a refusal; false when the store is gone (status 4).
bool strict_set(store_conn* c, int frame_len, const std::string& what, int* status) {
    if (!rook_send(c, frame_len)) {
        rook_report(what, rook_answer::lost);
        *status = rook_exit_unreachable;
        return false;
    }
    std::string_view text;
    rook_answer answer = rook_read_ack(c, &text);
    if (answer == rook_answer::done) return true;
    rook_report(what, answer, answer == rook_answer::refused ? text : std::string_view{});
    if (answer != rook_answer::refused) {
        *status = rook_exit_unreachable;
        return false;
    }
    // A refusal only replaces done, so an earlier usage status stays; an unreachable store always
    // overrides.
    if (*status == rook_exit_done) *status = rook_exit_refused;
    return true;
}

}  // namespace

int rook_import(store_conn* c, const char* file_name, bool strict) {
    FILE* file = std::fopen(file_name, "r");
    if (file == nullptr) {
        if (strict) {
            rook_report_text(rook_what(rook_word_import, file_name), std::string(cannot_open_text) + std::strerror(errno));
            return rook_exit_usage;
        }
        std::fprintf(stderr, file_not_found_message, file_name);
        // Outside strict mode a missing file is reported but the run still succeeds.
        return rook_exit_ok;
    }
    set_word(c);
    char* buffer = nullptr;
    std::size_t size = 0;
    long number = 0;
    int status = rook_exit_done;
    // getline reuses and grows buffer across lines; it is freed once after the loop.
    while (getline(&buffer, &size, file) >= 0) {
        ++number;
        char* line = rook_trim_line(buffer);
        if (!rook_line_usable(line)) continue;
        const char* args[] = {line};
        int frame_len = store_build_keyvalue(c, c->command, args, 1);
        std::string what;
        // In strict mode the message names the file and line number joined by a colon, plus the
        // key.
        if (strict) what = rook_what(std::string(file_name) + ":" + std::to_string(number), key_of(line));
        if (frame_len < 0) {
            if (!strict) {
                std::fprintf(stderr, line_too_large_message, number);
                continue;
            }
            rook_report_text(what, too_large_text);
            // Same rule as strict_set: a too-large line sets usage only while the status is still
            // done.
            if (status == rook_exit_done) status = rook_exit_usage;
            continue;
        }
        if (strict) {
            // A lost or silent store stops the loop; refusals let it continue.
            if (!strict_set(c, frame_len, what, &status)) break;
            continue;
        }
        store_send_once(c, frame_len);
        // A missing acknowledgement costs the receive time-out; the import goes on.
        (void)print_reply(c, true);
    }
    std::free(buffer);
    std::fclose(file);
    return status;
}

int rook_save(store_conn* c, const char* prefix, char** environment, bool strict) {
    set_word(c);
    std::size_t p = std::strlen(prefix);
    int status = rook_exit_done;
    // A null environment sends nothing and returns done.
    for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        // The prefix is matched against the whole entry, value included.
        if (std::strncmp(*entry, prefix, p) != 0) continue;
        // Entries without '=' carry no value and are skipped.
        if (std::strchr(*entry, '=') == nullptr) continue;
        const char* args[] = {*entry};
        int frame_len = store_build_keyvalue(c, c->command, args, 1);
        std::string what = strict ? rook_what(rook_word_save, key_of(*entry)) : std::string();
        if (frame_len < 0) {
            if (!strict) {
                std::fputs(entry_too_large_message, stderr);
                continue;
            }
            rook_report_text(what, too_large_text);
            if (status == rook_exit_done) status = rook_exit_usage;
            continue;
        }
        if (strict) {
            if (!strict_set(c, frame_len, what, &status)) break;
            continue;
        }
        // Non-strict save sends without reading replies.
        store_send_once(c, frame_len);
    }
    return status;
}
