// import --check and import --atomic: every line checked before anything is
// stored, and an import that leaves the store as it was when a write fails.
#pragma once

#include "store/conn.hpp"

// Checks every line of the file, writing "FILE:LINE: reason" on standard
// error for each bad one; stores nothing and needs no daemon. 0 when every
// line is good, else 1.
int rook_import_check(const char* file_name);

// Checks the file as --check does (1 and nothing stored when a line is bad),
// then stores the lines in order, reading each key's value before writing
// it. When a write is refused or fails, puts back the values it had changed,
// newest first, names each restored key, and returns 3 (4 when a key could
// not be put back or the store could not be reached).
int rook_import_atomic(store_conn* c, const char* file_name);
