// Store frames: "magicv1 ", the payload length as seven digits, one separator
// byte, the payload. Building request frames, reading reply frames and
// splitting reply payloads.
#pragma once

#include "store/conn.hpp"

constexpr char store_magic[] = "magicv1 ";
constexpr int store_magic_size = 8;
constexpr int store_header_size = 16;
constexpr int store_length_offset = 8;
constexpr int store_length_digits = 7;
constexpr int store_max_payload = 9999999;   // what seven digits can frame
constexpr int store_entry_key_offset = 5;    // entries of a prefix list: 4-char field, space, key

// Request words.
constexpr char store_word_set[] = "set";
constexpr char store_word_remove[] = "remove";
constexpr char store_word_get[] = "get";
constexpr char store_word_inc[] = "inc";
constexpr char store_word_desc[] = "desc";
constexpr char store_word_list[] = "list";
constexpr char store_word_version[] = "version";
constexpr char store_list_all_arg[] = "__all__";     // list: every key
constexpr char store_version_arg[] = "__curr__";
constexpr char store_end_marker[] = "__end__";       // closes a list stream
constexpr char store_no_value[] = "none\n";          // value reply: the key has no value
constexpr char store_refusal_field[] = "err";        // leading field of a refusal: the change was not kept

// Converts base-10 text (leading blanks and one sign allowed) to a 32-bit int.
// 0 and *out set; 1 overflow; 2 underflow; 3 empty or trailing characters.
int store_parse_int(int* out, const char* text);

// Checks the 16 header bytes at the start of c->buffer (the separator byte
// becomes a terminator): the payload length, or -3 bad magic, -4 bad length.
int store_parse_header(store_conn* c);

// Reads one reply frame in pieces, whichever driver moves the bytes: the
// driver asks where the next bytes go, reads at most that many, and says how
// many came. Both drivers thus share every framing rule.
constexpr int store_frame_partial = 1;    // read on into the same part
constexpr int store_frame_payload = 2;    // header read; the payload starts

class store_frame_reader {
public:
    // Starts a frame: the 16 header bytes come first.
    void begin();
    // Where the next bytes go and how many are still missing (*n > 0). The
    // buffer grows (dropping its contents) only before a part starts. Null
    // when memory ran out.
    char* space(store_conn* c, int* n);
    // After n > 0 bytes came: store_frame_partial, store_frame_payload, or
    // store_ok once the frame is whole (payload terminated in c->buffer, its
    // length in c->received); -3 bad magic, -4 bad length.
    int took(store_conn* c, int n);
    // True once a byte of this frame has come.
    bool started() const { return payload_ || have_ > 0; }

private:
    bool payload_ = false;
    int want_ = store_header_size;
    int have_ = 0;
};

// Request builders. Each writes the whole frame into c->buffer and returns
// its length (16 + payload), or -1 when the payload would not fit in a frame
// or memory ran out; nothing is written then.
//   "WORD ARG\n"
int store_build_word_arg(store_conn* c, const char* word, const char* arg);
//   "list __all__\n"
int store_build_list_all(store_conn* c);
//   "version __curr__\n"
int store_build_version(store_conn* c);
//   "WORD A1 A2 ... An\n" with the first '=' of A1 turned into a space
//   (the command-line key=value form); n >= 1.
int store_build_keyvalue(store_conn* c, const char* word, const char* const* args, int n);
//   "WORD KEY VALUE\n" from byte ranges; "remove KEY\n" when word is "set"
//   and the value is empty.
int store_build_set(store_conn* c, const char* word, const char* key, int klen, const char* value, int vlen);

// True when the payload closes a list stream: its key or its value (without
// a final "\n") is exactly "__end__", or it contains "__end__" and has no
// entry shape (leading field, space, non-empty key, space, value). An entry
// whose key or value merely holds the marker among other text is an entry.
// Every reader of a list stream decides with this, before splitting.
// len < 0: the payload is a terminated string.
bool store_is_end(const char* payload, int len = -1);

// True for a payload that ends the stream although it is an entry of the
// daemon's data (its key or value is the marker): the daemon goes on with
// the rest of the stream, which is then never read as part of it.
bool store_end_is_entry(const char* payload, int len = -1);

// True when an acknowledgement refuses the change: its leading field is
// "err" (the daemon could not keep it and undid it).
bool store_is_refusal(const char* payload, int len);

// Value reply "F1 F2 VALUE": the value after the second space. False when a
// space is missing or the value is "none\n" (the key has no value).
bool store_split_value(const char* payload, int len, const char** value, int* vlen);

// Entry of a prefix list "LIST KEY VALUE\n": terminates the key in place and
// drops the value's final "\n". False (payload untouched) for a payload too
// short to hold a key or without a space after the key.
bool store_split_entry(char* payload, int len, char** key, char** value);

// Entry as the command-line list shows it: the text after the first space,
// with the next space turned into '='. Null when the payload has no space.
char* store_entry_as_assignment(char* payload);
