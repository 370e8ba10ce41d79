// The data API on "/_api/": GET lists store keys by prefix, POST stores
// fields and starts a script whose result the browser then waits for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/conn_loop.hpp"
#include "webkvd/calls/jobs.hpp"
#include "webkvd/http/exchange_part.hpp"
#include "webkvd/json/json.hpp"
#include "webkvd/net/connection.hpp"

// Result codes of api_request.  Any code but api_done reaches the browser as
// the chunk "{ \"result\": <code> }" of the already started reply.
inline constexpr int api_done = 0;          // reply complete, or left to the pending call
inline constexpr int api_bad_body = -1;     // POST body not a document the scanner accepts
inline constexpr int api_no_script = -2;    // method not GET/POST; script missing or not runnable
inline constexpr int api_bad_method = -3;   // "method" missing, not a string, or too long
inline constexpr int api_bad_uri = -4;      // GET URI too short or too long
inline constexpr int api_no_store = -5;     // POST: fields to store that the store did not keep
inline constexpr int api_too_long = -6;     // GET: no store connection; POST: no script started
inline constexpr int api_busy = jobs::call_busy;  // POST: the method runs and takes no further call now (methods file)

// Scripts started by calls that may run at once unless configured otherwise.
inline constexpr std::size_t default_max_scripts = 32;
// Scripts one client may start per second unless configured otherwise.
inline constexpr unsigned default_script_rate = 10;

// The directory scripts are looked up in, and how many scripts started by
// calls may run at once (a call beyond that gets api_too_long and starts
// nothing); set at start-up.
void api_configure(const std::string& scripts_dir, std::size_t max_scripts = default_max_scripts);
const std::string& scripts_dir();
std::size_t max_scripts();

// How many of them one client (client_group) may have running; 0 sets the
// default, a quarter of max_scripts() (at least one).  A call beyond it gets
// api_too_long at once, as one beyond max_scripts() does.
void api_set_scripts_per_client(std::size_t n);
std::size_t scripts_per_client();

// Scripts one client (client_group) may start per second; a call beyond
// that gets api_too_long at once and neither stores nor starts anything.
void api_set_script_rate(unsigned per_second);
unsigned script_rate();
// Takes one start of group's rate now (false when it has none left), and
// gives back one taken for a call that then started nothing.
bool script_rate_take(const std::string& group);
void script_rate_give_back(const std::string& group);

// Told of each field write once the store has acknowledged it (an empty
// value removed the key), whether or not the browser is still there.  Set
// at start-up by the module that follows the store's changes; null: nobody.
using api_write_observer = void (*)(std::string_view key, std::string_view value);
void api_observe_writes(api_write_observer fn);
void api_write_acknowledged(std::string_view key, std::string_view value);

// Ends a reply that api_request left open with the code chunk, as the router
// does for a code returned at once: final chunk, close once sent.
void api_reply_code(exchange_part& x, net::connection& c, int code);

// Serves one "/_api/" request on x.conn; path is the URI after the
// route's prefix.  The reply head always comes first, so every reply is a
// chunked 200.
int api_request(exchange_part& x, const net::http_message& m, std::string_view path);

// Context handed through a listing to api_list_entry for one prefix.
struct list_reply {
    net::connection* conn;  // where the entries are written
    int entries;            // entries written for the current prefix
    // The reply head waits for the first bytes of the body, so that head and
    // body leave in one write instead of the head alone while the daemon
    // answers.  The opening chunks of the reply (the document's and then the
    // first prefix's) wait until the daemon has answered: a reused link found
    // stale whose new connect fails is answered as a failed connect, with
    // nothing of the document written.
    bool head_held = false;
    bool open_held = false;
    bool prefix_held = false;
    // Entries framed as chunks and not yet queued (see api_list_flush).
    std::string pending;
};

// Queues the entries gathered in reply.pending.  Whoever writes anything
// else on the connection, or lets the loop run, flushes first.
void api_list_flush(list_reply& reply);

// Writes the reply head a listing held back, if it did.
void api_list_send_head(list_reply& reply);
// Writes the head and opening chunks a listing held back, if any.
void api_list_send_held(list_reply& reply);

// store_list_callback: adds one "key":"value" entry, as a chunk, to
// reply.pending (queued once a batch is full).  Returns store_entry_pause,
// everything flushed, once the client's output would be above net::high_mark,
// so that a slow reader holds back the listing instead of filling memory.
int api_list_entry(store_conn* c, void* ctx, const char* prefix, const char* key, const char* value);

// Writes the reply head that starts every "/_api/" reply.
void api_send_head(net::connection& c);

// The two operations.  The listing writes the head itself, with the first
// bytes of its body or its code chunk; the call writes the head itself, once its fields are stored (so a browser
// that has the head knows its fields are in the store), before any other
// byte of the reply.
int api_list(exchange_part& x, net::connection& c, std::string_view path);
int api_call(exchange_part& x, net::connection& c, const net::http_message& m);
