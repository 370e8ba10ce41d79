// The text of a peer's or local address, kept with every connection.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstddef>
#include <string>

namespace net::detail {

// Dotted quad of an IPv4 address, written by hand: the library's text goes
// through inet_ntop and sprintf, a sixth of a short request's user time.
inline std::string dotted_quad(const boost::asio::ip::address_v4& a) {
    constexpr std::size_t longest = sizeof "255.255.255.255" - 1;
    constexpr unsigned hundred = 100, ten = 10;
    std::array<char, longest> out{};
    std::size_t n = 0;
    for (const unsigned char byte : a.to_bytes()) {
        if (n != 0) out[n++] = '.';
        const unsigned v = byte;
        if (v >= hundred) out[n++] = static_cast<char>('0' + v / hundred);
        if (v >= ten) out[n++] = static_cast<char>('0' + v / ten % ten);
        out[n++] = static_cast<char>('0' + v % ten);
    }
    return std::string(out.data(), n);
}

// The address as the logs and the handlers show it: IPv4 as a dotted quad,
// IPv6 in the library's canonical form.
inline std::string address_text(const boost::asio::ip::address& a) {
    return a.is_v4() ? dotted_quad(a.to_v4()) : a.to_string();
}

}  // namespace net::detail
