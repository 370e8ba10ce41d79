/*
 * Loads the TLS shared library at run time and routes the connection layer's calls into it. One
 * macro list of functions is expanded three times: into an enum of indices, an array of names in
 * the same order, and extern "C" entries that carry the library's names and signatures.
 * tls_library_open loads the library with dlopen and resolves every name into a local array. Only
 * when all names resolve does it publish them, with the handle, into the process-wide table. Each
 * entry fetches its function by index and ends the process if the table is empty, so a successful
 * tls_library_open must come before the first call through any entry.
 */
#include "webkvd/net/tls_library.hpp"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace net::detail {
namespace {

// Stops the build when the headers are of another major version, since the file name loaded below
// names major 3.
static_assert(OPENSSL_VERSION_MAJOR == 3, "the library name below follows the TLS library's major version");
// libcrypto comes with it as its dependency; a look-up through this handle
// searches both.
constexpr const char* tls_library_name = "libssl.so.3";
// Put in front of the unresolved function's name in the reason that tls_library_open returns.
constexpr const char* missing_function = "the TLS library lacks a function: ";
// Written to stderr, followed by the function's name and a newline, just before the process
// aborts.
constexpr const char* called_unopened = "webkvd: the TLS library was called before it was opened: ";

// Every function of the TLS library the connection layer and the headers it
// includes call: return type, name, parameters, arguments.
#define WEBKVD_TLS_FUNCTIONS(X)                                                                       \
    X(void, BIO_clear_flags, (BIO * b, int flags), (b, flags))                                        \
    X(long, BIO_ctrl, (BIO * bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))              \
    X(int, BIO_free, (BIO * a), (a))                                                                  \
    X(void*, BIO_get_data, (BIO * a), (a))                                                            \
    X(int, BIO_get_new_index, (void), ())                                                             \
    X(BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))                          \
    X(int, BIO_meth_set_ctrl, (BIO_METHOD * m, long (*ctrl)(BIO*, int, long, void*)), (m, ctrl))      \
    X(int, BIO_meth_set_read, (BIO_METHOD * m, int (*read)(BIO*, char*, int)), (m, read))             \
    X(int, BIO_meth_set_write, (BIO_METHOD * m, int (*write)(BIO*, const char*, int)), (m, write))    \
    X(BIO*, BIO_new, (const BIO_METHOD* type), (type))                                                \
    X(void, BIO_set_data, (BIO * a, void* ptr), (a, ptr))                                             \
    X(void, BIO_set_flags, (BIO * b, int flags), (b, flags))                                          \
    X(void, BIO_set_init, (BIO * a, int init), (a, init))                                             \
    X(void, ERR_clear_error, (void), ())                                                              \
    X(unsigned long, ERR_get_error, (void), ())                                                       \
    X(const char*, ERR_lib_error_string, (unsigned long e), (e))                                      \
    X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                   \
    X(int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))                                    \
    X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))    \
    X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                     \
    X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))                          \
    X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))                          \
    X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))                                        \
    X(int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char* str), (ctx, str))                     \
    X(void, SSL_CTX_set_default_passwd_cb, (SSL_CTX * ctx, pem_password_cb * cb), (ctx, cb))          \
    X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))               \
    X(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))               \
    X(int, SSL_CTX_set_num_tickets, (SSL_CTX * ctx, size_t num_tickets), (ctx, num_tickets))          \
    X(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                         \
    X(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type)) \
    X(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file), (ctx, file))        \
    X(int, SSL_accept, (SSL * ssl), (ssl))                                                            \
    X(int, SSL_do_handshake, (SSL * s), (s))                                                          \
    X(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))            \
    X(void, SSL_free, (SSL * ssl), (ssl))                                                             \
    X(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))                                \
    X(BIO*, SSL_get_rbio, (const SSL* s), (s))                                                        \
    X(int, SSL_has_pending, (const SSL* s), (s))                                                      \
    X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                          \
    X(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                \
    X(int, SSL_session_reused, (const SSL* s), (s))                                                   \
    X(void, SSL_set_accept_state, (SSL * s), (s))                                                     \
    X(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))                            \
    X(void, SSL_set_read_ahead, (SSL * s, int yes), (s, yes))                                         \
    X(void, SSL_set_shutdown, (SSL * ssl, int mode), (ssl, mode))                                     \
    X(int, SSL_shutdown, (SSL * s), (s))                                                              \
    X(int, SSL_version, (const SSL* s), (s))                                                          \
    X(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                         \
    X(const SSL_METHOD*, TLS_client_method, (void), ())                                               \
    X(const SSL_METHOD*, TLS_method, (void), ())                                                      \
    X(const SSL_METHOD*, TLS_server_method, (void), ())

// Each list entry becomes fn_<name> in list order, and function_count follows the last entry. So
// BIO_clear_flags is 0, BIO_ctrl is 1, and function_count equals the number of entries.
#define WEBKVD_TLS_INDEX(ret, name, params, args) fn_##name,
enum function_index { WEBKVD_TLS_FUNCTIONS(WEBKVD_TLS_INDEX) function_count };
#undef WEBKVD_TLS_INDEX

// The same list stringized in the same order, so function_names[fn_X] is "X". That pairing is what
// lets dlsym find each slot's symbol.
#define WEBKVD_TLS_NAME(ret, name, params, args) #name,
constexpr std::array<const char*, function_count> function_names = {WEBKVD_TLS_FUNCTIONS(WEBKVD_TLS_NAME)};
#undef WEBKVD_TLS_NAME

// The library's handle and its functions, found once; the process keeps the
// library mapped until it exits.
struct library {
    // Non-null only after a successful open; tls_library_open tests it to skip reloading.
    void* handle = nullptr;
    // Zero-initialized, so before an open every slot is null, which function_of treats as
    // unopened.
    std::array<void*, function_count> functions{};
};

// A function-local static, built on first use and shared by the open and by every entry.
library& lib() {
    static library l;
    return l;
}

// A function of the library for a call through its entry below.  Only code
// that has not opened the library can get here with it closed: that is a
// fault of the program, not of its input, so it ends the process.
void* function_of(function_index i) {
    void* fn = lib().functions[i];
    // A slot is either filled along with all the others or empty along with all of them, because
    // tls_library_open publishes the whole array at once. A null here therefore means no open has
    // succeeded.
    if (fn == nullptr) {
        std::fputs(called_unopened, stderr);
        std::fputs(function_names[i], stderr);
        std::fputc('\n', stderr);
        // An entry has the library's own signature and no way to report an error, so the process
        // ends instead.
        std::abort();
    }
    return fn;
}

}  // namespace

