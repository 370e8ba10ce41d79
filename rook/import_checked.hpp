// import --check and import --atomic: every line checked before anything is
// stored, and an import that leaves the store as it was when a write fails.
#pragma once

#include <string>
#include <vector>

#include "store/conn.hpp"

// A good line of an import file, ready to store.
struct rook_import_line {
    long number;
    std::string key;
    std::string value;
};

// Checks every line of the file, writing "FILE:LINE: reason" on standard
// error for each bad one; stores nothing and needs no daemon. 0 when every
// line is good, else 1.
int rook_import_check(const char* file_name);

// Checks the file as --check does and keeps its good lines in *lines; 0
// when every line is good, else 1 (then nothing must be stored).
int rook_import_load(const char* file_name, std::vector<rook_import_line>* lines);

// Stores the loaded lines in order, reading each key's value before writing
// it. When a write is refused or fails, puts back the values it had changed,
// newest first, names each restored key, and returns 3 (4 when a key could
// not be put back). 0 when every line was stored.
int rook_import_apply(store_conn* c, const char* file_name, const std::vector<rook_import_line>& lines);
