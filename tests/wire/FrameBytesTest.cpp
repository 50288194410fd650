/*
 * Tests the WebSocket frame helpers: writing headers in the shortest length form, masking, reading
 * a header from however many bytes have arrived, reading whole frames from a socket-like source,
 * and choosing which opcodes get an automatic reply. Frames come from two places. clientFrame
 * builds them by hand from the wire layout, apart from the code under test. headerOf plus
 * applyMask builds them with that code, for round trips. readFrom wraps ByteSource so each read
 * also reports how many bytes the reader pulled, which shows that a too-long length stops the read
 * right after the length field.
 */
#include "server/bytes/FrameBytes.h"
#include "server/WireFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using velmorine::FrameRead;
using velmorine::HeaderStatus;

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    // Default cap handed to readFrame; the cases below expect a payload of 65536 to pass and 65537
    // to be refused with it.
    constexpr std::uint64_t kMax = velmorine::wire::kMaxIncomingPayload;
    // Mask key shared by every masked frame here, so expected headers can spell its four bytes out
    // directly.
    const std::uint8_t kKey[4] = { 0x37, 0xfa, 0x21, 0x3d };

    // Deterministic filler: byte i is i*7+3 cut to 8 bits, e.g. i=0 gives 3, i=1 gives 10, i=40
    // gives 283-256=27, so a dropped or shifted byte changes the comparison.
    Bytes pattern (std::size_t n)
    {
        Bytes b (n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = (std::uint8_t) (i * 7 + 3);
        return b;
    }

    // Prefills a maximum-size buffer with 0xEE and keeps only the count writeFrameHeader returns.
    // Any byte inside that count which the writer leaves unset stays 0xEE and fails the
    // comparison.
    Bytes headerOf (std::uint8_t opcode, std::uint64_t length, const std::uint8_t* key = nullptr)
    {
        Bytes out (velmorine::kMaxFrameHeaderBytes, 0xEE);
        out.resize (velmorine::writeFrameHeader (out.data(), opcode, length, key));
        return out;
    }

    // A frame as the app's side writes one, built by hand from RFC 6455's layout rather than with
    // the code under test. lengthForm 7, 16 or 64 forces a length encoding.
    Bytes clientFrame (std::uint8_t firstByte, const Bytes& payload, bool masked, int lengthForm = 0)
    {
        Bytes frame { firstByte };
        const std::uint8_t maskBit = masked ? 0x80 : 0;
        const auto n = payload.size();
        // Picks the smallest form unless one is forced: n=5 gives 7, n=200 gives 16, n=65536 gives
        // 64; forcing 64 for n=5 gives the over-long header of 2+8+4 bytes.
        const int form = lengthForm != 0 ? lengthForm : (n < 126 ? 7 : (n <= 65535 ? 16 : 64));

        if (form == 7)
        {
            // A length under 126 fits in the low seven bits next to the mask bit.
            frame.push_back ((std::uint8_t) (maskBit | n));
        }
        else if (form == 16)
        {
            // Marker 126 then the length big-endian in two bytes, e.g. 200 becomes 0x00, 0xC8.
            frame.insert (frame.end(), { (std::uint8_t) (maskBit | 126), (std::uint8_t) (n >> 8), (std::uint8_t) n });
        }
        else
        {
            frame.push_back ((std::uint8_t) (maskBit | 127));
            // Marker 127 then eight length bytes, most significant first.
            for (int i = 7; i >= 0; --i)
                frame.push_back ((std::uint8_t) ((std::uint64_t) n >> (8 * i)));
        }

        // The key goes after the length and before the payload.
        if (masked)
            frame.insert (frame.end(), kKey, kKey + 4);

        // Payload byte i is XORed with key byte i % 4.
        for (std::size_t i = 0; i < n; ++i)
            frame.push_back (masked ? (std::uint8_t) (payload[i] ^ kKey[i % 4]) : payload[i]);

        return frame;
    }

    // The bytes a peer has sent, handed out as a socket would: exactly what is asked for, or
    // failure once they run out. It remembers how far the reader went.
    struct ByteSource
    {
        // Held by reference, so the stream must outlive the source.
        const Bytes& bytes;
        std::size_t position = 0;

        bool operator() (std::uint8_t* into, std::size_t count)
        {
            // Clamps to what is left but still copies and counts a short read before reporting
            // failure. A stream cut at 100 bytes therefore shows consumed 100.
            const auto available = std::min (count, bytes.size() - position);
            std::memcpy (into, bytes.data() + position, available);
            position += available;
            return available == count;
        }
    };

    // One readFrame outcome together with how far the reader got into the stream.
    struct Read
    {
        FrameRead result;
        velmorine::FrameHeader header;
        Bytes payload;
        std::size_t consumed;
    };

    Read readFrom (const Bytes& stream, std::uint64_t maxPayload = kMax)
    {
        ByteSource source { stream };
        // Starts as failed with zero consumed, so every field is set before readFrame fills in its
        // own.
        Read r { FrameRead::failed, {}, {}, 0 };
        r.result = velmorine::readFrame (source, maxPayload, r.header, r.payload);
        // The source's position after the call is the number of bytes readFrame asked for and got.
        r.consumed = source.position;
        return r;
    }

    // Turns a result into text so EXPECT_STREQ prints a readable name on mismatch; "?" covers a
    // value outside the three.
    const char* nameOf (FrameRead r)
    {
        switch (r)
        {
            case FrameRead::complete: return "complete";
            case FrameRead::tooLong: return "too long";
            case FrameRead::failed: return "failed";
        }
        return "?";
    }
}