// reason is written only on failure. On success, including an earlier success, it is left as it
// was.
bool tls_library_open(std::string& reason) {
    library& l = lib();
    if (l.handle != nullptr) return true;
    // RTLD_NOW resolves the library's symbols at load, so an unresolvable dependency fails here
    // rather than on a later call. RTLD_LOCAL keeps its symbols out of the resolution of objects
    // loaded later. The look-ups below go through this handle.
    void* handle = ::dlopen(tls_library_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        // dlerror can return null. The library's file name then stands in as the reason.
        reason = why != nullptr ? why : tls_library_name;
        return false;
    }
    // Filled locally, so a name that fails to resolve partway through leaves the shared table
    // empty.
    std::array<void*, function_count> found{};
    for (std::size_t i = 0; i < function_count; ++i) {
        found[i] = ::dlsym(handle, function_names[i]);
        if (found[i] == nullptr) {
            // Reports the first name in list order that fails to resolve. Closing the handle lets
            // a later call try the whole load again.
            reason = std::string(missing_function) + function_names[i];
            ::dlclose(handle);
            return false;
        }
    }
    // The handle is set last, so a non-null handle always comes with a full table.
    l.functions = found;
    l.handle = handle;
    return true;
}

}  // namespace net::detail

// The entries the connection layer links against in place of the library's
// own: each calls the library's function of the same name.
#define WEBKVD_TLS_ENTRY(ret, name, params, args)                                         \
    extern "C" ret name params {                                                          \
        using fn_type = ret(*) params;                                                    \
        auto fn = reinterpret_cast<fn_type>(net::detail::function_of(net::detail::fn_##name)); \
        return fn args;                                                                   \
    }
// Defines one entry per listed function. return fn args forwards the arguments unchanged, and the
// form also holds for the entries that return void.
WEBKVD_TLS_FUNCTIONS(WEBKVD_TLS_ENTRY)
#undef WEBKVD_TLS_ENTRY
