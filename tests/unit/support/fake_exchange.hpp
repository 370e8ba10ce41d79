// A client connection with the exchange part a module's handlers get from
// the router: the fake records what is written, the part's context slot
// holds the module's state, and resetting that slot is the exchange's close.
#pragma once

#include "support/fake_connection.hpp"
#include "webkvd/http/exchange_part.hpp"

struct fake_exchange : fake_connection {
    exchange_part x;

    fake_exchange() { x.conn = this; }
    fake_exchange(const fake_exchange&) = delete;
    fake_exchange& operator=(const fake_exchange&) = delete;
    // The context goes first, as at a real close: its close step may still
    // write to the connection.
    ~fake_exchange() override { x.context.reset(); }
};
