// TLS transport, server side.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "webkvd/net/conn.hpp"

namespace net::detail {

// The TLS object works on the socket through a BIO of our own: records read
// from the socket reach the library through one staging room (the reactor
// decides when a read is worth trying), and what the library writes
// collects in one buffer that goes out in one send, so a flight, the session
// ticket, a reply and the close_notify behind it need no second pair of
// buffers and as few system calls as the exchange allows.
class tls_conn final : public conn_base {
public:
    tls_conn();
    ~tls_conn() override;
    tls_conn(const tls_conn&) = delete;
    tls_conn& operator=(const tls_conn&) = delete;
    plain_socket socket;
    void handshake();

    bool is_tls() const override { return true; }

    // The library's reads and writes (through the connection's BIO).
    int bio_read(char* to, int len);
    int bio_write(const char* from, int len);

private:
    void do_read() override;
    void do_write() override;
    void do_shutdown() override;
    void close_socket(bool reset) override;
    int native_socket() const override {
        // (native_handle() only reads, but Asio does not declare it const.)
        return socket.is_open() ? const_cast<plain_socket&>(socket).native_handle() : -1;
    }
    // Until our close_notify is out nothing is read; after it, what the peer
    // still sends is read from the socket and dropped, as on a plain connection.
    bool shutdown_reads() const override { return !notify_sent_; }
    // Our close_notify left with the final reply, and nothing may follow the
    // last request: the socket closes without a lingering close (and its timer).
    bool nothing_unread() override { return notify_queued_ && session_.nothing_follows(); }

    void handshake_step();
    void read_step();
    // Reads what the socket has into the staging room and then takes the
    // step again (the reactor knows whether the socket can have anything:
    // when it cannot, nothing is tried before it says so).
    template <class Step>
    void fill(Step step);
    void after_notify(const error_code& ec);
    // The texts that fit one record joined into one buffer: a reply's head
    // and body then travel in one record.
    std::span<const asio::const_buffer> join_texts(std::span<const asio::const_buffer> texts);
    std::size_t encrypt(std::span<const asio::const_buffer> texts);
    void queue_notify();
    void ensure_nodelay();
    // What the library failed with, as the TLS stream reported it before.
    error_code failure(int ret);

    // What is owed to the connection once the bytes collected so far are sent.
    enum class owed : unsigned char { none, texts, file, notify };
    void send_out(owed what, std::size_t plain_bytes);
    void start_send();
    void sent(const error_code& ec);

    SSL* ssl_ = nullptr;
    // Records read from the socket, not yet taken by the library; made with
    // the first read (a connection that sends nothing holds none).
    std::unique_ptr<char[]> in_;
    std::size_t in_begin_ = 0, in_end_ = 0;
    std::string out_;      // records written by the library, not yet sent
    std::string sending_;  // records of the send in flight
    std::size_t owed_bytes_ = 0;       // the plaintext bytes owed_ stands for
    std::size_t sending_bytes_ = 0;    // the same for the send in flight
    error_code in_error_;              // how the socket's input ended (its end, or a failure)
    owed owed_ = owed::none;           // completion owed once out_ is sent
    owed sending_owes_ = owed::none;   // completion owed once sending_ is sent
    bool send_in_flight_ = false;
    // TLS 1.3: the session ticket written after the handshake travels with
    // the first reply rather than in a send of its own.
    bool hold_ticket_ = false;
    bool notify_queued_ = false;  // our close_notify is written after the final reply
    bool notify_sent_ = false;
    bool nodelay_ = false;  // TCP_NODELAY is set
    asio::const_buffer joined_;  // the joined texts of the write being encrypted
};

}  // namespace net::detail
