/*
 * Checks import files line by line and, for an atomic import, stores the loaded lines one at a
 * time while recording each key's earlier value so a failure can be undone. rook_import_check and
 * rook_import_load share read_checked and differ only in whether good lines are kept.
 * rook_import_apply expects lines from rook_import_load and a connected c: for each line it reads
 * the key, records a backup, then writes. On the first failure it stops and restores the backups,
 * over c after a refusal and otherwise over a newly opened connection.
 */
#include "rook/import_checked.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rook/commands.hpp"
#include "rook/exchange.hpp"
#include "rook/import_lines.hpp"
#include "rook/outcome.hpp"
#include "store/conn_blocking.hpp"

namespace {

constexpr char bad_line_message[] = "%s:%ld: %s\n";
constexpr char cannot_open_text[] = "cannot open: ";
constexpr char cannot_read_text[] = "cannot read: ";
constexpr char restored_text[] = "restored ";
constexpr char not_restored_text[] = "not restored ";

// A key the import changed, with what it held before.
struct backup {
    std::string key;
    bool had_value;
    std::string old_value;
};

// Reads and checks every line; keeps the good ones in *lines when given.
// The exit status: 0 when every line is good.
int read_checked(const char* file_name, std::vector<rook_import_line>* lines) {
    FILE* file = std::fopen(file_name, "r");
    if (file == nullptr) {
        rook_report_text(rook_what(rook_word_import, file_name), std::string(cannot_open_text) + std::strerror(errno));
        return rook_exit_usage;
    }
    char* buffer = nullptr;
    std::size_t size = 0;
    long number = 0;
    int status = rook_exit_done;
    ssize_t got = 0;
    while ((got = getline(&buffer, &size, file)) >= 0) {
        // Every line read is counted, blank and bad ones too, so messages carry the file's own
        // line numbers.
        ++number;
        // Searched in the raw bytes before trimming, since string functions would stop at a zero
        // byte.
        bool holds_zero = std::memchr(buffer, '\0', static_cast<std::size_t>(got)) != nullptr;
        char* line = rook_trim_line(buffer);
        if (const char* problem = rook_line_problem(line, holds_zero); problem != nullptr) {
            std::fprintf(stderr, bad_line_message, file_name, number, problem);
            status = rook_exit_usage;
            // Reading goes on after a bad line, so every bad line in the file is reported.
            continue;
        }
        if (lines == nullptr || rook_line_is_blank(line)) continue;
        const char* eq = std::strchr(line, '=');
        // A good non-blank line always holds "=", so eq is set; the key is the text before the
        // first "=" and the value everything after it.
        lines->push_back({number, std::string(line, static_cast<std::size_t>(eq - line)), std::string(eq + 1)});
    }
    // getline returns -1 both at end of file and on error; ferror tells them apart.
    if (std::ferror(file)) {
        rook_report_text(rook_what(rook_word_import, file_name), std::string(cannot_read_text) + std::strerror(errno));
        status = rook_exit_usage;
    }
    std::free(buffer);
    std::fclose(file);
    return status;
}

// One request built in c->buffer, sent, and its acknowledgement read.
rook_answer exchange_ack(store_conn* c, int frame_len, std::string_view* text) {
    // A request that could not be built is reported as malformed and nothing is sent.
    if (frame_len < 0) return rook_answer::malformed;
    if (!rook_send(c, frame_len)) return rook_answer::lost;
    return rook_read_ack(c, text);
}

// Puts each backed-up key back, newest first. True when all went back.
bool restore(store_conn* c, const std::vector<backup>& backups, const std::string& what) {
    bool all = true;
    // Newest first, so a key written by two lines ends up with its earliest backup, the value it
    // held before the import.
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
        int frame_len = it->had_value ? rook_build_set_bytes(c, it->key, it->old_value)
                                      : store_build_word_arg(c, store_word_remove, it->key.c_str());
        std::string_view text;
        // A fresh connection that could not be opened leaves fd negative, and each key is then
        // reported as lost.
        rook_answer answer = c->fd >= 0 ? exchange_ack(c, frame_len, &text) : rook_answer::lost;
        if (answer == rook_answer::done) {
            rook_report_text(what, restored_text + rook_one_line(it->key));
            continue;
        }
        all = false;
        rook_report(what, answer, std::string(not_restored_text) + it->key);
    }
    return all;
}

}  // namespace

int rook_import_check(const char* file_name) { return read_checked(file_name, nullptr); }

int rook_import_load(const char* file_name, std::vector<rook_import_line>* lines) {
    return read_checked(file_name, lines);
}

int rook_import_apply(store_conn* c, const char* file_name, const std::vector<rook_import_line>& lines) {
    std::vector<backup> backups;
    rook_answer failure = rook_answer::done;
    for (const rook_import_line& line : lines) {
        std::string what = rook_what(std::string(file_name) + ":" + std::to_string(line.number), line.key);
        std::string_view text;
        // What the key holds now, to put back if a later write fails.
        int frame_len = store_build_word_arg(c, store_word_get, line.key.c_str());
        // A get request that cannot be built counts as a lost exchange.
        rook_answer answer = frame_len < 0 || !rook_send(c, frame_len) ? rook_answer::lost : rook_answer::done;
        std::string_view value;
        if (answer == rook_answer::done) answer = rook_read_value(c, true, &value, &text);
        // A missing key is not a failure: it is backed up as absent.
        if (answer != rook_answer::done && answer != rook_answer::missing) {
            rook_report(what, answer, answer == rook_answer::refused ? text : std::string_view{});
            failure = answer;
            break;
        }
        bool had_value = answer == rook_answer::done;
        // The value reply's final "\n" is not part of the stored value.
        if (had_value && !value.empty() && value.back() == '\n') value.remove_suffix(1);
        // The backup is recorded before the write, so a write whose outcome is unknown is still
        // put back.
        backups.push_back({line.key, had_value, std::string(had_value ? value : std::string_view{})});

        answer = exchange_ack(c, rook_build_set_bytes(c, line.key, line.value), &text);
        if (answer == rook_answer::done) continue;
        rook_report(what, answer, answer == rook_answer::refused ? text : std::string_view{});
        // A refused write left the key as it was; after any other failure
        // its state is unknown, so it is put back too.
        if (answer == rook_answer::refused) backups.pop_back();
        failure = answer;
        break;
    }
    if (failure == rook_answer::done) return rook_exit_done;
    // Nothing was changed, for example the first read failed or the first write was refused.
    if (backups.empty()) return rook_status_of(failure);

    // Only a refusal leaves the connection in step; otherwise restore over
    // a new one.
    store_conn fresh{};
    store_conn* target = c;
    if (failure != rook_answer::refused) {
        fresh.fd = store_open_blocking();
        target = &fresh;
    }
    bool all = restore(target, backups, rook_what(rook_word_import, file_name));
    if (target == &fresh) store_close_blocking(&fresh);
    // A complete restore gives the refused status whatever the failure was.
    return all ? rook_exit_refused : rook_exit_unreachable;
}
