/*
 * Builds WAV files byte by byte in memory with little-endian helpers and writes each one to a
 * single temporary path. It then checks that readWav finds the same 16-bit stereo audio whether
 * odd-sized chunks stand before, between or after the format and data chunks.
 */
#include "common/WavFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    // Writes value low byte first in size bytes: 44100 with size 4 gives 0x44 0xAC 0x00 0x00.
    void put (Bytes& b, std::uint32_t value, int size)
    {
        for (int i = 0; i < size; ++i)
            b.push_back ((std::uint8_t) (value >> (8 * i)));
    }

    // Copies exactly four characters, with no terminator.
    void put (Bytes& b, const char* fourCC)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back ((std::uint8_t) fourCC[i]);
    }

    // A chunk as RIFF lays it out: an odd-sized body is followed by one pad byte, which its size
    // does not count.
    Bytes chunk (const char* id, const Bytes& body, bool pad = true)
    {
        Bytes b;
        put (b, id);
        put (b, (std::uint32_t) body.size(), 4);
        b.insert (b.end(), body.begin(), body.end());
        if (pad && body.size() % 2 != 0)
            b.push_back (0);
        return b;
    }

    Bytes pcm16Format (int channels, std::uint32_t rate)
    {
        Bytes b;
        put (b, 1, 2);
        put (b, (std::uint32_t) channels, 2);
        put (b, rate, 4);
        // Byte rate is rate × 2 bytes × channels, for example 176400 for 44100 Hz stereo; the
        // block align that follows is 4 for stereo.
        put (b, rate * 2u * (std::uint32_t) channels, 4);
        put (b, 2u * (std::uint32_t) channels, 2);
        put (b, 16, 2);
        return b;
    }

    // Stereo 16-bit frames: left k * 100, right -k * 100.
    Bytes pcm16Frames (int frames)
    {
        Bytes b;
        for (int k = 0; k < frames; ++k)
        {
            // Negative values wrap to 16-bit two's complement through the casts: -100 becomes
            // 0xFF9C.
            put (b, (std::uint32_t) (std::uint16_t) (std::int16_t) (k * 100), 2);
            put (b, (std::uint32_t) (std::uint16_t) (std::int16_t) (-k * 100), 2);
        }
        return b;
    }

    Bytes riff (const std::vector<Bytes>& chunks)
    {
        Bytes body;
        put (body, "WAVE");
        for (const auto& c : chunks)
            body.insert (body.end(), c.begin(), c.end());
        Bytes b;
        put (b, "RIFF");
        // The RIFF size counts "WAVE" and every chunk, but not the 8 bytes of its own tag and
        // size.
        put (b, (std::uint32_t) body.size(), 4);
        b.insert (b.end(), body.begin(), body.end());
        return b;
    }
}

TEST (WavFile, ReadsTheAudioBehindChunksOfOddSize)
{
    // Such files are common: a 'LIST' chunk of tags before the audio, of any length. A reader that
    // forgets the pad byte after an odd-sized chunk loses its place and finds no audio at all.
    const auto frames = pcm16Frames (10);
    const auto format = pcm16Format (2, 44100);
    const Bytes three { 'a', 'b', 'c' }, one { 'x' }, four { 1, 2, 3, 4 };

    struct Case
    {
        const char* name;
        Bytes file;
    };
    const Case cases[] = {
        { "no other chunk", riff ({ chunk ("fmt ", format), chunk ("data", frames) }) },
        { "a 3-byte LIST chunk before the format", riff ({ chunk ("LIST", three), chunk ("fmt ", format), chunk ("data", frames) }) },
        { "a 3-byte LIST chunk between format and audio", riff ({ chunk ("fmt ", format), chunk ("LIST", three), chunk ("data", frames) }) },
        { "two odd chunks in a row", riff ({ chunk ("fmt ", format), chunk ("LIST", one), chunk ("junk", three), chunk ("data", frames) }) },
        { "an even chunk, no pad", riff ({ chunk ("fmt ", format), chunk ("LIST", four), chunk ("data", frames) }) },
        { "an odd chunk after the audio", riff ({ chunk ("fmt ", format), chunk ("data", frames), chunk ("LIST", three) }) },
    };

    // The process id in the name keeps test processes running at the same time apart; every case
    // rewrites the same file.
    const auto path = (std::filesystem::temp_directory_path() / ("velmorine-wav-" + std::to_string (::getpid()) + ".wav")).string();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        {
            // The scope closes the stream, so its bytes are flushed before readWav opens the file.
            std::ofstream out (path, std::ios::binary);
            out.write (reinterpret_cast<const char*> (c.file.data()), (std::streamsize) c.file.size());
        }

        velmorine::WavData wav;
        std::string error;
        ASSERT_TRUE (velmorine::readWav (path, wav, error)) << error;
        EXPECT_EQ (wav.sampleRate, 44100.0);
        EXPECT_EQ (wav.channels, 2);
        ASSERT_EQ (wav.numFrames(), 10);

        for (int k = 0; k < 10; ++k)
        {
            // Samples come back divided by 32768: frame 3 is 300 / 32768 on the left and -300 /
            // 32768 on the right.
            EXPECT_EQ (wav.interleaved[(size_t) (2 * k)], (float) (k * 100) / 32768.0f) << "frame " << k;
            EXPECT_EQ (wav.interleaved[(size_t) (2 * k + 1)], (float) (-k * 100) / 32768.0f) << "frame " << k;
        }
    }

    std::remove (path.c_str());
}
