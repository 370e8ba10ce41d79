// Commands that move many keys in one run: import from a key=value file and
// save from the environment.
#pragma once

#include "store/conn.hpp"

// One set per usable line of the file; each acknowledgement is read and
// dropped. Strict: a refusal is named and the import goes on (exit 3 at the
// end); a silent or lost store ends it (exit 4); a file that cannot be read
// is exit 1. Returns the exit status.
int rook_import(store_conn* c, const char* file_name, bool strict);

// One set per environment entry that starts with prefix; no reply is read,
// except in strict mode, where refusals are named (exit 3 at the end) and a
// silent or lost store ends the run (exit 4). Returns the exit status.
int rook_save(store_conn* c, const char* prefix, char** environment, bool strict);
