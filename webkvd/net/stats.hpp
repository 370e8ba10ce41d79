// What the connection layer counts, for the status page: totals since
// start, the connections by state, and the addresses holding most slots.
// Reading any of it costs no I/O and goes through no table: the counts by
// state are kept as connections move, the busiest addresses in order as
// their slots are taken and given back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "webkvd/net/connection.hpp"

namespace net::stats {

// Totals since the process started; accepted client connections only.
struct totals {
    std::uint64_t accepted = 0;        // connections taken into the table
    std::uint64_t bytes_in = 0;        // request bytes read (after TLS decryption)
    std::uint64_t bytes_out = 0;       // reply bytes written (before TLS encryption)
    std::uint64_t tls_handshakes = 0;  // completed server handshakes
    std::uint64_t tls_resumed = 0;     // of those, resumed sessions (no certificate sent)
    std::uint64_t tls_failed = 0;      // handshakes that failed (the connection closed)
    // Reads completed on any connection, in or out (not shown on the page):
    // while it stands still, no new request or answer can have come in.
    std::uint64_t reads = 0;
};
const totals& counted();

// Where an accepted connection is.
enum class conn_state : std::uint8_t {
    tls_handshake,  // the TLS handshake is under way
    reading_head,   // a request head is due (a new connection, or one arriving)
    reading_body,   // a request body is arriving
    waiting,        // the request is in; its reply is being made (a call, the backend, a program)
    writing,        // reply bytes wait to be written
    idle,           // kept alive between two requests
    closing,        // closing; no more requests
};
inline constexpr std::size_t conn_state_count = static_cast<std::size_t>(conn_state::closing) + 1;
// The state names as the status page shows them, in conn_state order.
inline constexpr std::array<const char*, conn_state_count> conn_state_names{
    "tls_handshake", "reading_head", "reading_body", "waiting", "writing", "idle", "closing"};

// The connections in the table now: accepted ones by state (each counted
// under exactly one from its accept to its close), outbound ones in all.
struct census {
    std::array<std::size_t, conn_state_count> by_state{};
    std::size_t outbound = 0;  // connections to the backend and the access check
};
census connection_census();

// An address (the unit address_slots counts by) and the slots it holds.
struct address_load {
    std::string address;
    std::size_t slots = 0;
};
// The n addresses holding most slots, most first (ties: lower address first).
std::vector<address_load> busiest_addresses(std::size_t n);
// The per-address cap in force (loop::limits::max_per_address, or its default).
std::size_t per_address_cap();

// Called when a final reply head is queued on an accepted connection, with
// its status code, so the layer above can count replies by route.
using reply_fn = void (*)(connection& c, int status);
void set_reply_counter(reply_fn fn);

}  // namespace net::stats
