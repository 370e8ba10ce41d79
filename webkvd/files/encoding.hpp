// Content codings a client accepts (its Accept-Encoding lines) and the
// choice among the stored forms of a file: the file itself, FILE.br and
// FILE.gz.
#pragma once

#include <cstdint>
#include <string_view>

#include "webkvd/net/connection.hpp"

namespace files {

// Suffixes of the stored compressed forms of a file.
inline constexpr std::string_view gzip_suffix = ".gz";
inline constexpr std::string_view br_suffix = ".br";

enum class coding : std::uint8_t { identity, gzip, br };

// Weights are in thousandths: 1000 is q=1, 0 is q=0 (refused).
inline constexpr int full_weight = 1000;

// What the Accept-Encoding lines said of the codings served here.
struct accepted_codings {
    static constexpr int unlisted = -1;
    // The weight each was given by name ("x-gzip" names gzip too), and that of
    // "*"; unlisted when absent.  A coding named more than once gets its
    // lowest weight, so a "q=0" anywhere refuses it.
    int br = unlisted;
    int gzip = unlisted;
    int identity = unlisted;
    int any = unlisted;

    // The weight that applies to c: its own, else that of "*", else 0.
    int weight(coding c) const;
};

// Adds one Accept-Encoding value ("gzip;q=0.8, br, *;q=0") to a.  Names
// and parameter names are matched without regard to case; an element
// whose weight is not a valid qvalue is ignored.
void add_accept_encoding(std::string_view value, accepted_codings& a);

// Every Accept-Encoding line of m.  Without one, no coding is acceptable.
accepted_codings read_accept_encoding(const net::http_message& m);

// The form to send when FILE.br (has_br) and FILE.gz (has_gzip) exist: the
// acceptable coding of the highest weight, br on a tie; identity when
// neither is acceptable, or when the client gave identity by name a higher
// weight.  Identity is always possible (the file, or FILE.gz unpacked).
coding choose_coding(const accepted_codings& a, bool has_br, bool has_gzip);

}  // namespace files
