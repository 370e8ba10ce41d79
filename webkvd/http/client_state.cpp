/*
 * Allocates the record without throwing, and frees it only once both its client and backend
 * connection pointers are null.
 */
#include "webkvd/http/client_state.hpp"

#include <new>

client_state* client_state_new(net::connection& c, int is_https) {
    auto* cs = new (std::nothrow) client_state;
    if (!cs) return nullptr;
    cs->client.conn = &c;
    cs->is_https = is_https;
    return cs;
}

void client_state_release(client_state* cs) {
    if (cs != nullptr && !cs->client.conn && !cs->backend.conn) delete cs;
}
