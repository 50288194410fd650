/*
 * Computes a SHA-1 digest over a padded copy of the message. Padding brings the length to a
 * multiple of 64 bytes. Each 64-byte block is expanded to 80 words and mixed into five running
 * state words, which finally go out most significant byte first.
 */
#include "Sha1.h"

namespace velmorine
{
    namespace
    {
        // Callers pass only 1, 5 or 30, so neither shift reaches 32, which would be undefined.
        std::uint32_t rotateLeft (std::uint32_t value, int bits)
        {
            return (value << bits) | (value >> (32 - bits));
        }
    }

    std::array<std::uint8_t, 20> sha1Digest (const std::string& message)
    {
        std::string padded (message);
        const auto bitLength = (std::uint64_t) message.size() * 8u;

        // Padding is a 0x80 marker, then zeros to byte 56 of a block, then the bit length as 8
        // big-endian bytes. An empty message becomes one 64-byte block. A 56-byte message needs
        // two blocks, since its marker already passes byte 56.
        padded.push_back ((char) 0x80);

        while (padded.size() % 64 != 56)
            padded.push_back ((char) 0);

        for (int shift = 56; shift >= 0; shift -= 8)
            padded.push_back ((char) ((bitLength >> shift) & 0xff));

        std::uint32_t h[5] = { 0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u };

        for (size_t block = 0; block < padded.size(); block += 64)
        {
            std::uint32_t w[80];

            for (int t = 0; t < 16; ++t)
            {
                const auto* p = reinterpret_cast<const unsigned char*> (padded.data() + block + (size_t) (4 * t));
                // Each word is read big-endian from four bytes of the block.
                w[t] = (std::uint32_t) p[0] << 24 | (std::uint32_t) p[1] << 16 | (std::uint32_t) p[2] << 8 | (std::uint32_t) p[3];
            }

            for (int t = 16; t < 80; ++t)
                w[t] = rotateLeft (w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

            auto a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

            // Each group of 20 rounds has its own mixing function and constant. All sums wrap
            // modulo 2^32, as unsigned arithmetic does.
            for (int t = 0; t < 80; ++t)
            {
                std::uint32_t f, k;

                if (t < 20)
                {
                    f = (b & c) | (~b & d);
                    k = 0x5A827999u;
                }
                else if (t < 40)
                {
                    f = b ^ c ^ d;
                    k = 0x6ED9EBA1u;
                }
                else if (t < 60)
                {
                    f = (b & c) | (b & d) | (c & d);
                    k = 0x8F1BBCDCu;
                }
                else
                {
                    f = b ^ c ^ d;
                    k = 0xCA62C1D6u;
                }

                const auto temp = rotateLeft (a, 5) + f + e + k + w[t];
                e = d;
                d = c;
                c = rotateLeft (b, 30);
                b = a;
                a = temp;
            }

            h[0] += a;
            h[1] += b;
            h[2] += c;
            h[3] += d;
            h[4] += e;
        }

        std::array<std::uint8_t, 20> digest {};

        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j)
                digest[(size_t) (4 * i + j)] = (std::uint8_t) (h[i] >> (24 - 8 * j));

        return digest;
    }
}
