/*
 * Client end of a WebSocket link to the plug-in over a loopback TCP socket. open connects,
 * requestUpgrade sends the HTTP upgrade with a random key, readUpgradeAnswer is polled until the
 * answer's head is in, and upgradeReply checks it against that key; after that readFrame is
 * polled, and sendFrame and close write masked frames. Every received byte goes into pending, from
 * which headInBuffer and frameInBuffer cut whole units off the front, so bytes that arrive along
 * with the head, or span several frames, wait there for the next call.
 */
#include "LinkConnection.h"

#include "server/bytes/FrameBytes.h"
#include "server/AcceptValue.h"
#include "server/WireFormat.h"

#include <cerrno>
#include <random>
#include <string_view>
#include <sys/socket.h>

namespace velmorine
{
    namespace
    {
        // The plug-in's frames are audio packets and close echoes; anything this long is not one.
        constexpr std::uint64_t kLongestServerFrame = 1u << 20;

        // Up to a few of the plug-in's largest packets at a time.
        constexpr size_t kReadChunk = 65536;

        // The longest single wait for the socket to become writable before the stall limit is
        // checked again.
        constexpr int kWriteWaitStepMs = 50;
        constexpr const char* kBlankLine = "\r\n\r\n";
    }

    LinkConnection::LinkConnection()
    {
        // Room for one read chunk up front, the amount receive adds per read.
        pending.reserve (kReadChunk);
    }

    bool LinkConnection::open (int port, int timeoutMs)
    {
        return socket.connect (wire::kLoopbackAddress, port, timeoutMs);
    }

    bool LinkConnection::requestUpgrade (int port)
    {
        // Each random value is cut to its low byte; the 16 bytes become the Base64 key, kept so
        // upgradeReply can check the accept value computed from it.
        std::random_device device;
        std::uint8_t nonce[16];
        for (auto& b : nonce)
            b = (std::uint8_t) device();

        key = juce::Base64::toBase64 (nonce, sizeof (nonce)).toStdString();
        const auto request = upgradeRequestBytes (key, port);
        return sendAll (reinterpret_cast<const std::uint8_t*> (request.data()), request.size());
    }

    Received LinkConnection::readUpgradeAnswer (int waitMs)
    {
        // Buffered bytes are looked at first, so a head that came with an earlier read is found
        // without waiting.
        if (const auto found = headInBuffer(); found != Received::nothingYet)
            return found;

        const auto got = receive (waitMs);

        if (got < 0)
            return Received::closed;

        return got == 0 ? Received::nothingYet : headInBuffer();
    }

    // The head ends at its blank line, which must come within the handshake's size cap; what
    // follows it is the first frames, left for readFrame.
    Received LinkConnection::headInBuffer()
    {
        const std::string_view bytes (reinterpret_cast<const char*> (pending.data()), pending.size());
        const auto blank = bytes.find (kBlankLine);
        // end includes the four bytes of the blank line; with no blank line yet it is the whole
        // buffer, so an answer that grows past the cap without ending is refused early.
        const auto end = blank == std::string_view::npos ? bytes.size() : blank + 4;

        if (end > wire::kHandshakeSizeCap)
            return Received::foreign;

        if (blank == std::string_view::npos)
            return Received::nothingYet;

        head.assign (bytes.substr (0, end));
        // Only the head leaves pending; any frame bytes after it stay for frameInBuffer.
        pending.erase (pending.begin(), pending.begin() + (std::ptrdiff_t) end);
        return Received::whole;
    }

    std::string LinkConnection::answerSoFar() const
    {
        return std::string (reinterpret_cast<const char*> (pending.data()), pending.size());
    }

    UpgradeReply LinkConnection::upgradeReply() const
    {
        // Judged against the key of the last requestUpgrade.
        return readUpgradeReply (head, webSocketAcceptValue (key));
    }

    Received LinkConnection::readFrame (int waitMs, std::uint8_t& opcode, std::vector<std::uint8_t>& payload)
    {
        // Buffered frames are handed out before any new read, so frames that arrived before a
        // close are returned before closed is reported.
        if (const auto found = frameInBuffer (opcode, payload); found != Received::nothingYet)
            return found;

        const auto got = receive (waitMs);

        if (got < 0)
            return Received::closed;

        return got == 0 ? Received::nothingYet : frameInBuffer (opcode, payload);
    }

