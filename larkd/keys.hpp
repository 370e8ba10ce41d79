// The daemon's data and what each request does to it: one request payload
// in, its reply frame(s) appended to the client's output.
#pragma once

#include <map>
#include <string>
#include <string_view>

using larkd_keys = std::map<std::string, std::string, std::less<>>;

// What a request changed, enough to undo it.
struct larkd_change {
    bool changed = false;
    bool value_reply = false;   // inc/desc: the client expects a value reply
    std::string key;
    bool had_value = false;     // the key existed before, with old_value
    std::string old_value;
};

// Appends the framed reply to out; fills *change when the data changed.
void larkd_handle_request(larkd_keys& keys, std::string_view payload, std::string& out, larkd_change* change);

// Puts the key back as it was before the change.
void larkd_undo(larkd_keys& keys, const larkd_change& change);

// Appends the reply that tells the client its change was not kept: the
// refusal form of its own reply (an error acknowledgement, or for inc and
// desc a value reply with no value).
void larkd_append_not_saved(std::string& out, const larkd_change& change);

// Appends one frame holding payload.
void larkd_append_frame(std::string& out, std::string_view payload);
