#include "webkvd/files/gunzip.hpp"

#include <unistd.h>
#include "webkvd/files/zlib_library.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>

#include "webkvd/http/log.hpp"
#include "webkvd/http/status.hpp"
#include "webkvd/net/clock.hpp"

namespace files {

namespace {

// Unpacked bytes per chunk, and compressed bytes per read.
constexpr std::size_t piece_bytes = 64 * 1024;
constexpr std::size_t input_bytes = 16 * 1024;
// The chunk size goes in front as eight hex digits (leading zeros are
// allowed), so the room for it is known before the data is unpacked.
constexpr int size_digits = 8;
constexpr std::string_view crlf = "\r\n";
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::size_t hex_base = 16;
constexpr std::size_t frame_room = size_digits + 2;  // digits and CRLF
constexpr std::string_view last_chunk = "0\r\n\r\n";
// zlib's window bits for gzip data only (a zlib or raw stream is refused).
constexpr int gzip_window_bits = 16 + MAX_WBITS;

// Room for the bytes unpacked in one piece, first (times the size of the
// input, at least first_room_bytes) and as it grows.
constexpr std::size_t first_room_factor = 4;
constexpr std::size_t first_room_bytes = 64 * 1024;
constexpr std::size_t room_growth = 2;
// A gzip member's last field: the unpacked size, little-endian.
constexpr std::size_t gzip_size_bytes = 4;
constexpr std::size_t byte_bits = 8;

std::size_t live_unpackers = 0;

// The size line of a chunk of size bytes, frame_room characters at at.
void put_chunk_size(char* at, std::size_t size) {
    for (int i = size_digits - 1; i >= 0; --i, size /= hex_base) at[i] = hex_digits[size % hex_base];
    at[size_digits] = crlf[0];
    at[size_digits + 1] = crlf[1];
}

class unpacker : public exchange_context {
public:
    unpacker(net::connection& c, open_file& gz) : c_(&c), gz_(std::move(gz)) {}
    ~unpacker() override { finish(); }

    bool start() {
        if (zlib::inflate_init2(&z_, gzip_window_bits) != Z_OK) return false;
        input_ = std::make_unique<unsigned char[]>(input_bytes);
        live_ = true;
        ++live_unpackers;
        return true;
    }
    bool active() const { return live_; }

    enum class step : std::uint8_t { more, end, fail };

    // The next chunk, framed, into out (empty when nothing was unpacked).
    step next(std::string& out) {
        out.resize(frame_room + piece_bytes);
        z_.next_out = reinterpret_cast<unsigned char*>(out.data() + frame_room);
        z_.avail_out = static_cast<uInt>(piece_bytes);
        step s = unpack();
        const std::size_t got = piece_bytes - z_.avail_out;
        if (got == 0) {
            out.clear();
            return s;
        }
        put_chunk_size(out.data(), got);
        out.resize(frame_room + got);
        out.append(crlf);
        return s;
    }

    // Queues chunks until the queue is past its high mark or the body ends.
    void pump() {
        while (live_ && c_->queued() <= net::high_mark) {
            if (c_->closing()) return finish();  // nobody takes the rest
            std::string piece;
            step s = next(piece);
            if (!piece.empty()) c_->send(std::move(piece));
            if (s != step::more) return end(s);
        }
    }

    // The body ended (s: end) or failed (s: fail); the connection closes.
    void end(step s) {
        if (s == step::end)
            c_->send(last_chunk);
        else
            notice_corrupt();
        finish();
        c_->close_after_send();
    }

    void notice_corrupt() const {
        const long now_s = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(net::now().time_since_epoch()).count());
        if (path_notice_due(corrupt_gzip_format, 0, now_s))
            notice(corrupt_gzip_level, corrupt_gzip_format, gz_.real_path().c_str());
    }

private:
    // Unpacks into next_out until it is full or the input ends.  Members
    // follow one another as gzip allows; the end must fall on a member's end.
    step unpack() {
        while (z_.avail_out > 0) {
            if (z_.avail_in == 0 && !eof_ && !refill()) return step::fail;
            if (z_.avail_in == 0) return member_ended_ ? step::end : step::fail;
            const int rc = zlib::inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                member_ended_ = true;
                if (zlib::inflate_reset(&z_) != Z_OK) return step::fail;
            } else if (rc == Z_OK) {
                member_ended_ = false;
            } else {
                return step::fail;
            }
        }
        return step::more;
    }

