/*
 * Calls LinkServer::pushAudio and sendAudioPacket directly on a server whose thread never runs,
 * writing to the server end of a loopback pair and parsing what the client receives with
 * readServerFrame. Each payload is a 16-byte header followed by stereo frames of two 4-byte
 * floats, left then right. The tests pin the header bytes, the rate and playing state read when
 * the packet is built, a cap of 1024 frames per packet, frame order across the ring's end, and
 * that frames are consumed even when a send fails.
 */
#include "server/LinkServer.h"
#include "support/LoopbackClient.h"
#include "support/RingReader.h"

#include <gtest/gtest.h>

#include <future>

using namespace velmorine::test;

namespace
{
    // The packet writer of a server whose thread is not running, on one real loopback connection.
    struct PacketWriter : ::testing::Test
    {
        LinkServer server;
        SocketPair pair;

        void SetUp() override
        {
            ASSERT_TRUE (pair.ok());
            // Marked connected, as a finished handshake would, so that pushed audio is queued.
            server.clientConnected = true;
        }

        void push (const std::vector<float>& left, const std::vector<float>& right, bool playing = true)
        {
            const float* channels[] = { left.data(), right.data() };
            server.pushAudio (channels, 2, (int) left.size(), playing);
        }

        // Sends one packet of what waits and returns the frame that carried it.
        ServerFrame sendOne()
        {
            // The count is taken before sending; sendAudioPacket gets it as the number of frames
            // waiting.
            const auto ready = server.captureFifo.getNumReady();
            // Sent on another thread so the client read here runs alongside the write.
            auto sent = std::async (std::launch::async, [&] { return server.sendAudioPacket (*pair.server, ready); });
            auto frame = readServerFrame (pair.client);
            EXPECT_TRUE (sent.get());
            EXPECT_TRUE (frame.has_value());
            // An empty frame on failure lets later checks fail instead of crashing.
            return frame.value_or (ServerFrame {});
        }
    };

    std::uint32_t le32 (const Bytes& b, size_t offset)
    {
        // Little-endian: b[offset] is the lowest byte.
        return (std::uint32_t) b[offset] | (std::uint32_t) b[offset + 1] << 8 | (std::uint32_t) b[offset + 2] << 16 | (std::uint32_t) b[offset + 3] << 24;
    }

    std::vector<Frame> framesOf (const Bytes& packet)
    {
        std::vector<Frame> frames;
        // Starts past the 16-byte header; a trailing piece shorter than 8 bytes is ignored.
        for (size_t o = 16; o + 8 <= packet.size(); o += 8)
        {
            float l, r;
            std::memcpy (&l, packet.data() + o, 4);
            std::memcpy (&r, packet.data() + o + 4, 4);
            frames.emplace_back (l, r);
        }
        return frames;
    }
}

TEST_F (PacketWriter, HeaderOfAPlaying48kPacket)
{
    push (ramp (128, 0.0f, 0.01f), ramp (128, 1.0f, -0.01f), true);
    const auto frame = sendOne();
    EXPECT_EQ (frame.header, (Bytes { 0x82, 0x7E, 0x04, 0x10 }));
    // 16 + 128 * 8 = 1040 payload bytes.
    ASSERT_EQ (frame.payload.size(), 16u + 128u * 8u);
    const Bytes expectedHeader { 'V', 'M', 'L', 'K', 0x80, 0xBB, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00 };
    EXPECT_EQ (Bytes (frame.payload.begin(), frame.payload.begin() + 16), expectedHeader);
    // The count at offset 12 matches the frames present: (1040 - 16) / 8 = 128.
    EXPECT_EQ (le32 (frame.payload, 12), (frame.payload.size() - 16) / 8);
}