    Received LinkConnection::frameInBuffer (std::uint8_t& opcode, std::vector<std::uint8_t>& payload)
    {
        FrameHeader header;
        size_t headerSize = 0;
        const auto status = readFrameHeader (pending.data(), pending.size(), kLongestServerFrame, header, headerSize);

        // The plug-in never masks, and never sends a frame this long.
        if (status == HeaderStatus::tooLong || (status == HeaderStatus::complete && header.masked))
            return Received::foreign;

        // Any other status means the header itself is not all there. Example: a 2-byte header
        // announcing 100 bytes with 50 bytes buffered leaves 48 payload bytes, so it waits.
        if (status != HeaderStatus::complete || pending.size() - headerSize < header.payloadLength)
            return Received::nothingYet;

        const auto frameEnd = pending.begin() + (std::ptrdiff_t) (headerSize + header.payloadLength);
        payload.assign (pending.begin() + (std::ptrdiff_t) headerSize, frameEnd);
        // The frame leaves pending only after it is copied; the frames behind it stay buffered.
        pending.erase (pending.begin(), frameEnd);
        opcode = header.opcode;
        return Received::whole;
    }

    // The bytes that came within waitMs: their count, 0 for none, -1 when the connection closed.
    int LinkConnection::receive (int waitMs)
    {
        const auto ready = socket.waitUntilReady (true, waitMs);

        if (ready < 0)
            return -1;

        if (ready == 0)
            return 0;

        const auto had = pending.size();
        // pending grows by one chunk to read into and is then cut back to what arrived, so bytes
        // from earlier reads stay in front.
        pending.resize (had + kReadChunk);
        const auto got = socket.read (pending.data() + had, (int) kReadChunk, false);
        pending.resize (had + (size_t) juce::jmax (0, got));
        // A read of 0 bytes after the socket was ready means the peer closed, reported like an
        // error as -1.
        return got > 0 ? got : -1;
    }

    bool LinkConnection::sendFrame (std::uint8_t opcode, const std::uint8_t* payload, size_t size)
    {
        // Clients mask every frame they send, with a fresh key each time.
        std::uint8_t mask[4];
        for (auto& b : mask)
            b = (std::uint8_t) random.nextInt (256);

        // Room for the largest header; the vector is trimmed once writeFrameHeader returns the
        // real size.
        std::vector<std::uint8_t> frame (kMaxFrameHeaderBytes + size);
        const auto headerSize = writeFrameHeader (frame.data(), opcode, size, mask);
        std::copy (payload, payload + size, frame.begin() + (std::ptrdiff_t) headerSize);
        // Only the payload is masked, after it has been copied behind the header.
        applyMask (frame.data() + headerSize, size, mask);
        frame.resize (headerSize + size);

        if (sendAll (frame.data(), frame.size()))
            return true;

        // A frame sent in part leaves the stream unreadable, so the socket is closed.
        socket.close();
        return false;
    }

    // Every byte, or false when the peer is gone or no byte has moved for the stall limit: a
    // plug-in that stops reading must not hold the listener for ever.
    bool LinkConnection::sendAll (const std::uint8_t* data, size_t size)
    {
        auto lastProgress = juce::Time::getMillisecondCounterHiRes();

        while (size > 0)
        {
            // A closed socket has a negative handle, which ends the loop after sendFrame or close
            // closed it.
            if (socket.getRawSocketHandle() < 0)
                return false;

            // MSG_DONTWAIT keeps each send from blocking, so the stall limit can be checked
            // between tries; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
            const auto sent = ::send (socket.getRawSocketHandle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);

            if (sent > 0)
            {
                data += sent;
                size -= (size_t) sent;
                lastProgress = juce::Time::getMillisecondCounterHiRes();
                continue;
            }

            if (sent < 0 && errno == EINTR)
                continue;

            // EAGAIN and EWOULDBLOCK mean the send buffer is full; any other error, or a send of 0
            // bytes, ends the attempt.
            if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return false;

            const auto left = wire::kStallLimitMs - (juce::Time::getMillisecondCounterHiRes() - lastProgress);

            // The wait is the time left, held to 1 to 50 ms: with 30 ms left it waits 30, with 0.4
            // ms left the int is 0 and it waits 1. A wait that times out loops back and tries the
            // send again.
            if (left <= 0.0 || socket.waitUntilReady (false, juce::jlimit (1, kWriteWaitStepMs, (int) left)) < 0)
                return false;
        }

        return true;
    }

    void LinkConnection::close()
    {
        // Close code 1000, normal closure, in network byte order.
        const std::uint8_t normalClosure[] = { 0x03, 0xE8 };
        sendFrame (wire::kOpClose, normalClosure, sizeof (normalClosure));
        // The socket is closed whether or not the close frame went out.
        socket.close();
    }
}
