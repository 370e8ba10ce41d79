// rook's own command words and its plain exit statuses, shared by the
// command line's checks, the commands and the bulk commands.
#pragma once

constexpr int rook_exit_ok = 0;
constexpr int rook_exit_failure = 1;

// Command words of rook's own; the others are the request words they send.
constexpr char rook_word_listall[] = "listall";
constexpr char rook_word_export[] = "export";
constexpr char rook_word_import[] = "import";
constexpr char rook_word_save[] = "save";
constexpr char rook_word_watch[] = "watch";
constexpr char rook_word_wait[] = "wait";
