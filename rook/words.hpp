// rook's own command words and its plain exit statuses, shared by the
// command line's checks, the commands and the bulk commands.
#pragma once

#include <string_view>

constexpr int rook_exit_ok = 0;
constexpr int rook_exit_failure = 1;

// Command words of rook's own; the others are the request words they send.
constexpr char rook_word_listall[] = "listall";
constexpr char rook_word_export[] = "export";
constexpr char rook_word_import[] = "import";
constexpr char rook_word_save[] = "save";
constexpr char rook_word_watch[] = "watch";
constexpr char rook_word_wait[] = "wait";

// Bytes a store key cannot hold: a key ends at a blank, a line feed ends a request.
constexpr std::string_view rook_key_forbidden = " \n";

// True for a key the store can take in a request: not empty, no blank (it
// would end the key) and no line feed (it would end the request).
inline bool rook_is_store_key(std::string_view key) {
    return !key.empty() && key.find_first_of(rook_key_forbidden) == std::string_view::npos;
}
