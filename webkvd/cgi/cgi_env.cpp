/*
 * Builds the "NAME=value" strings a CGI program starts with from the connection, the parsed
 * request, the script and the HTTPS flag. The fixed CGI/1.1 variables come first, then the
 * request's header fields as HTTP_* variables in name order, and PATH last, taken from settings()
 * or default_path.
 */
#include "webkvd/cgi/cgi_env.hpp"

#include <map>

#include "webkvd/cgi/settings.hpp"

namespace cgi {

namespace {

constexpr std::string_view http_prefix = "HTTP_";
constexpr const char* gateway_interface = "CGI/1.1";
// Interpreters built for CGI refuse to run unless the server says it
// started them on purpose.
constexpr const char* redirect_status = "200";

// Only letters, digits and '-' pass, because env_name turns '-' into '_'. If "X_Foo" were allowed,
// it and "X-Foo" would both become HTTP_X_FOO.
bool is_plain_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
        if (!ok) return false;
    }
    return true;
}

// Upper-cases ASCII letters and turns '-' into '_', so "X-Api-Key" becomes "HTTP_X_API_KEY".
std::string env_name(std::string_view field) {
    std::string n(http_prefix);
    for (char ch : field) {
        if (ch == '-')
            n.push_back('_');
        else if (ch >= 'a' && ch <= 'z')
            n.push_back(static_cast<char>(ch - 'a' + 'A'));
        else
            n.push_back(ch);
    }
    return n;
}

// Drops the port: "host:8080" gives "host", and "[::1]:8080" keeps its brackets as "[::1]". With
// no Host field the name is empty. An unclosed '[' makes find return npos, and npos + 1 wraps to
// 0, which also gives an empty name.
std::string host_name(const net::http_message& m) {
    const auto* host = m.header("Host");
    if (!host) return {};
    std::string_view h = host->value;
    if (!h.empty() && h.front() == '[') return std::string(h.substr(0, h.find(']') + 1));
    return std::string(h.substr(0, h.find(':')));
}

}  // namespace

std::vector<std::string> make_environment(const net::connection& c, const net::http_message& m, const script& s,
                                          bool is_https) {
    std::vector<std::string> env;
    auto add = [&env](std::string_view name, std::string_view value) {
        std::string v(name);
        v.push_back('=');
        v.append(value);
        env.push_back(std::move(v));
    };
    add("GATEWAY_INTERFACE", gateway_interface);
    add("SERVER_SOFTWARE", server_software);
    add("SERVER_PROTOCOL", m.proto);
    add("SERVER_NAME", host_name(m));
    add("SERVER_PORT", std::to_string(c.local_port()));
    add("REQUEST_METHOD", m.method);
    add("REQUEST_URI", m.target);
    add("QUERY_STRING", m.query);
    add("SCRIPT_NAME", s.script_name);
    add("SCRIPT_FILENAME", s.path);
    if (!s.path_info.empty()) add("PATH_INFO", s.path_info);
    add("DOCUMENT_ROOT", s.document_root);
    add("REMOTE_ADDR", c.peer_address());
    add("REMOTE_PORT", std::to_string(c.peer_port()));
    add("REDIRECT_STATUS", redirect_status);
    if (is_https) add("HTTPS", "on");
    // Set when there is a body or the request carried a non-negative length. The value is the size
    // of the body actually held, so "Content-Length: 0" gives CONTENT_LENGTH=0.
    if (!m.body.empty() || m.content_length >= 0) add("CONTENT_LENGTH", std::to_string(m.body.size()));
    if (const auto* ct = m.header("Content-Type")) add("CONTENT_TYPE", ct->value);

    // Repeated fields are joined, as HTTP allows.
    std::map<std::string, std::string> fields;
    // Content-Type and Content-Length already went out as CONTENT_TYPE and CONTENT_LENGTH above.
    for (const auto& h : m.headers) {
        if (!is_plain_field_name(h.name) || net::iequals(h.name, "Content-Type") ||
            net::iequals(h.name, "Content-Length") || net::iequals(h.name, "Proxy"))
            continue;
        std::string name = env_name(h.name);
        // Names that differ only in case map to the same key, so "accept: a" and "Accept: b" give
        // HTTP_ACCEPT=a, b.
        auto [it, fresh] = fields.emplace(name, std::string(h.value));
        if (!fresh) {
            it->second.append(", ");
            it->second.append(h.value);
        }
    }
    // std::map iterates in sorted key order, so these variables come out sorted by name.
    for (const auto& [name, value] : fields) add(name, value);

    const std::string& path = settings().program_path;
    add("PATH", path.empty() ? default_path : path);
    return env;
}

}  // namespace cgi
