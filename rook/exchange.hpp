// One request and its reply as strict mode sees them: a send that reports
// failure, and readers that tell each reply form's outcomes apart.
//
// What the reply forms can tell: an acknowledgement is any payload, so only
// one whose leading field is "err" counts as a refusal; a value reply whose
// value is "none\n" means no value, so a stored value "none" reads as a
// missing key; any reply whose leading field is "err" is a refusal.
#pragma once

#include <functional>
#include <string_view>

#include "rook/outcome.hpp"
#include "store/conn.hpp"

// Writes the first n bytes of c->buffer whole. False when the connection
// fails or the send time-out passes (SIGPIPE is ignored in strict mode).
bool rook_send(store_conn* c, int n);

// Builds "set KEY VALUE\n" from byte ranges (an empty value stays a set);
// the frame length, or -1 when it does not fit in a frame.
int rook_build_set_bytes(store_conn* c, std::string_view key, std::string_view value);

// Longest value a set of key can carry in one frame.
long rook_value_limit(std::string_view key);

// True when the payload's leading field is "err".
bool rook_is_error_answer(std::string_view payload);

// Reads an acknowledgement. On refusal *text holds the daemon's payload
// (valid until the next read).
rook_answer rook_read_ack(store_conn* c, std::string_view* text);

// Reads a value reply. done: *value holds the value as the reply has it (its
// final "\n" included). With strict false the reply forms are read as the
// default printers read them: an error answer or a payload without two
// spaces is no value (missing), never refused or malformed.
rook_answer rook_read_value(store_conn* c, bool strict, std::string_view* value, std::string_view* text);

// Reads a list stream, handing each entry's key and value (as the entry has
// it, a final "\n" included) to on_entry. prefix_list: entries have the 4-character leading
// field of a prefix list (export's reading). Strict: an entry without a key
// and a value is malformed and an error answer a refusal; otherwise such
// frames are handed on as the list printer shows them.
rook_answer rook_read_stream(store_conn* c, bool strict, bool prefix_list,
                             const std::function<void(std::string_view key, std::string_view value)>& on_entry,
                             std::string_view* text);

// As rook_read_stream, but on_entry may end the reading early by returning
// false (the rest of the stream is left unread: the connection is then out of
// step and must not be used again); the answer is then done.
rook_answer rook_read_stream_while(store_conn* c, bool strict, bool prefix_list,
                                   const std::function<bool(std::string_view key, std::string_view value)>& on_entry,
                                   std::string_view* text);
