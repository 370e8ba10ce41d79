#include "webkvd/router/exchange.hpp"

#include <new>

std::unique_ptr<exchange> exchange_new(net::connection& c, bool is_https) {
    // The one place the record is made: without memory the accept is
    // answered with the failure reply instead (router.cpp).
    try {
        auto x = std::make_unique<exchange>();
        x->conn = &c;
        x->is_https = is_https;
        return x;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

exchange* exchange_of(const net::connection& c) { return static_cast<exchange*>(c.user_data); }