TEST_F (PacketWriter, CarriesTheRateAndPlayingStateAtBuildTime)
{
    struct Case
    {
        double rate;
        bool playing;
        Bytes rateBytes;
    };
    const Case cases[] = {
        { 44100.0, false, { 0x44, 0xAC, 0x00, 0x00 } },
        { 44100.5, true, { 0x44, 0xAC, 0x00, 0x00 } },   // half way goes to the even neighbour
        { 44101.5, true, { 0x46, 0xAC, 0x00, 0x00 } },
        { 96000.0, true, { 0x00, 0x77, 0x01, 0x00 } },
        { 47999.6, false, { 0x80, 0xBB, 0x00, 0x00 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        // Pushed with the opposite playing flag, so byte 10 can only match if it reflects
        // hostPlaying at build time.
        push (ramp (10, 0.0f, 1.0f), ramp (10, 0.0f, 1.0f), ! c.playing);
        // The rate is set after the frames were queued, and the header must carry it.
        server.setSampleRate (c.rate);
        server.hostPlaying = c.playing;   // changed after the frames were queued: the packet shows the new value
        const auto frame = sendOne();
        ASSERT_GE (frame.payload.size(), 16u);
        EXPECT_EQ (Bytes (frame.payload.begin() + 4, frame.payload.begin() + 8), c.rateBytes);
        EXPECT_EQ (frame.payload[10], c.playing ? 1 : 0);
    }
}

TEST_F (PacketWriter, Carries48kHzUntilTheHostGivesARate)
{
    // No setSampleRate call, so the header carries the default rate.
    push ({ -0.5f }, { 0.25f });
    const auto frame = sendOne();
    ASSERT_EQ (frame.payload.size(), 24u);
    EXPECT_EQ (Bytes (frame.payload.begin() + 4, frame.payload.begin() + 8), (Bytes { 0x80, 0xBB, 0x00, 0x00 }));
    // The one frame's -0.5 and 0.25 as little-endian floats, left first.
    EXPECT_EQ (Bytes (frame.payload.begin() + 16, frame.payload.end()), (Bytes { 0x00, 0x00, 0x00, 0xBF, 0x00, 0x00, 0x80, 0x3E }));
}

TEST_F (PacketWriter, SplitsAQueueOf3000FramesInto1024_1024_952)
{
    const auto left = ramp (3000, 0.0f, 1.0f);
    const auto right = ramp (3000, 0.0f, -1.0f);
    push (left, right);

    std::vector<Frame> all;
    // 1024 + 1024 + 952 = 3000: each packet carries at most 1024 of the frames waiting.
    for (const int expected : { 1024, 1024, 952 })
    {
        const auto frame = sendOne();
        EXPECT_EQ (le32 (frame.payload, 12), (std::uint32_t) expected);
        EXPECT_EQ (frame.payload.size(), 16u + 8u * (size_t) expected);
        const auto frames = framesOf (frame.payload);
        all.insert (all.end(), frames.begin(), frames.end());
    }

    EXPECT_EQ (server.captureFifo.getNumReady(), 0);
    ASSERT_EQ (all.size(), 3000u);
    for (size_t i = 0; i < all.size(); ++i)
        EXPECT_EQ (all[i], std::make_pair (left[i], right[i])) << i;
}

TEST_F (PacketWriter, KeepsTheOrderOfFramesThatCrossTheEndOfTheRing)
{
    // Pushing and draining 95900 frames moves the ring's position so that the next 500 frames wrap
    // past its end.
    push (std::vector<float> (95900, 0.0f), std::vector<float> (95900, 0.0f));
    drainRing (server);

    const auto left = ramp (500, 1.0f, 1.0f);
    const auto right = ramp (500, -1.0f, -1.0f);
    push (left, right);
    const auto frame = sendOne();
    const auto frames = framesOf (frame.payload);
    ASSERT_EQ (frames.size(), 500u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ (frames[i], std::make_pair (left[i], right[i])) << i;
}

TEST_F (PacketWriter, ConsumesTheFramesOfAFailedSend)
{
    push (ramp (300, 0.0f, 1.0f), ramp (300, 0.0f, 1.0f));
    // The 50 ms pause lets the reset reach the server end before any send; the first writes after
    // it may still succeed.
    pair.client.reset();
    std::this_thread::sleep_for (std::chrono::milliseconds (50));

    bool failed = false;
    int sends = 0;
    while (! failed && server.captureFifo.getNumReady() > 0)
    {
        const auto before = server.captureFifo.getNumReady();
        failed = ! server.sendAudioPacket (*pair.server, juce::jmin (before, 100));
        // Each send removes its frames from the queue whether it succeeds or fails.
        EXPECT_EQ (server.captureFifo.getNumReady(), before - juce::jmin (before, 100));
        ++sends;
    }

    EXPECT_TRUE (failed) << "after " << sends << " sends";
}
