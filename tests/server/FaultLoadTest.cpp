/*
 * Drives a TestServer with misbehaving clients and with connection churn. In the fault test each
 * case connects and, if its case says so, completes the handshake. It then misbehaves while audio
 * marked at 1000 and above is pushed, and finally resets. The server must end that connection
 * itself, answer a new client with 101, and deliver only that client's ramp starting at 5. The
 * churn test snapshots fds, threads and RSS after a warm-up, then runs 10 000 handshake-and-close
 * cycles in which the client sends a close and waits for the server to close first. It requires
 * that nothing has grown beyond a small memory allowance.
 */
#include "server/LinkServer.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"
#include "support/RingReader.h"
#include "support/ProcessCounters.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace velmorine::test;

#if defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  // Set from Clang's feature checks; GCC's own sanitizer macros are tested beside it further down.
  #define VELMORINE_HAS_SANITIZER 1
 #endif
#endif
#ifndef VELMORINE_HAS_SANITIZER
 // Defined as 0 otherwise, so the later #if can use it in arithmetic.
 #define VELMORINE_HAS_SANITIZER 0
#endif

namespace
{
    // Audio of the misbehaving connection is marked >= 1000; the next client's audio starts at 5.
    constexpr float kBadAudio = 1000.0f;

    // completesHandshake decides whether the upgrade and its 101 answer come before act; act calls
    // feedBad whenever it wants bad audio queued.
    struct Misbehaviour
    {
        const char* name;
        bool completesHandshake;
        std::function<void (LoopbackClient&, const std::function<void()>& feedBad)> act;
    };

    struct MisbehavingClients : ::testing::Test
    {
        TestServer server;
        int port = findFreePort();

        // Each test waits until the server listens before any client connects.
        void SetUp() override
        {
            server.startOn (port);
            ASSERT_TRUE (waitUntil ([this] { return server.listening.load(); }, 3000));
        }

        void feed (int frames, float start)
        {
            // The same ramp goes to both channels; the check in the test expects it to rise by 1.0
            // each frame.
            const auto left = ramp (frames, start, 1.0f);
            const float* channels[] = { left.data(), left.data() };
            server.pushAudio (channels, 2, frames, true);
        }
    };
}

TEST_F (MisbehavingClients, NeverStopTheServerOrLeakAudioToTheNextClient)
{
    const Misbehaviour cases[] = {
        { "half a frame then silence", true, [] (LoopbackClient& c, auto& feedBad) {
             const auto ping = clientFrame (0x89, Bytes (100, 1));
             // Only the first 20 bytes of a 100-byte ping frame, then 3.5 s of silence, so the
             // server must end the frame on its own.
             c.send (Bytes (ping.begin(), ping.begin() + 20));
             feedBad();
             std::this_thread::sleep_for (std::chrono::milliseconds (3500));
         } },
        { "a header announcing 2^63 bytes", true, [] (LoopbackClient& c, auto& feedBad) {
             feedBad();
             // The header alone, with no payload behind it.
             c.send (Bytes { 0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0 });
             c.waitForClose (5000);
         } },
        { "never reads while audio streams", true, [] (LoopbackClient& c, auto& feedBad) {
             // A small receive buffer and no reads let the server's writes back up while 300 feeds
             // of 512 frames arrive over about six seconds.
             c.setReceiveBuffer (4096);
             for (int i = 0; i < 300; ++i)
             {
                 feedBad();
                 std::this_thread::sleep_for (std::chrono::milliseconds (20));
             }
         } },
        { "one byte per second of a handshake", false, [] (LoopbackClient& c, auto&) {
             const auto request = upgradeRequest();
             // Five bytes at one per second never finish the handshake; completesHandshake is
             // false, so no connected client is awaited first.
             for (size_t i = 0; i < 5 && i < request.size(); ++i)
             {
                 c.send (&request[i], 1);
                 std::this_thread::sleep_for (std::chrono::milliseconds (1000));
             }
         } },
        { "random bytes after the handshake", true, [] (LoopbackClient& c, auto& feedBad) {
             // A fixed seed sends the same noise every run.
             std::mt19937 rng (7);
             Bytes noise (20000);
             for (auto& b : noise)
                 b = (std::uint8_t) rng();
             feedBad();
             c.send (noise);
             c.readFor (500);
         } },
        { "a flood of pings", true, [] (LoopbackClient& c, auto& feedBad) {
             Bytes flood;
             for (int i = 0; i < 2000; ++i)
             {
                 const auto ping = clientFrame (0x89, Bytes (60, (std::uint8_t) i));
                 flood.insert (flood.end(), ping.begin(), ping.end());
             }
             feedBad();
             // 2000 pings of 60 bytes go out in a single send.
             c.send (flood);
             c.readFor (300);
         } },
        { "a close in the middle of audio", true, [] (LoopbackClient& c, auto& feedBad) {
             feedBad();
             // One frame is read first, so audio is flowing when the close arrives; bad audio is
             // fed again after it.
             readServerFrame (c);
             c.send (clientFrame (0x88, { 0x03, 0xE8 }));
             feedBad();
             c.waitForClose (3000);
         } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        {
            // bad lives in its own scope, so its socket is gone before the next client connects.
            LoopbackClient bad;
            ASSERT_TRUE (bad.connect (port));

            if (c.completesHandshake)
            {
                bad.send (upgradeRequest());
                ASSERT_EQ (bad.readResponseHead().rfind ("HTTP/1.1 101", 0), 0u);
                ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));
            }

            // 512 frames marked from 1000, so every bad sample is at least 1000 and can never
            // match the next client's values from 5 to 304.
            std::function<void()> feedBad = [this] { feed (512, kBadAudio); };
            c.act (bad, feedBad);
            // Ends the bad connection abruptly, whatever act did.
            bad.reset();
        }

        const auto leftAt = nowMs();

        // The server ends the bad connection by itself and serves the next client.
        ASSERT_TRUE (waitUntil ([this] { return ! server.clientConnected.load(); }, 10000));
        LoopbackClient next;
        ASSERT_TRUE (next.connect (port));
        next.send (upgradeRequest());
        ASSERT_EQ (next.readResponseHead (10000).rfind ("HTTP/1.1 101", 0), 0u);
        ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));
        std::printf ("%s: next client served %.0f ms after the bad one left\n", c.name, nowMs() - leftAt);
        feed (300, 5.0f);

        int frames = 0;
        while (frames < 300)
        {
            const auto packet = readServerFrame (next);
            ASSERT_TRUE (packet.has_value());
            ASSERT_GE (packet->payload.size(), 24u);
            // The first 16 payload bytes are skipped and each 8-byte step is one frame whose first
            // float is left, so a 40-byte payload holds 3 frames. The count runs across packets,
            // so a lost, repeated or leftover frame breaks the ramp.
            for (size_t o = 16; o < packet->payload.size(); o += 8, ++frames)
            {
                float left;
                std::memcpy (&left, packet->payload.data() + o, 4);
                ASSERT_EQ (left, 5.0f + (float) frames) << "audio of the bad connection reached the next client";
            }
        }

        next.close();
        // Each case then starts with no client connected.
        ASSERT_TRUE (waitUntil ([this] { return ! server.clientConnected.load(); }, 3000));
    }
}

