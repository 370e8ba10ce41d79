// SIGHUP: the certificate and key of -c are read again and the access-log
// file is opened again, while everything else goes on (open connections
// keep their certificate; pending calls, uploads and relayed exchanges are
// not touched).  A certificate that does not load leaves the one in use; a
// log file that cannot be opened leaves the one open before.  Each outcome
// is logged, and counted on the status page's "reload" section.
#pragma once

#include "webkvd/main/config.hpp"

// Reloads on every SIGHUP from now on.  https: a TLS listener serves (so
// there is a certificate to read again).
void reload_on_hangup(const webkvd_config& cfg, bool https);

// Lines written (the certificate's lines: file, error, reason; the log's:
// path, the system's reason).
inline constexpr const char* reload_cert_done_format = "reload: certificate %s in use for new connections\n";
inline constexpr const char* reload_cert_failed_format =
    "reload: certificate %s not loaded, the one in use stays: %s: %s\n";
inline constexpr const char* reload_log_failed_format =
    "reload: access log %s not reopened, writing on to the file open before: %s\n";
