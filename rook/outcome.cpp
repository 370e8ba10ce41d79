/*
 * Maps each rook_answer to a strict exit status and to a message cause, turns a failed frame read
 * into an answer, and writes the one-line messages on standard error. rook_report builds "CAUSE"
 * or "CAUSE: DETAIL" from cause_of and hands it to rook_report_text, which adds the "rook: "
 * prefix and the WHAT part. Both detail and keys pass through rook_one_line first, so no message
 * is longer than one line. Standard output is flushed before each message is written, so whatever
 * was printed comes first.
 */
#include "rook/outcome.hpp"

#include <cerrno>
#include <cstdio>

#include "store/conn.hpp"

namespace {

constexpr char message_prefix[] = "rook: ";
constexpr char cause_missing[] = "key missing";
constexpr char cause_refused[] = "refused by the store";
constexpr char cause_malformed[] = "malformed answer from the store";
constexpr char cause_timed_out[] = "no answer from the store within 2 s";
constexpr char cause_lost[] = "connection to the store lost";
constexpr char cause_done[] = "done";
constexpr std::size_t detail_max = 120;  // bytes of a daemon's text shown in a message
constexpr char cut_mark[] = "...";
constexpr unsigned char first_printable = 0x20;
constexpr unsigned char delete_byte = 0x7f;

const char* cause_of(rook_answer answer) {
    switch (answer) {
        case rook_answer::done: return cause_done;
        case rook_answer::missing: return cause_missing;
        case rook_answer::refused: return cause_refused;
        case rook_answer::malformed: return cause_malformed;
        case rook_answer::timed_out: return cause_timed_out;
        case rook_answer::lost: return cause_lost;
    }
    // Reached only for a value outside the listed enumerators; it is treated as a malformed
    // answer.
    return cause_malformed;
}

}  // namespace

int rook_status_of(rook_answer answer) {
    switch (answer) {
        case rook_answer::done: return rook_exit_done;
        case rook_answer::missing: return rook_exit_missing;
        case rook_answer::refused: return rook_exit_refused;
        // All three read failures share the unreachable status, so a script cannot tell a time-out
        // from a closed connection by the status alone.
        case rook_answer::malformed:
        case rook_answer::timed_out:
        case rook_answer::lost: return rook_exit_unreachable;
    }
    return rook_exit_unreachable;
}

rook_answer rook_answer_of_read(int rc) {
    // The driver's framing codes are checked before errno, because errno may hold a stale value
    // when the read failed on the frame's form rather than on the socket.
    if (rc == store_err_magic || rc == store_err_length) return rook_answer::malformed;
    // The blocking driver's read gives -1 for all of these; errno tells
    // the kernel's receive time-out from an end of stream or an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return rook_answer::timed_out;
    return rook_answer::lost;
}

std::string rook_one_line(std::string_view text) {
    // Only one trailing line feed is dropped, and before the length check: a 121-byte text ending
    // in "\n" becomes 120 bytes and is not cut.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string out;
    bool cut = text.size() > detail_max;
    if (cut) text = text.substr(0, detail_max);
    out.reserve(text.size() + sizeof cut_mark);
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        // Bytes at 0x80 and above are kept as they are, so UTF-8 text passes through unchanged.
        out += (b < first_printable || b == delete_byte) ? '?' : ch;
    }
    if (cut) out += cut_mark;
    return out;
}

std::string rook_what(std::string_view command, std::string_view key) {
    std::string out(command);
    // An empty key gives the command alone, for example "listall"; a non-empty key is cleaned like
    // any detail.
    if (!key.empty()) out.append(1, ' ').append(rook_one_line(key));
    return out;
}

void rook_report_text(std::string_view what, std::string_view text) {
    std::string line(message_prefix);
    if (!what.empty()) line.append(what).append(": ");
    line.append(text).append(1, '\n');
    // Flushing stdout first keeps already printed output ahead of the message when both streams go
    // to the same place.
    std::fflush(stdout);
    // The whole line goes out in one fwrite rather than in pieces.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void rook_report(std::string_view what, rook_answer answer, std::string_view detail) {
    std::string text(cause_of(answer));
    if (!detail.empty()) text.append(": ").append(rook_one_line(detail));
    rook_report_text(what, text);
}