TEST (Churn, TenThousandConnectionsLeaveNothingBehind)
{
    TestServer server;
    const int port = findFreePort();
    server.startOn (port);
    ASSERT_TRUE (waitUntil ([&] { return server.listening.load(); }, 3000));

    // Warm up, so that lazily made things (thread-local buffers, the first sockets) are counted.
    for (int i = 0; i < 50; ++i)
    {
        LoopbackClient c;
        c.connect (port);
        c.send (upgradeRequest());
        c.readResponseHead();
    }
    ASSERT_TRUE (waitUntil ([&] { return ! server.clientConnected.load(); }, 3000));

    const auto before = ProcessCounters::now();
    int completed = 0;
    const auto start = nowMs();

    for (int i = 0; i < 10000; ++i)
    {
        LoopbackClient c;
        ASSERT_TRUE (c.connect (port)) << i;
        c.send (upgradeRequest());
        // Counts only answers that begin with the 101 status line.
        completed += c.readResponseHead().rfind ("HTTP/1.1 101", 0) == 0 ? 1 : 0;

        // Leave as the app does, and let the server close first: the side that closes first keeps
        // the connection in TIME_WAIT for a minute, and on this side that would hold 10 000
        // ephemeral ports, the plug-in's 47800 among them now and then.
        c.send (clientFrame (0x88, { 0x03, 0xE8 }));
        c.waitForClose (3000);
    }

    ASSERT_TRUE (waitUntil ([&] { return ! server.clientConnected.load(); }, 3000));
    // The server closes the last connection just after it stops serving it.
    waitUntil ([&] { return ProcessCounters::now().fds <= before.fds; }, 3000);
    const auto after = ProcessCounters::now();
    std::printf ("10000 cycles in %.1f s; fds %d -> %d; threads %d -> %d; RSS %ld -> %ld KiB\n",
                 (nowMs() - start) / 1000.0, before.fds, after.fds, before.threads, after.threads, before.rssKiB, after.rssKiB);

    EXPECT_EQ (completed, 10000);
    // RSS may grow by less than 4096 KiB, but fds and threads may not grow at all.
    EXPECT_LE (after.fds, before.fds);
    EXPECT_LE (after.threads, before.threads);
#if ! defined(__SANITIZE_ADDRESS__) && ! defined(__SANITIZE_THREAD__) && ! VELMORINE_HAS_SANITIZER
    // Sanitizers hold freed memory back on purpose; there LeakSanitizer checks for leaks instead.
    EXPECT_LT (after.rssKiB - before.rssKiB, 4096);
#endif
}
