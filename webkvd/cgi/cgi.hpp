// CGI/1.1 programs under the web root: started in their own directory with
// the request's meta-variables and body, their output read by the event loop
// and turned into the reply.
#pragma once

#include <cstddef>

#include "webkvd/cgi/script.hpp"
#include "webkvd/cgi/settings.hpp"
#include "webkvd/http/exchange_context.hpp"
#include "webkvd/net/connection.hpp"

namespace cgi {

// Starts the program and answers the request from its output.  The reply
// ends with the connection closing; until then cgi_owns_reply(slot) is true.
// The runner's context goes in slot, the exchange's: destroying it (the
// connection's close) kills a program still answering and frees everything
// it held.
void run(context_slot& slot, net::connection& c, const net::http_message& m, const script& s, bool is_https);


// Programs running or exited but not yet reaped.
std::size_t running_programs();

// Programs that may run at once; a request for one more is refused.
inline constexpr std::size_t max_running_programs = 16;

}  // namespace cgi

// True while a program is producing the reply of the exchange whose context
// is slot: whoever closes connections after local replies must leave the
// connection alone, the runner closes it.
bool cgi_owns_reply(const context_slot& slot);

// The client's output queue drained: output held back from a slow client
// is read from the program again.
void cgi_drained(const context_slot& slot);
