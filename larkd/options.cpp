/*
 * Reads larkd's command line with getopt_long into a larkd_options, starting from the socket path
 * store_socket_path returns. A false return means the caller should exit; *help tells a requested
 * usage or version text apart from a wrong command line.
 */
#include "larkd/options.hpp"

#include <getopt.h>

#include <cstdio>

#include "store/conn.hpp"

namespace {

constexpr char usage_text[] =
    "usage: larkd [-s SOCKET] [-f DATAFILE] [-d]\n"
    "  -s SOCKET    Unix socket to listen on (default: $LARKD_SOCKET or /tmp/.larkd_server_sock)\n"
    "  -f DATAFILE  load the keys from DATAFILE at start and save them there after every change\n"
    "  -d           run in the background once the socket accepts connections\n"
    "  -h, --help   this text\n"
    "  --version    the version\n"
    "Development store daemon: keeps the keys rook and webkvd read and write.\n"
    "See larkd(8).\n";
constexpr char version_format[] = "larkd %s\n";
constexpr char short_options[] = "s:f:dh";
// getopt_long's values for the long-only options.
constexpr int version_key = 0x100;
// 0x100 lies above any character value, so the version entry cannot collide with a short option
// letter.
const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_key},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

bool larkd_parse_options(int argc, char** argv, larkd_options* options, bool* help) {
    // The default is filled first so that -s replaces it.
    options->socket_path = store_socket_path();
    *help = false;
    int opt = 0;
    while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (opt) {
            case 's': options->socket_path = optarg; break;
            case 'f': options->data_file = optarg; break;
            case 'd': options->daemon = true; break;
            // help is set only here and for --version, so the caller exits 0; an unknown option
            // reaches default with help left false.
            case 'h':
                *help = true;
                std::fputs(usage_text, stdout);
                return false;
            case version_key:
                *help = true;
                std::printf(version_format, LARKD_VERSION);
                return false;
            default:
                std::fputs(usage_text, stderr);
                return false;
        }
    }
    // Operands left after the options are rejected.
    if (optind < argc) {
        std::fputs(usage_text, stderr);
        return false;
    }
    return true;
}
