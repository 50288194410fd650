/*
 * Tests that turn stereo float frames into audio packets and read them back. Each packet is a
 * 16-byte header followed by the samples' raw bytes. The header holds the magic, the rate as 32
 * bits least significant byte first at offset 4, four constant bytes with the playing flag at
 * offset 10, and the frame count at offset 12. writeAudioPacket returns the length it wrote, and
 * parseAudioPacket returns nullptr or a message naming the fault. isPacketDue decides when enough
 * audio has gathered for a packet.
 */
#include "server/bytes/PacketBytes.h"
#include "server/WireFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    // Interleaved left/right frames whose samples all differ, so a shift or swap shows.
    std::vector<float> frames (int count, float start)
    {
        // Two floats per frame, left then right, so frames (2, 1.0f) gives { 1, -1, 2, -2 }.
        std::vector<float> v ((std::size_t) count * 2);
        for (int i = 0; i < count; ++i)
        {
            v[(std::size_t) (2 * i)] = start + (float) i;
            v[(std::size_t) (2 * i + 1)] = -(start + (float) i);
        }
        return v;
    }

    Bytes bytesOf (const std::vector<float>& samples)
    {
        // Four bytes per float, in the host's own byte order, which is the order the packet is
        // compared against.
        Bytes b (samples.size() * 4);
        // Skips memcpy when there are no samples, since data() of an empty vector may be null.
        if (! b.empty())
            std::memcpy (b.data(), samples.data(), b.size());
        return b;
    }

    // A packet buffer with a marker in every byte, so that a byte written out of place shows.
    Bytes buffer() { return Bytes ((std::size_t) velmorine::wire::kMaxPacketBytes + 16, 0xEE); }

    // The header is always the first 16 bytes, whatever the frame count.
    Bytes headerOf (const Bytes& packet) { return Bytes (packet.begin(), packet.begin() + 16); }
}

