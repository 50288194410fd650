/*
 * Turns WebSocket frame headers into bytes and back, and masks payloads, with no socket involved.
 * writeFrameHeader picks the 7-bit, 16-bit or 64-bit length form and appends a masking key when
 * one is given. readFrameHeader parses the same layout step by step, using needed to tell the
 * caller how many bytes it must supply before the next call; that is how readFrame drives it.
 * applyMask XORs a payload with the key, and replyTo picks which received opcodes need an answer.
 */
#include "FrameBytes.h"

#include "server/WireFormat.h"

#include <cstring>

namespace velmorine
{
    std::size_t writeFrameHeader (std::uint8_t* out, std::uint8_t opcode, std::uint64_t payloadLength,
                                  const std::uint8_t* maskKey)
    {
        const std::uint8_t maskBit = maskKey != nullptr ? 0x80 : 0;
        std::size_t size = 2;
        // FIN is always set and only the low four bits of opcode are kept, so every frame written
        // is a single, unfragmented one.
        out[0] = (std::uint8_t) (0x80 | (opcode & 0x0f));

        if (payloadLength < 126)
        {
            // For example, a 100-byte payload gets a two-byte header with 100 in the length code.
            out[1] = (std::uint8_t) (maskBit | payloadLength);
        }
        else if (payloadLength <= 65535)
        {
            // Code 126 announces a 16-bit big-endian length: a full 8208-byte audio packet gives
            // 0x7E, 0x20, 0x10 unmasked.
            out[1] = (std::uint8_t) (maskBit | 126);
            out[2] = (std::uint8_t) (payloadLength >> 8);
            out[3] = (std::uint8_t) payloadLength;
            size = 4;
        }
        else
        {
            // Code 127 announces a 64-bit length, most significant byte first.
            out[1] = (std::uint8_t) (maskBit | 127);

            for (int i = 0; i < 8; ++i)
                out[2 + i] = (std::uint8_t) (payloadLength >> (56 - 8 * i));

            size = 10;
        }

        if (maskKey != nullptr)
        {
            for (int i = 0; i < 4; ++i)
                out[size++] = maskKey[i];
        }

        return size;
    }

    HeaderStatus readFrameHeader (const std::uint8_t* bytes, std::size_t available, std::uint64_t maxPayload,
                                  FrameHeader& header, std::size_t& needed)
    {
        // needed grows as each part of the header becomes known; on needMore it is the total the
        // caller must have before calling again.
        needed = 2;

        if (available < needed)
            return HeaderStatus::needMore;

        const auto lengthCode = (std::uint8_t) (bytes[1] & 0x7f);
        // Below 126 the seven bits are the length itself; 126 and 127 say how many extended length
        // bytes follow.
        const std::size_t extendedBytes = lengthCode == 127 ? 8 : (lengthCode == 126 ? 2 : 0);
        needed += extendedBytes;

        if (available < needed)
            return HeaderStatus::needMore;

        // The extended lengths, most significant byte first.
        std::uint64_t length = lengthCode;

        if (extendedBytes == 2)
            length = (std::uint64_t) bytes[2] << 8 | bytes[3];

        if (extendedBytes == 8)
        {
            length = 0;

            for (int i = 0; i < 8; ++i)
                length = (length << 8) | bytes[2 + i];
        }

        header.opcode = (std::uint8_t) (bytes[0] & 0x0f);
        header.masked = (bytes[1] & 0x80) != 0;
        header.payloadLength = length;

        // The length is judged before the key is asked for, so a too-long frame is read only up to
        // its length field; header already holds its opcode, mask flag and length.
        if (length > maxPayload)
            return HeaderStatus::tooLong;

        if (header.masked)
        {
            needed += 4;

            if (available < needed)
                return HeaderStatus::needMore;

            // The key is the last four of the needed bytes, right after the length.
            std::memcpy (header.maskKey, bytes + needed - 4, 4);
        }
        else
        {
            std::memset (header.maskKey, 0, 4);
        }

        return HeaderStatus::complete;
    }

    void applyMask (std::uint8_t* payload, std::size_t size, const std::uint8_t (&key)[4])
    {
        // Eight bytes at a time with the key twice over, then the rest byte by byte: i stays a
        // multiple of 8 until the rest, so byte i still meets key byte i mod 4.
        const std::uint8_t twice[8] = { key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3] };
        std::uint64_t mask = 0;
        // The mask and each word are copied the same way, so byte order does not affect the result
        // and no aligned access is needed.
        std::memcpy (&mask, twice, sizeof (mask));
        std::size_t i = 0;

        for (; i + 8 <= size; i += 8)
        {
            std::uint64_t word = 0;
            std::memcpy (&word, payload + i, sizeof (word));
            word ^= mask;
            std::memcpy (payload + i, &word, sizeof (word));
        }

        // For example, with size 11 the word loop covers bytes 0 to 7 and this loop covers bytes 8
        // to 10, with key bytes 0, 1 and 2.
        for (; i < size; ++i)
            payload[i] ^= key[i % 4];
    }

    FrameReply replyTo (std::uint8_t opcode)
    {
        // Only the opcode nibble counts, so FIN or RSV bits in the byte do not change the reply.
        switch (opcode & 0x0f)
        {
            case wire::kOpPing: return FrameReply::pong;
            case wire::kOpClose: return FrameReply::closeEcho;
            default: return FrameReply::none;
        }
    }
}
