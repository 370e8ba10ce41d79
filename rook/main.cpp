// rook: one command against the store daemon per run.
#include <cstdio>
#include <cstdlib>

#include "rook/commands.hpp"
#include "rook/usage.hpp"
#include "store/conn_blocking.hpp"

namespace {

constexpr char connect_error_message[] = "connect to larkd error";

}  // namespace

int main(int argc, char** argv) {
    int nargs = argc - 1;
    char** args = argv + 1;
    // Help, the version and words rook cannot run are answered without the
    // daemon. With no words at all the daemon is reached first, so a bare
    // "rook" also checks that it is up.
    if (nargs >= 1) {
        rook_request request = rook_classify(nargs, args);
        if (request != rook_request::command) return rook_answer_without_daemon(request, nargs, args);
    }
    int fd = store_open_blocking();
    if (fd < 0) {
        std::perror(connect_error_message);
        return rook_exit_failure;
    }
    store_conn* c = static_cast<store_conn*>(std::calloc(1, sizeof(store_conn)));
    if (c == nullptr) return rook_exit_failure;
    c->fd = fd;
    c->profile = store_profile_blocking;
    int status = rook_run(c, nargs, args);
    store_close_blocking(c);
    std::free(c);
    return status;
}
