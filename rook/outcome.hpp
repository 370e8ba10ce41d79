// What became of a request, the exit status each outcome gives in strict
// mode, and the one-line messages that name the key and the cause.
#pragma once

#include <string>
#include <string_view>

// Exit statuses of strict mode (rook(1) has the table).
constexpr int rook_exit_done = 0;
constexpr int rook_exit_usage = 1;        // unknown command, missing or malformed argument
constexpr int rook_exit_missing = 2;      // the store says the key has no value
constexpr int rook_exit_refused = 3;      // the store refused or did not save
constexpr int rook_exit_unreachable = 4;  // unreachable, silent, or a malformed answer

// Message of a store that cannot be connected to; the system's reason follows.
constexpr char rook_unreachable_text[] = "store unreachable: ";

enum class rook_answer {
    done,       // the store answered as asked
    missing,    // value reply without a value
    refused,    // an error answer (leading field "err")
    malformed,  // a frame or payload the reply form does not allow
    timed_out,  // nothing within the receive time-out
    lost,       // the connection closed or failed
};

// The strict exit status of an answer.
int rook_status_of(rook_answer answer);

// The answer a failed store_read_frame code stands for (errno as the read
// left it tells a time-out from a closed connection).
rook_answer rook_answer_of_read(int rc);

// Writes "rook: WHAT: CAUSE" as one line on standard error; detail, when
// given, follows the cause after ": " (control bytes shown as '?').
void rook_report(std::string_view what, rook_answer answer, std::string_view detail = {});

// Writes "rook: WHAT: TEXT" (text already one line) on standard error.
void rook_report_text(std::string_view what, std::string_view text);

// Text safe for one message line: control bytes become '?', and it is cut
// to a length a terminal line holds.
std::string rook_one_line(std::string_view text);

// "COMMAND KEY" for messages.
std::string rook_what(std::string_view command, std::string_view key);
