// The per-connection record of a client's exchanges (the client_state of
// the system's design notes).  It is the user_data of the client
// connection, made at its accept and destroyed at its close; the modules
// below the router see only its exchange_part, and keep their own state in
// its context slot, so that the close of the exchange is destroying that
// context.
#pragma once

#include <memory>

#include "webkvd/http/exchange_part.hpp"
#include "webkvd/net/connection.hpp"

// Index of a route in the router's table; none before the first request head.
inline constexpr int no_route = -1;

struct exchange : exchange_part {
    int route = no_route;         // route of the request in progress
    int sticky_route = no_route;  // once set, every request of the connection goes there
    // The access check allowed the request in progress (a program it names
    // is then not checked a second time).
    bool check_passed = false;
};

// A new record for the client connection c, or null without memory.
std::unique_ptr<exchange> exchange_new(net::connection& c, bool is_https);

// The record of client connection c, or null (a connection not yet
// accepted, or already closed).
exchange* exchange_of(const net::connection& c);