TEST (PacketBytes, WritesTheHeaderOfThePacket)
{
    struct Case
    {
        const char* name;
        double rate;
        bool playing;
        int frames;
        Bytes header;
    };
    // Each expected header holds the magic, the rounded rate, the constant bytes with the playing
    // flag in byte 10, and the frame count, all least significant byte first.
    const Case cases[] = {
        { "128 frames at 48 kHz, playing", 48000.0, true, 128, { 'V', 'M', 'L', 'K', 0x80, 0xBB, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00 } },
        { "44.1 kHz, stopped, one frame", 44100.0, false, 1, { 'V', 'M', 'L', 'K', 0x44, 0xAC, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00 } },
        { "1024 frames at 96 kHz", 96000.0, true, 1024, { 'V', 'M', 'L', 'K', 0x00, 0x77, 0x01, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x00 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto packet = buffer();
        const auto samples = frames (c.frames, 1.0f);
        // A null second run with a count of 0 makes the packet out of the first run alone.
        const auto length = velmorine::writeAudioPacket (packet, c.rate, c.playing, samples.data(), c.frames, nullptr, 0);
        // Eight bytes per stereo frame, so 128 frames give 16 + 1024 = 1040.
        EXPECT_EQ (length, 16u + 8u * (std::size_t) c.frames);
        EXPECT_EQ (headerOf (packet), c.header);
        EXPECT_EQ (Bytes (packet.begin() + 16, packet.begin() + (std::ptrdiff_t) length), bytesOf (samples));
        // The byte at the returned length must still hold the 0xEE marker, which shows the writer
        // stopped where it said.
        EXPECT_EQ (packet[length], 0xEE) << "a byte past the packet was written";
    }
}

TEST (PacketBytes, RoundsTheRateToTheNearestHalvesToEven)
{
    struct Case
    {
        double rate;
        std::uint32_t sent;
    };
    // Exact halves go to the even neighbour (44100.5 to 44100, 44101.5 to 44102, 0.5 to 0). Any
    // other fraction goes to the nearer whole number.
    const Case cases[] = {
        { 44100.0, 44100 },
        { 44100.5, 44100 },
        { 44101.5, 44102 },
        { 44100.49, 44100 },
        { 44100.51, 44101 },
        { 47999.6, 48000 },
        { 0.5, 0 },
        { 1.5, 2 },
        { 192000.0, 192000 },
        { 0.0, 0 },
    };

    for (const auto& c : cases)
    {
        auto packet = buffer();
        const auto samples = frames (1, 0.0f);
        velmorine::writeAudioPacket (packet, c.rate, true, samples.data(), 1, nullptr, 0);
        // The expected field is built least significant byte first, the same order the header
        // uses.
        const Bytes expected { (std::uint8_t) c.sent, (std::uint8_t) (c.sent >> 8), (std::uint8_t) (c.sent >> 16), (std::uint8_t) (c.sent >> 24) };
        EXPECT_EQ (Bytes (packet.begin() + 4, packet.begin() + 8), expected) << c.rate;
        // The helper must give the same value the packet carries, so code that reports the rate
        // agrees with the wire.
        EXPECT_EQ (velmorine::packetSampleRate (c.rate), c.sent) << c.rate;
    }
}

TEST (PacketBytes, CarriesTheSamplesBitForBit)
{
    auto packet = buffer();
    const float lr[] = { -0.5f, 0.25f };
    // One frame is 16 + 8 = 24 bytes.
    EXPECT_EQ (velmorine::writeAudioPacket (packet, 48000.0, true, lr, 1, nullptr, 0), 24u);
    EXPECT_EQ (Bytes (packet.begin() + 16, packet.begin() + 24), (Bytes { 0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x80, 0x3E }));

    // Values that any arithmetic on the way would change: denormals, negative zero, NaN payloads.
    const std::uint32_t specials[] = { 0x00000001u, 0x80000000u, 0x7fc12345u, 0xffffffffu, 0x7f7fffffu, 0x00800000u };
    std::vector<float> samples (6);
    std::memcpy (samples.data(), specials, sizeof (specials));
    // Three frames carry all six special values. memcmp compares bits, so NaN and negative zero
    // are checked exactly, where a float comparison would not.
    velmorine::writeAudioPacket (packet, 48000.0, true, samples.data(), 3, nullptr, 0);
    EXPECT_EQ (std::memcmp (packet.data() + 16, specials, sizeof (specials)), 0);
}

TEST (PacketBytes, PutsTheTwoRunsOfTheRingInOrder)
{
    struct Case
    {
        int first, second;
    };
    // Cases cover a split ring, an empty first run, an empty second run, and 1 + 1023. The first
    // and last cases reach the 1024-frame limit.
    for (const auto& c : { Case { 700, 324 }, Case { 0, 5 }, Case { 5, 0 }, Case { 1, 1023 } })
    {
        SCOPED_TRACE (::testing::Message() << c.first << " + " << c.second);
        auto packet = buffer();
        const auto first = frames (c.first, 1.0f);
        // The second run starts at 5000, so its values cannot be mistaken for the first run's.
        const auto second = frames (c.second, 5000.0f);
        const auto length = velmorine::writeAudioPacket (packet, 48000.0, true, first.data(), c.first, second.data(), c.second);

        auto expected = bytesOf (first);
        const auto tail = bytesOf (second);
        expected.insert (expected.end(), tail.begin(), tail.end());

        ASSERT_EQ (length, 16u + expected.size());
        EXPECT_EQ (Bytes (packet.begin() + 16, packet.begin() + (std::ptrdiff_t) length), expected);
        const auto n = (std::uint32_t) (c.first + c.second);
        // The count is the sum of both runs, so 700 + 324 = 1024 gives the bytes 0x00, 0x04, 0, 0.
        EXPECT_EQ (Bytes (packet.begin() + 12, packet.begin() + 16), (Bytes { (std::uint8_t) n, (std::uint8_t) (n >> 8), 0, 0 }));
        EXPECT_EQ (packet[length], 0xEE);
    }
}

TEST (PacketBytes, TheListenerReadsBackWhatTheServerWrites)
{
    auto packet = buffer();
    const auto samples = frames (300, 2.0f);
    const auto length = velmorine::writeAudioPacket (packet, 44100.0, false, samples.data(), 300, nullptr, 0);

    velmorine::PacketHeader header;
    // nullptr means the parser accepted the packet.
    EXPECT_EQ (velmorine::parseAudioPacket (packet.data(), length, header), nullptr);
    EXPECT_EQ (header.sampleRate, 44100u);
    EXPECT_FALSE (header.playing);
    EXPECT_EQ (header.frames, 300u);
}

TEST (PacketBytes, TheListenerNamesWhatIsWrongWithAPacket)
{
    auto good = buffer();
    const auto samples = frames (128, 0.0f);
    // The buffer is trimmed to exactly the written length, so each damage below is measured
    // against a valid packet.
    good.resize (velmorine::writeAudioPacket (good, 48000.0, true, samples.data(), 128, nullptr, 0));

    struct Case
    {
        const char* name;
        std::function<void (Bytes&)> damage;
        const char* problem;
    };
    // Each case breaks one thing. "no frames" keeps a length of 16 that matches a count of 0, and
    // "1025 frames" (bytes 0x01, 0x04) resizes to 16 + 8 * 1025, so only the range is wrong. A 1
    // in byte 15 adds 2^24 frames.
    const Case cases[] = {
        { "intact", [] (Bytes&) {}, nullptr },
        { "shorter than a header", [] (Bytes& p) { p.resize (15); }, "shorter than the 16-byte header" },
        { "bad magic", [] (Bytes& p) { p[0] = 'X'; }, "bad magic (expected VMLK)" },
        { "format byte", [] (Bytes& p) { p[8] = 3; }, "bad constant header bytes" },
        { "byte 9", [] (Bytes& p) { p[9] = 1; }, "bad constant header bytes" },
        { "playing flag 2", [] (Bytes& p) { p[10] = 2; }, "bad constant header bytes" },
        { "byte 11", [] (Bytes& p) { p[11] = 1; }, "bad constant header bytes" },
        { "no frames", [] (Bytes& p) { p.resize (16); p[12] = 0; }, "frame count outside 1..1024" },
        { "1025 frames", [] (Bytes& p) { p.resize (16 + 8 * 1025); p[12] = 0x01; p[13] = 0x04; }, "frame count outside 1..1024" },
        { "a count in the high byte", [] (Bytes& p) { p[15] = 1; }, "frame count outside 1..1024" },
        { "one frame short", [] (Bytes& p) { p.resize (p.size() - 8); }, "frame count does not match the message length" },
        { "a byte too many", [] (Bytes& p) { p.push_back (0); }, "frame count does not match the message length" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto packet = good;
        c.damage (packet);
        velmorine::PacketHeader header;
        const auto* problem = velmorine::parseAudioPacket (packet.data(), packet.size(), header);
        EXPECT_STREQ (problem, c.problem);
    }
}

TEST (PacketBytes, IsDueAt128FramesOrAfterMoreThan10Ms)
{
    struct Case
    {
        int frames;
        double elapsed;
        bool due;
    };
    // A packet is due at 128 frames or more, or with at least one frame once more than 10 ms has
    // passed. Exactly 10 ms is not enough, and 0 or a negative count is never due.
    const Case cases[] = {
        { 0, 0.0, false },
        { 0, 1000.0, false },
        { 127, 0.0, false },
        { 127, 10.0, false },
        { 128, 0.0, true },
        { 5000, 0.0, true },
        { 1, 10.0, false },
        { 1, 10.0001, true },
        { 1, 10.5, true },
        { 127, 10.5, true },
        { -1, 1000.0, false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (velmorine::isPacketDue (c.frames, 1000.0 + c.elapsed, 1000.0), c.due) << c.frames << " frames after " << c.elapsed << " ms";
}

TEST (PacketBytes, WritesEveryByteOfTheRateFieldLeastSignificantFirst)
{
    // The rates above use at most three of the field's four bytes. Here every byte of the field
    // differs, so a byte written in the wrong place, in the wrong order or not at all shows, and
    // the listener reads the whole 32-bit value back.
    struct Case
    {
        double rate;
        Bytes field;
    };
    // 16909060 is 0x01020304, so each byte of the field differs. 4294967295 is the largest 32-bit
    // value.
    const Case cases[] = {
        { 384000.0, { 0x00, 0xDC, 0x05, 0x00 } },
        { 8000.0, { 0x40, 0x1F, 0x00, 0x00 } },
        { 16909060.0, { 0x04, 0x03, 0x02, 0x01 } },
        { 4294967295.0, { 0xFF, 0xFF, 0xFF, 0xFF } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        auto packet = buffer();
        const auto samples = frames (1, 0.5f);
        const auto length = velmorine::writeAudioPacket (packet, c.rate, true, samples.data(), 1, nullptr, 0);
        EXPECT_EQ (Bytes (packet.begin() + velmorine::wire::kOffsetSampleRate, packet.begin() + velmorine::wire::kOffsetSampleRate + 4), c.field);

        velmorine::PacketHeader header;
        EXPECT_EQ (velmorine::parseAudioPacket (packet.data(), length, header), nullptr);
        // The rates are whole numbers, so the cast gives exactly what rounding should send.
        EXPECT_EQ (header.sampleRate, (std::uint32_t) c.rate);
    }
}
