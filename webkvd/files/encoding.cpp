/*
 * Reads a client's Accept-Encoding lines into one weight per coding, then picks which stored form
 * of a file to send. read_accept_encoding feeds each matching header value to add_accept_encoding,
 * which splits it at commas. add_element reads each piece's name and q parameter, and note folds
 * that weight into the accepted_codings fields. choose_coding then compares the br and gzip
 * weights, but only for forms that exist, against any weight given to identity by name.
 */
#include "webkvd/files/encoding.hpp"

#include <algorithm>

#include "webkvd/http/text.hpp"

namespace files {

namespace {

constexpr std::string_view accept_encoding_name = "Accept-Encoding";
constexpr std::string_view br_name = "br";
constexpr std::string_view gzip_name = "gzip";
constexpr std::string_view x_gzip_name = "x-gzip";  // the old name of gzip
constexpr std::string_view identity_name = "identity";
constexpr std::string_view any_name = "*";
constexpr std::string_view weight_name = "q";
constexpr std::size_t max_weight_decimals = 3;
constexpr int decimal_base = 10;

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths;
// -1 when text is not one.
int read_weight(std::string_view text) {
    // Works in thousandths, so "0.5" gives 0 plus 5×100 = 500. "1.0" gives 1000, while "1.5" is
    // refused by the ones-only digit check. "0.1234" has four decimals and gives -1.
    if (text.empty() || (text[0] != '0' && text[0] != '1')) return -1;
    const bool one = text[0] == '1';
    int value = one ? full_weight : 0;
    if (text.size() == 1) return value;
    if (text[1] != '.' || text.size() - 2 > max_weight_decimals) return -1;
    int scale = full_weight / decimal_base;
    for (char ch : text.substr(2)) {
        if (ch < '0' || ch > '9' || (one && ch != '0')) return -1;
        value += (ch - '0') * scale;
        scale /= decimal_base;
    }
    return value;
}

// The first mention of a coding takes its weight as it stands; each later mention keeps the
// smaller weight.
void note(int& slot, int weight) { slot = slot == accepted_codings::unlisted ? weight : std::min(slot, weight); }

// One list element: a name and its parameters ("gzip;q=0.5").
void add_element(std::string_view element, accepted_codings& a) {
    std::size_t semi = element.find(';');
    std::string_view name = http::trim(element.substr(0, semi));
    if (name.empty()) return;
    int weight = full_weight;
    while (semi != std::string_view::npos) {
        element.remove_prefix(semi + 1);
        semi = element.find(';');
        std::string_view param = http::trim(element.substr(0, semi));
        std::size_t eq = param.find('=');
        // Parameters other than q, or without '=', are passed over. If q appears more than once,
        // the last valid one counts.
        if (eq == std::string_view::npos || !net::iequals(param.substr(0, eq), weight_name)) continue;
        weight = read_weight(param.substr(eq + 1));
        // A bad q drops the whole element, so the name is left as it was rather than counted as
        // q=1.
        if (weight < 0) return;
    }
    if (net::iequals(name, br_name))
        note(a.br, weight);
    else if (net::iequals(name, gzip_name) || net::iequals(name, x_gzip_name))
        note(a.gzip, weight);
    else if (net::iequals(name, identity_name))
        note(a.identity, weight);
    else if (name == any_name)
        note(a.any, weight);
}

}  // namespace

int accepted_codings::weight(coding c) const {
    int own = c == coding::br ? br : c == coding::gzip ? gzip : identity;
    if (own != unlisted) return own;
    return any != unlisted ? any : 0;
}

void add_accept_encoding(std::string_view value, accepted_codings& a) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        // Empty pieces, as in "gzip,,br", reach add_element with an empty name and add nothing.
        add_element(value.substr(0, comma), a);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

accepted_codings read_accept_encoding(const net::http_message& m) {
    accepted_codings a;
    for (const auto& h : m.headers)
        if (net::iequals(h.name, accept_encoding_name)) add_accept_encoding(h.value, a);
    return a;
}

coding choose_coding(const accepted_codings& a, bool has_br, bool has_gzip) {
    const int br = has_br ? a.weight(coding::br) : 0;
    const int gzip = has_gzip ? a.weight(coding::gzip) : 0;
    // A missing form counts as weight 0. With has_br false, br=0 and gzip=0 give identity even if
    // the client lists br.
    if (br <= 0 && gzip <= 0) return coding::identity;
    const coding best = br >= gzip ? coding::br : coding::gzip;
    const int best_weight = std::max(br, gzip);
    // Identity wins only when its own named weight is strictly higher. For example, gzip at 800
    // and "identity;q=0.9" at 900 give identity; "*" alone never chooses identity.
    return a.identity > best_weight ? coding::identity : best;
}

}  // namespace files
