// The TLS library (libssl with its libcrypto) is mapped into the process
// only when an HTTPS listener asks for it: a server with plain listeners
// never maps or relocates it, which is about 1.7 MiB of its resident memory
// on a device.  The connection layer calls the library as usual; each of
// those calls goes through an entry of tls_library.cpp that finds its
// function in the library once it is open.
#pragma once

#include <string>

namespace net::detail {

// Maps the TLS library (once; later calls only say whether it is there).
// False with the loader's reason when it cannot be mapped or lacks a
// function the connection layer calls.
bool tls_library_open(std::string& reason);

}  // namespace net::detail
