/*
 * Reads the daemon's replies through the blocking driver and prints them on standard output. Each
 * printer first calls store_read_frame, then works on the payload left in c->buffer with
 * c->received bytes; a failed read returns its code with nothing printed for that frame. List
 * streams go through read_stream, which hands every entry frame to a lambda until the end frame.
 * Export output escapes the characters that stay special inside double quotes, so evaluating a
 * statement only assigns.
 */
#include "rook/printers.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "store/conn_blocking.hpp"

namespace {

constexpr char export_open[] = "export ";
constexpr char export_assign[] = "=\"";
constexpr char export_close[] = "\";";
constexpr char not_exported_message[] = "not exported, not a shell name:%s\n";
constexpr char shell_specials[] = "\\\"$`";   // still special inside double quotes

void put(const char* text, std::size_t n) { std::fwrite(text, 1, n, stdout); }

// Prints the text, adding a line feed unless it ends with one.
void put_line(const char* text, std::size_t n) {
    put(text, n);
    // An empty payload still gives one line feed, so every reply takes exactly one output line.
    if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stdout);
}

bool is_name_start(char ch) { return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool is_name_char(char ch) { return is_name_start(ch) || (ch >= '0' && ch <= '9'); }

// A name the shell accepts as a variable: a letter or '_', then letters, digits, '_'.
bool is_shell_name(const char* key) {
    // An empty key fails here, because its first byte is the terminator.
    if (!is_name_start(key[0])) return false;
    for (const char* p = key + 1; *p != '\0'; ++p)
        if (!is_name_char(*p)) return false;
    return true;
}

void put_quoted(const char* value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The NUL test is needed: strchr finds the terminator when asked for '\0', so without it
        // every NUL byte would get a backslash.
        if (value[i] != '\0' && std::strchr(shell_specials, value[i]) != nullptr) std::fputc('\\', stdout);
        std::fputc(value[i], stdout);
    }
}

// Reads frames up to the end frame, handing each entry payload to print.
template <typename Print>
int read_stream(store_conn* c, Print print) {
    for (;;) {
        int rc = store_read_frame(c);
        if (rc != store_ok) return rc;
        // The end frame is tested before printing, so it is never printed; a read failure
        // mid-stream leaves the entries already printed on stdout.
        if (store_is_end(c->buffer, c->received)) return store_ok;
        print(c->buffer, c->received);
    }
}

}  // namespace

int print_reply(store_conn* c, bool quiet) {
    int rc = store_read_frame(c);
    // In quiet mode the frame is still read, so the reply is consumed even though nothing is
    // printed.
    if (rc == store_ok && !quiet) put_line(c->buffer, static_cast<std::size_t>(c->received));
    return rc;
}

int print_value(store_conn* c) {
    int rc = store_read_frame(c);
    if (rc != store_ok) return rc;
    const char* value = nullptr;
    int n = 0;
    if (store_split_value(c->buffer, c->received, &value, &n))
        put_line(value, static_cast<std::size_t>(n));
    else
        put_line("", 0);
    return store_ok;
}

int print_list(store_conn* c) {
    return read_stream(c, [](char* payload, int len) {
        char* line = store_entry_as_assignment(payload);
        // The printed length runs from the returned line to the payload's end; entries the driver
        // cannot turn into an assignment are skipped.
        if (line != nullptr) put_line(line, static_cast<std::size_t>(payload + len - line));
    });
}

int print_export(store_conn* c) {
    return read_stream(c, [](char* payload, int len) {
        char* key = nullptr;
        char* value = nullptr;
        if (!store_split_entry(payload, len, &key, &value)) return;
        print_export_statement(key, value);
    });
}

void print_line(std::string_view text) { put_line(text.data(), text.size()); }

void print_export_statement(std::string_view key, std::string_view value) {
    // Copied into a std::string so that is_shell_name gets a terminated string from a string_view.
    const std::string name(key);
    if (!is_shell_name(name.c_str())) {
        std::fflush(stdout);
        std::fprintf(stderr, not_exported_message, name.c_str());
        return;
    }
    // For key A and value x"y this writes export A="x\"y"; with no line feed, so several
    // statements share one line.
    put(export_open, sizeof export_open - 1);
    put(name.data(), name.size());
    put(export_assign, sizeof export_assign - 1);
    put_quoted(value.data(), value.size());
    put(export_close, sizeof export_close - 1);
}