TEST (FrameBytes, WritesTheShortestLengthEncoding)
{
    struct Case
    {
        std::uint64_t length;
        std::uint8_t opcode;
        bool masked;
        Bytes header;
    };
    // The first byte is 0x80 | opcode with FIN set. In the second byte, 126 and 127 mark the 16-
    // and 64-bit forms, and the top bit marks masking. For example, 8208 = 0x2010 gives 0x7E,
    // 0x20, 0x10, and masked 126 gives 0xFE followed by the key.
    const Case cases[] = {
        { 0, 0xA, false, { 0x8A, 0x00 } },
        { 5, 0x2, false, { 0x82, 0x05 } },
        { 125, 0x2, false, { 0x82, 0x7D } },
        { 126, 0x2, false, { 0x82, 0x7E, 0x00, 0x7E } },
        { 200, 0xA, false, { 0x8A, 0x7E, 0x00, 0xC8 } },
        { 8208, 0x2, false, { 0x82, 0x7E, 0x20, 0x10 } },
        { 65535, 0x2, false, { 0x82, 0x7E, 0xFF, 0xFF } },
        { 65536, 0x8, false, { 0x88, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00 } },
        { 0x0102030405060708ull, 0x2, false, { 0x82, 0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 } },
        { 5, 0x1, true, { 0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d } },
        { 2, 0x8, true, { 0x88, 0x82, 0x37, 0xfa, 0x21, 0x3d } },
        { 126, 0xA, true, { 0x8A, 0xFE, 0x00, 0x7E, 0x37, 0xfa, 0x21, 0x3d } },
        { 65536, 0x2, true, { 0x82, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x37, 0xfa, 0x21, 0x3d } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << c.length << (c.masked ? " masked" : ""));
        EXPECT_EQ (headerOf (c.opcode, c.length, c.masked ? kKey : nullptr), c.header);
    }
}

TEST (FrameBytes, MasksAsRfc6455Shows)
{
    // RFC 6455, section 5.7: "Hello" masked with 37 fa 21 3d.
    Bytes hello { 'H', 'e', 'l', 'l', 'o' };
    // Masking is an XOR, so applying it twice must give back the original text.
    velmorine::applyMask (hello.data(), hello.size(), kKey);
    EXPECT_EQ (hello, (Bytes { 0x7f, 0x9f, 0x4d, 0x51, 0x58 }));
    velmorine::applyMask (hello.data(), hello.size(), kKey);
    EXPECT_EQ (hello, (Bytes { 'H', 'e', 'l', 'l', 'o' }));
}

