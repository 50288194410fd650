#pragma once

// What the server must answer to a byte stream of frames from the app, and how far it may read,
// worked out by a separate, simple parser of RFC 6455 frames: the fuzz harnesses compare the
// server's code with this, never with itself.

#include <cstdint>
#include <cstring>
#include <string>

namespace velmorine::fuzz
{
    __attribute__ ((no_sanitize ("coverage"))) inline std::string frameHeader (std::uint8_t first, size_t length)
    {
        std::string h (1, (char) first);
        if (length < 126)
            h += (char) length;
        else if (length <= 65535)
            h += { (char) 126, (char) (length >> 8), (char) length };
        else
        {
            h += (char) 127;
            for (int i = 7; i >= 0; --i)
                h += (char) ((std::uint64_t) length >> (8 * i));
        }
        return h;
    }

    // What the server must send for this stream, and how many bytes it may read at most.
    struct Expectation
    {
        std::string output;
        size_t readLimit = 0;   // the server must leave everything after this unread
        bool tooLong = false;
    };

    // The reference parser is left out of the coverage the fuzzer steers by. The expectation is
    // filled in place, so that a harness can keep one and its memory between runs.
    __attribute__ ((no_sanitize ("coverage"))) inline void expect (const std::uint8_t* data, size_t size, Expectation& e)
    {
        e.output.clear();
        e.readLimit = 0;
        e.tooLong = false;
        size_t pos = 0;

        for (;;)
        {
            if (size - pos < 2)
                break;

            const auto opcode = data[pos] & 0x0f;
            const bool masked = (data[pos + 1] & 0x80) != 0;
            std::uint64_t length = data[pos + 1] & 0x7f;
            size_t p = pos + 2;

            if (length >= 126)
            {
                const size_t n = length == 126 ? 2 : 8;
                if (size - p < n)
                    break;
                length = 0;
                for (size_t i = 0; i < n; ++i)
                    length = (length << 8) | data[p + i];
                p += n;
            }

            if (length > 65536)
            {
                e.tooLong = true;
                e.readLimit = p;
                return;
            }

            std::uint8_t key[4] = { 0, 0, 0, 0 };
            if (masked)
            {
                if (size - p < 4)
                    break;
                std::memcpy (key, data + p, 4);
                p += 4;
            }

            if (size - p < length)
                break;

            // Only a ping or a close is answered, with its payload unmasked.
            if (opcode == 8 || opcode == 9)
            {
                e.output += frameHeader (opcode == 8 ? 0x88 : 0x8A, (size_t) length);
                for (size_t i = 0; i < (size_t) length; ++i)
                    e.output += (char) (data[p + i] ^ key[i % 4]);
            }

            p += (size_t) length;
            pos = p;

            if (opcode == 8)
            {
                e.readLimit = pos;
                return;
            }
        }

        e.readLimit = size;
    }
}
