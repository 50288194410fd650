/*
 * Gives tests the client side of a loopback TCP connection over raw POSIX sockets, plus helpers
 * that build a WebSocket upgrade request and client frames and parse frames coming back.
 * LoopbackClient owns one descriptor, fd, which every method uses. connect retries until a
 * deadline. Each read method recomputes its remaining time from nowMs and waits in poll before
 * every recv, so a silent peer ends the read instead of blocking it. readServerFrame is built on
 * readExactly: it reads the two-byte head, then any extended length, then the payload. SocketPair
 * joins both halves: a JUCE listener on a free port accepts the connection the client makes,
 * giving one connected pair.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmorine::test
{
    using Bytes = std::vector<std::uint8_t>;

    // Milliseconds from JUCE's high-resolution counter, kept as a double so deadlines and
    // remaining times are not rounded to whole milliseconds.
    inline double nowMs()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    // A plain BSD-socket client on loopback: the app's side of a connection, written without any of
    // the server's code so that it checks the server's bytes independently.
    class LoopbackClient
    {
    public:
        LoopbackClient() = default;
        ~LoopbackClient() { close(); }
        // Copying is deleted because two copies would hold the same fd, and each destructor would
        // close it.
        LoopbackClient (const LoopbackClient&) = delete;
        LoopbackClient& operator= (const LoopbackClient&) = delete;

        // Retries until timeoutMs has passed, so a server whose listener is still starting is
        // reached once it listens. address must be dotted IPv4 text, as inet_pton expects.
        bool connect (int port, int timeoutMs = 3000, const char* address = "127.0.0.1")
        {
            const auto deadline = nowMs() + timeoutMs;

            while (nowMs() < deadline)
            {
                // A socket whose connect failed is closed and a fresh one is made on every
                // attempt, rather than retrying on the failed one.
                close();
                fd = ::socket (AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr {};
                addr.sin_family = AF_INET;
                addr.sin_port = htons ((uint16_t) port);
                ::inet_pton (AF_INET, address, &addr.sin_addr);

                if (::connect (fd, (sockaddr*) &addr, sizeof (addr)) == 0)
                {
                    // TCP_NODELAY sends small writes, such as a two-byte frame head, at once
                    // instead of letting Nagle's algorithm hold them back.
                    int one = 1;
                    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof (one));
                    return true;
                }

                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }

            close();
            return false;
        }

        bool isOpen() const { return fd >= 0; }

        // Loops because ::send may accept fewer bytes than asked. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of SIGPIPE, so the caller gets false rather
        // than the process ending. A return of 0 or -1 also gives false.
        bool send (const void* data, size_t size)
        {
            auto* p = static_cast<const char*> (data);

            while (size > 0)
            {
                const auto n = ::send (fd, p, size, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                p += n;
                size -= (size_t) n;
            }

            return true;
        }

        bool send (const std::string& s) { return send (s.data(), s.size()); }
        bool send (const Bytes& b) { return send (b.data(), b.size()); }

        // Reads exactly n bytes; nullopt on time-out or when the peer closes first.
        std::optional<Bytes> readExactly (size_t n, int timeoutMs = 3000)
        {
            // The buffer is sized to n up front and filled in place; on failure the bytes read so
            // far are dropped with it.
            Bytes out (n);
            size_t got = 0;
            const auto deadline = nowMs() + timeoutMs;

            while (got < n)
            {
                // The time left is recomputed on each pass, so the whole read is bounded by
                // timeoutMs: with 3000 ms and a first chunk after 2000 ms, the rest has 1000 ms.
                const auto left = (int) (deadline - nowMs());
                if (left <= 0 || ! waitReadable (left))
                    return std::nullopt;

                // recv returns 0 when the peer closes in order and -1 on error or reset; both end
                // the read with nullopt.
                const auto r = ::recv (fd, out.data() + got, n - got, 0);
                if (r <= 0)
                    return std::nullopt;
                got += (size_t) r;
            }

            return out;
        }

        // Everything that arrives within the time, stopping early when the peer closes.
        Bytes readFor (int timeoutMs)
        {
            Bytes out;
            const auto deadline = nowMs() + timeoutMs;
            std::uint8_t buffer[65536];

            for (;;)
            {
                const auto left = (int) (deadline - nowMs());
                // Stops only on the deadline or on close or error, so a peer that keeps sending
                // keeps the loop reading until the time is up.
                if (left <= 0 || ! waitReadable (left))
                    break;

                const auto r = ::recv (fd, buffer, sizeof (buffer), 0);
                if (r <= 0)
                    break;
                out.insert (out.end(), buffer, buffer + r);
            }

            return out;
        }

        // The HTTP response head up to and including the blank line; empty if none came.
        std::string readResponseHead (int timeoutMs = 5000)
        {
            std::string head;
            const auto deadline = nowMs() + timeoutMs;

            // Reads one byte at a time so nothing past the blank line is taken from the socket;
            // the bytes that follow stay there for readServerFrame. On time-out, whatever part of
            // the head came is returned.
            while (head.find ("\r\n\r\n") == std::string::npos)
            {
                const auto left = (int) (deadline - nowMs());
                char c;
                if (left <= 0 || ! waitReadable (left) || ::recv (fd, &c, 1, 0) != 1)
                    break;
                head += c;
            }

            return head;
        }

        // True when the peer closed (or reset) the connection within the time.
        bool waitForClose (int timeoutMs)
        {
            const auto deadline = nowMs() + timeoutMs;
            std::uint8_t buffer[4096];

            for (;;)
            {
                const auto left = (int) (deadline - nowMs());
                if (left <= 0 || ! waitReadable (left))
                    return false;

                // The received bytes are thrown away; only recv returning 0 (orderly close) or -1
                // (such as a reset) counts as closed.
                const auto r = ::recv (fd, buffer, sizeof (buffer), 0);
                if (r <= 0)
                    return true;
            }
        }

        bool waitReadable (int timeoutMs)
        {
            // poll also reports POLLHUP and POLLERR without asking, so a closed peer wakes it too
            // and the recv that follows returns 0 or -1.
            pollfd p { fd, POLLIN, 0 };
            return ::poll (&p, 1, timeoutMs) > 0;
        }

        // Ends the connection with a TCP reset instead of an orderly close.
        void reset()
        {
            if (fd < 0)
                return;
            // Linger on with a zero time makes close discard unsent data and send a reset.
            linger l { 1, 0 };
            ::setsockopt (fd, SOL_SOCKET, SO_LINGER, &l, sizeof (l));
            close();
        }

        void setReceiveBuffer (int bytes)
        {
            ::setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof (bytes));
        }

        // Can be called repeatedly: fd becomes -1, so isOpen turns false and the destructor closes
        // nothing more.
        void close()
        {
            if (fd >= 0)
                ::close (fd);
            fd = -1;
        }

        int fd = -1;
    };

    // Each header in extraHeaders must end in \r\n itself; the final \r\n only ends the head.
    inline std::string upgradeRequest (const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==", const std::string& extraHeaders = {})
    {
        return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: "
               + key + "\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
    }

    // A client frame, masked as RFC 6455 asks of clients unless told otherwise.
    inline Bytes clientFrame (std::uint8_t firstByte, const Bytes& payload, bool masked = true, int forceLengthForm = 0)
    {
        // forceLengthForm 0 picks the shortest length form. 7 or 16 forces the one-byte or
        // two-byte form, and any other value forces the eight-byte form, so tests can send lengths
        // that are not minimal. Example: 200 bytes with form 0 give second byte 0x80|126, then
        // 0x00 0xC8.
        Bytes frame { firstByte };
        const std::uint8_t maskBit = masked ? 0x80 : 0;
        const auto n = payload.size();

        if ((n < 126 && forceLengthForm == 0) || forceLengthForm == 7)
        {
            frame.push_back ((std::uint8_t) (maskBit | n));
        }
        else if ((n <= 65535 && forceLengthForm == 0) || forceLengthForm == 16)
        {
            frame.push_back ((std::uint8_t) (maskBit | 126));
            frame.push_back ((std::uint8_t) (n >> 8));
            frame.push_back ((std::uint8_t) n);
        }
        else
        {
            frame.push_back ((std::uint8_t) (maskBit | 127));
            for (int i = 7; i >= 0; --i)
                frame.push_back ((std::uint8_t) ((std::uint64_t) n >> (8 * i)));
        }

        const std::uint8_t key[4] = { 0x37, 0xfa, 0x21, 0x3d };
        if (masked)
            frame.insert (frame.end(), key, key + 4);

        // Masking XORs payload byte i with key[i % 4], as RFC 6455 defines it; unmasked frames
        // carry the payload as it is.
        for (size_t i = 0; i < n; ++i)
            frame.push_back (masked ? (std::uint8_t) (payload[i] ^ key[i % 4]) : payload[i]);

        return frame;
    }

    struct ServerFrame
    {
        std::uint8_t firstByte = 0;
        Bytes header;   // every header byte as sent
        Bytes payload;
    };

    // Reads one unmasked frame from the server.
    inline std::optional<ServerFrame> readServerFrame (LoopbackClient& client, int timeoutMs = 3000)
    {
        ServerFrame f;
        auto head = client.readExactly (2, timeoutMs);
        if (! head)
            return std::nullopt;

        f.header = *head;
        f.firstByte = (*head)[0];
        // The low seven bits are the length or a marker: 126 means a two-byte big-endian length
        // follows, 127 an eight-byte one.
        std::uint64_t length = (*head)[1] & 0x7f;

        if (length >= 126)
        {
            auto ext = client.readExactly (length == 126 ? 2 : 8, timeoutMs);
            if (! ext)
                return std::nullopt;
            // The extended length bytes are kept in header, so tests can check which length form
            // the server chose. Folding 0x01 0x00 gives 256.
            f.header.insert (f.header.end(), ext->begin(), ext->end());
            length = 0;
            for (auto b : *ext)
                length = (length << 8) | b;
        }

        if (length > 0)
        {
            auto payload = client.readExactly ((size_t) length, timeoutMs);
            if (! payload)
                return std::nullopt;
            f.payload = std::move (*payload);
        }

        return f;
    }

    // A free TCP port on 127.0.0.1, found by binding port 0 and letting it go again.
    inline int findFreePort()
    {
        // Binding to port 0 makes the kernel pick a port, and getsockname reads which one it
        // picked.
        const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::bind (fd, (sockaddr*) &addr, sizeof (addr));
        socklen_t len = sizeof (addr);
        ::getsockname (fd, (sockaddr*) &addr, &len);
        ::close (fd);
        return ntohs (addr.sin_port);
    }

    // One accepted connection: the server's end as the JUCE socket the server code works on,
    // and the client's end as a plain socket.
    struct SocketPair
    {
        // client.connect completes against the listener's backlog before waitForNextConnection
        // accepts it, so one thread can do both in this order. If either step fails, server stays
        // null and ok() is false.
        SocketPair()
        {
            juce::StreamingSocket listener;
            const auto port = findFreePort();

            if (listener.createListener (port, "127.0.0.1") && client.connect (port))
                server.reset (listener.waitForNextConnection());
        }

        bool ok() const { return server != nullptr && client.isOpen(); }

        LoopbackClient client;
        std::unique_ptr<juce::StreamingSocket> server;
    };
}