TEST (FrameBytes, ReadsWhatAHeaderSaysAsSoonAsItsBytesAreThere)
{
    struct Case
    {
        const char* name;
        Bytes bytes;
        HeaderStatus status;
        std::size_t needed;
        std::uint8_t opcode = 0;
        bool masked = false;
        std::uint64_t length = 0;
    };

    const auto max = velmorine::wire::kMaxIncomingPayload;
    // needed grows as the header reveals itself: 2 before the second byte, then 6 for a masked
    // 7-bit length, 4 or 8 for the 16-bit form, 10 for the 64-bit form. An over-cap length is
    // reported at 10 even when masked, without waiting for the key.
    const Case cases[] = {
        { "nothing", {}, HeaderStatus::needMore, 2 },
        { "one byte", { 0x89 }, HeaderStatus::needMore, 2 },
        { "unmasked ping of 5", { 0x89, 0x05 }, HeaderStatus::complete, 2, 0x9, false, 5 },
        { "masked, key still missing", { 0x89, 0x85 }, HeaderStatus::needMore, 6 },
        { "masked, key partly there", { 0x89, 0x85, 1, 2, 3 }, HeaderStatus::needMore, 6 },
        { "masked ping of 5", { 0x89, 0x85, 1, 2, 3, 4 }, HeaderStatus::complete, 6, 0x9, true, 5 },
        { "16-bit length missing", { 0x82, 0x7E }, HeaderStatus::needMore, 4 },
        { "16-bit length half there", { 0x82, 0x7E, 0x00 }, HeaderStatus::needMore, 4 },
        { "16-bit length", { 0x82, 0x7E, 0x00, 0xC8 }, HeaderStatus::complete, 4, 0x2, false, 200 },
        { "16-bit length, masked", { 0x82, 0xFE, 0x01, 0x00 }, HeaderStatus::needMore, 8 },
        { "64-bit length missing", { 0x82, 0x7F, 0, 0, 0 }, HeaderStatus::needMore, 10 },
        { "65536, the largest allowed", { 0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0 }, HeaderStatus::complete, 10, 0x2, false, 65536 },
        { "65537", { 0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 1 }, HeaderStatus::tooLong, 10, 0x2, false, 65537 },
        { "65537 masked: the key is not asked for", { 0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 1 }, HeaderStatus::tooLong, 10, 0x2, true, 65537 },
        { "2^63", { 0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0 }, HeaderStatus::tooLong, 10, 0x2, true, 1ull << 63 },
        { "2^64 - 1", { 0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF }, HeaderStatus::tooLong, 10, 0x2, false, ~0ull },
        { "a longer length form than needed", { 0x89, 0x7E, 0x00, 0x05 }, HeaderStatus::complete, 4, 0x9, false, 5 },
        { "64-bit form for a small length", { 0x89, 0x7F, 0, 0, 0, 0, 0, 0, 0, 3 }, HeaderStatus::complete, 10, 0x9, false, 3 },
        { "FIN clear is still a ping", { 0x09, 0x00 }, HeaderStatus::complete, 2, 0x9, false, 0 },
        { "RSV bits are ignored", { 0xF1, 0x02 }, HeaderStatus::complete, 2, 0x1, false, 2 },
        { "bytes beyond the header are not looked at", { 0x8A, 0x01, 0xFF, 0xFF }, HeaderStatus::complete, 2, 0xA, false, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        velmorine::FrameHeader header;
        std::size_t needed = 0;
        const auto status = velmorine::readFrameHeader (c.bytes.data(), c.bytes.size(), max, header, needed);
        // Compared as int so a mismatch prints plain numbers.
        EXPECT_EQ ((int) status, (int) c.status);
        EXPECT_EQ (needed, c.needed);

        // needMore leaves the header unread, but tooLong cases still report opcode, mask and the
        // oversized length.
        if (status != HeaderStatus::needMore)
        {
            EXPECT_EQ (header.opcode, c.opcode);
            EXPECT_EQ (header.masked, c.masked);
            EXPECT_EQ (header.payloadLength, c.length);
        }
    }
}

TEST (FrameBytes, ReadsWholeFramesAndNothingBeyondATooLongLength)
{
    struct Case
    {
        const char* name;
        Bytes stream;
        FrameRead result;
        std::size_t consumed;   // how far the reader went into the stream
        std::uint8_t opcode = 0;
        Bytes payload = {};
    };

    const auto five = Bytes { 'H', 'e', 'l', 'l', 'o' };
    // 65536 is the largest accepted payload and 65537 is one past it.
    const auto largest = pattern (65536);
    const auto tooLong = pattern (65537);
    // 300 bytes take the 16-bit form, so the masked header is 2+2+4 = 8 bytes; the cuts at 1, 3,
    // 6, 8 and 100 land in the first byte, the length, the key, the boundary and the payload.
    const auto ping300 = clientFrame (0x89, pattern (300), true);
    // Two frames back to back; only the first 11 bytes may be read.
    auto twoFrames = clientFrame (0x89, five, true);
    const auto second = clientFrame (0x88, { 3, 0xE8 }, true);
    twoFrames.insert (twoFrames.end(), second.begin(), second.end());

    // Consumed counts header, key and payload: a masked 5-byte ping is 2+4+5 = 11, and a masked
    // 200-byte frame is 2+2+4+200 = 208. A too-long length stops at 10, before key or payload, and
    // a cut stream fails having read all it had.
    const Case cases[] = {
        { "masked ping", clientFrame (0x89, five, true), FrameRead::complete, 11, 0x9, five },
        { "unmasked ping", clientFrame (0x89, five, false), FrameRead::complete, 7, 0x9, five },
        { "empty close", clientFrame (0x88, {}, true), FrameRead::complete, 6, 0x8, {} },
        { "16-bit form", clientFrame (0x82, pattern (200), true), FrameRead::complete, 208, 0x2, pattern (200) },
        { "longer form than needed", clientFrame (0x89, five, true, 64), FrameRead::complete, 19, 0x9, five },
        { "65536 bytes", clientFrame (0x89, largest, true), FrameRead::complete, 14 + 65536, 0x9, largest },
        { "65537 bytes, sent whole", clientFrame (0x82, tooLong, true), FrameRead::tooLong, 10 },
        { "65537 bytes, unmasked", clientFrame (0x82, tooLong, false), FrameRead::tooLong, 10 },
        { "only the first of two frames", twoFrames, FrameRead::complete, 11, 0x9, five },
        { "cut after the first byte", { ping300.begin(), ping300.begin() + 1 }, FrameRead::failed, 1 },
        { "cut inside the length", { ping300.begin(), ping300.begin() + 3 }, FrameRead::failed, 3 },
        { "cut inside the key", { ping300.begin(), ping300.begin() + 6 }, FrameRead::failed, 6 },
        { "cut between header and payload", { ping300.begin(), ping300.begin() + 8 }, FrameRead::failed, 8 },
        { "cut inside the payload", { ping300.begin(), ping300.begin() + 100 }, FrameRead::failed, 100 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto r = readFrom (c.stream);
        EXPECT_STREQ (nameOf (r.result), nameOf (c.result));
        EXPECT_EQ (r.consumed, c.consumed);

        // Opcode and payload only mean something for a complete frame.
        if (c.result == FrameRead::complete)
        {
            EXPECT_EQ (r.header.opcode, c.opcode);
            EXPECT_EQ (r.payload, c.payload);
        }
    }
}

TEST (FrameBytes, TheListenersFramesReadBackAsSent)
{
    // What the app's side writes (masked, with its key) is what the server's reader gets back.
    for (const std::size_t length : { 0u, 1u, 125u, 126u, 65535u, 65536u })
    {
        SCOPED_TRACE (length);
        const auto payload = pattern (length);
        auto frame = headerOf (0x9, length, kKey);
        const auto headerSize = frame.size();
        frame.insert (frame.end(), payload.begin(), payload.end());
        // Masks only the payload, which starts after the header headerOf wrote.
        velmorine::applyMask (frame.data() + headerSize, length, kKey);

        const auto r = readFrom (frame);
        EXPECT_EQ (r.result, FrameRead::complete);
        EXPECT_TRUE (r.header.masked);
        EXPECT_EQ (r.payload, payload);
        EXPECT_EQ (r.consumed, frame.size());
    }
}

TEST (FrameBytes, AnswersPingAndCloseOnly)
{
    // Walks all 16 opcode values; only 0x9 gets a pong and only 0x8 an echoed close.
    for (int opcode = 0; opcode < 16; ++opcode)
    {
        const auto reply = velmorine::replyTo ((std::uint8_t) opcode);
        const auto expected = opcode == 0x9   ? velmorine::FrameReply::pong
                              : opcode == 0x8 ? velmorine::FrameReply::closeEcho
                                              : velmorine::FrameReply::none;
        EXPECT_EQ ((int) reply, (int) expected) << "opcode " << opcode;
    }
}