    bool refill() {
        for (;;) {
            ssize_t n = ::pread(gz_.fd(), input_.get(), input_bytes, static_cast<off_t>(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) eof_ = true;
            offset_ += static_cast<std::uint64_t>(n);
            z_.next_in = input_.get();
            z_.avail_in = static_cast<uInt>(n);
            return true;
        }
    }

    // Gives back zlib's memory, the buffer and the file at once: the
    // context itself stays until the connection closes.
    void finish() {
        if (!live_) return;
        zlib::inflate_end(&z_);
        input_.reset();
        gz_ = open_file();
        live_ = false;
        --live_unpackers;
    }

    net::connection* c_;  // outlives the context: the exchange's slot goes at its close
    open_file gz_;
    z_stream z_{};
    std::unique_ptr<unsigned char[]> input_;
    std::uint64_t offset_ = 0;
    bool eof_ = false;
    bool member_ended_ = false;
    bool live_ = false;
};

}  // namespace

unpack_result send_unpacked(net::connection& c, open_file& gz, std::string head, context_slot& out) {
    if (live_unpackers >= max_unpacking_replies) return unpack_result::busy;
    auto u = std::make_unique<unpacker>(c, gz);
    if (!u->start()) return unpack_result::busy;
    // The first chunk is unpacked before the head goes out, so a file that
    // is no gzip data at all still gets a whole error reply.
    std::string first;
    unpacker::step s = u->next(first);
    if (s == unpacker::step::fail && first.empty()) {
        u->notice_corrupt();
        return unpack_result::corrupt;
    }
    http::send_head(c, http::status_200, std::move(head));
    if (!first.empty()) c.send(std::move(first));
    if (s != unpacker::step::more)
        u->end(s);
    else
        u->pump();
    if (!u->active()) return unpack_result::done;
    c.hold(true);  // no further request is read while this one is answered
    out = std::move(u);
    return unpack_result::streaming;
}

bool unpack_whole(std::string_view gz, std::size_t max_bytes, std::string& out) {
    out.clear();
    if (gz.size() > std::numeric_limits<uInt>::max()) return false;
    // The last member ends with its size (modulo 2^32, checked by zlib): one
    // over the bound is refused before anything is unpacked.
    if (gz.size() >= gzip_size_bytes) {
        std::uint32_t stated = 0;
        for (std::size_t i = 0; i < gzip_size_bytes; ++i)
            stated |= static_cast<std::uint32_t>(static_cast<unsigned char>(gz[gz.size() - gzip_size_bytes + i]))
                      << (byte_bits * i);
        if (stated > max_bytes) return false;
    }
    z_stream z{};
    if (zlib::inflate_init2(&z, gzip_window_bits) != Z_OK) return false;
    z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::size_t filled = 0;
    // As unpacker::unpack: members follow one another, the end must fall on
    // a member's end.
    bool member_ended = false;
    bool whole = false;
    for (;;) {
        if (z.avail_in == 0) {
            whole = member_ended;
            break;
        }
        if (filled == out.size()) {
            // One byte past the bound tells a body of exactly max_bytes
            // from a larger one.
            if (out.size() > max_bytes) break;
            const std::size_t room = out.empty() ? std::max(gz.size() * first_room_factor, first_room_bytes)
                                                 : out.size() * room_growth;
            out.resize(std::min(room, max_bytes + 1));
        }
        const std::size_t room = std::min<std::size_t>(out.size() - filled, std::numeric_limits<uInt>::max());
        z.next_out = reinterpret_cast<unsigned char*>(out.data() + filled);
        z.avail_out = static_cast<uInt>(room);
        const int rc = zlib::inflate(&z, Z_NO_FLUSH);
        filled += room - z.avail_out;
        if (rc == Z_STREAM_END) {
            member_ended = true;
            if (zlib::inflate_reset(&z) != Z_OK) break;
        } else if (rc == Z_OK) {
            member_ended = false;
        } else {
            break;
        }
    }
    zlib::inflate_end(&z);
    if (!whole || filled > max_bytes) {
        out = std::string();
        return false;
    }
    out.resize(filled);
    out.shrink_to_fit();
    return true;
}

void append_chunked(std::string_view data, std::string& out) {
    const std::size_t pieces = (data.size() + piece_bytes - 1) / piece_bytes;
    out.reserve(out.size() + data.size() + pieces * (frame_room + crlf.size()) + last_chunk.size());
    for (std::size_t at = 0; at < data.size(); at += piece_bytes) {
        const std::string_view piece = data.substr(at, piece_bytes);
        const std::size_t start = out.size();
        out.resize(start + frame_room);
        put_chunk_size(out.data() + start, piece.size());
        out.append(piece);
        out.append(crlf);
    }
    out.append(last_chunk);
}

bool unpacking_reply(const context_slot& slot) {
    const auto* u = context_as<unpacker>(slot);
    return u != nullptr && u->active();
}

void unpacked_reply_drained(const context_slot& slot) {
    auto* u = context_as<unpacker>(slot);
    if (u != nullptr && u->active()) u->pump();
}

}  // namespace files
