#include "server/LinkServer.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"
#include "support/RingReader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <pthread.h>
#include <unistd.h>

using namespace velmorine::test;

namespace
{
    double timeStop (LinkServer& server)
    {
        const auto start = nowMs();
        server.stop();
        return nowMs() - start;
    }

    // A generous bound for a loaded two-core machine; the real figures are far lower.
    constexpr double kStopBoundMs = 1000.0;

    struct ServerThread : ::testing::Test
    {
        TestServer server;
        int port = findFreePort();

        void SetUp() override
        {
            // The host's SIGPIPE disposition is never touched: a write that raised it would end
            // this process, which is exactly the fault these tests must see.
            struct sigaction current
            {};
            sigaction (SIGPIPE, nullptr, &current);
            ASSERT_EQ (current.sa_handler, SIG_DFL);

            server.startOn (port);
            ASSERT_TRUE (waitUntil ([this] { return server.listening.load(); }, 3000));
        }

        // Connects and completes the handshake. The server marks the client connected just after
        // its 101 has gone out, so audio meant for this client is fed only once that holds.
        bool connectClient (LoopbackClient& client)
        {
            if (! client.connect (port) || ! client.send (upgradeRequest()))
                return false;
            return client.readResponseHead().rfind ("HTTP/1.1 101", 0) == 0;
        }

        void feed (int frames, float start = 0.0f)
        {
            const auto left = ramp (frames, start, 1.0f);
            const auto right = ramp (frames, -start, -1.0f);
            const float* channels[] = { left.data(), right.data() };
            server.pushAudio (channels, 2, frames, true);
        }
    };

    float firstLeftSample (const ServerFrame& packet)
    {
        float value = 0.0f;
        if (packet.payload.size() >= 24)
            std::memcpy (&value, packet.payload.data() + 16, 4);
        return value;
    }
}

TEST_F (ServerThread, ListensOnlyOnLoopbackAndServesAClient)
{
    EXPECT_FALSE (server.clientConnected.load());

    // Bound to 127.0.0.1 alone: another loopback address on the same port is refused.
    LoopbackClient elsewhere;
    EXPECT_FALSE (elsewhere.connect (port, 200, "127.0.0.2"));

    LoopbackClient client;
    ASSERT_TRUE (connectClient (client));
    ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));

    feed (256, 1.0f);
    const auto packet = readServerFrame (client);
    ASSERT_TRUE (packet.has_value());
    EXPECT_EQ (packet->firstByte, 0x82);
    EXPECT_EQ (firstLeftSample (*packet), 1.0f);

    // A close frame is echoed, and the server goes back to waiting.
    client.send (clientFrame (0x88, { 0x03, 0xE8 }));
    bool sawClose = false;
    for (int i = 0; i < 10 && ! sawClose; ++i)
        if (const auto f = readServerFrame (client))
            sawClose = f->firstByte == 0x88 && f->payload == Bytes { 0x03, 0xE8 };
    EXPECT_TRUE (sawClose);
    EXPECT_TRUE (client.waitForClose (3000));
    EXPECT_TRUE (waitUntil ([this] { return ! server.clientConnected.load(); }, 2000));
    EXPECT_TRUE (server.listening.load());
}

TEST_F (ServerThread, ServesOneClientAtATime)
{
    LoopbackClient first, second;
    ASSERT_TRUE (connectClient (first));
    ASSERT_TRUE (second.connect (port));
    ASSERT_TRUE (second.send (upgradeRequest()));
    EXPECT_TRUE (second.readResponseHead (1000).empty()) << "the second client was answered while the first was served";

    first.close();
    EXPECT_EQ (second.readResponseHead (5000).rfind ("HTTP/1.1 101", 0), 0u);
    EXPECT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));
}

TEST_F (ServerThread, DropsASilentClientAtTheDeadlineAndServesTheNext)
{
    LoopbackClient silent, next;
    ASSERT_TRUE (silent.connect (port));
    ASSERT_TRUE (next.connect (port));
    ASSERT_TRUE (next.send (upgradeRequest()));

    // All the while the server waits for the silent client's request, nobody is connected: the
    // window says "waiting" and no audio is queued.
    bool everConnected = false;
    bool closed = false;
    const auto giveUpAt = nowMs() + 10000;

    while (! closed && nowMs() < giveUpAt)
    {
        everConnected = everConnected || server.clientConnected.load();
        closed = silent.waitForClose (5);
    }

    EXPECT_TRUE (closed);
    EXPECT_FALSE (everConnected) << "a client counted as connected before its handshake";
    EXPECT_EQ (next.readResponseHead (5000).rfind ("HTTP/1.1 101", 0), 0u);
}

TEST_F (ServerThread, NextClientGetsOnlyAudioQueuedAfterItsHandshake)
{
    {
        LoopbackClient first;
        ASSERT_TRUE (connectClient (first));
        ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));
        first.close();
        ASSERT_TRUE (waitUntil ([this] { return ! server.clientConnected.load(); }, 3000));
    }

    // Audio left in the ring as if queued by a block that began while the first client was served.
    server.clientConnected = true;
    feed (500, 1000.0f);
    server.clientConnected = false;

    LoopbackClient second;
    ASSERT_TRUE (connectClient (second));
    ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));
    feed (200, 5.0f);
    const auto packet = readServerFrame (second);
    ASSERT_TRUE (packet.has_value());
    EXPECT_EQ (firstLeftSample (*packet), 5.0f);
}

TEST_F (ServerThread, SurvivesClientsThatResetTheConnection)
{
    struct Case
    {
        const char* name;
        std::function<void (ServerThread&, LoopbackClient&)> misbehave;
    };
    const Case cases[] = {
        { "right after the handshake", [] (ServerThread&, LoopbackClient&) {} },
        { "mid-stream", [] (ServerThread& t, LoopbackClient& c) {
             for (int i = 0; i < 20; ++i)
                 t.feed (512);
             readServerFrame (c);
         } },
        { "mid-frame", [] (ServerThread&, LoopbackClient& c) {
             const auto ping = clientFrame (0x89, Bytes (300, 1));
             c.send (Bytes (ping.begin(), ping.begin() + 40));
         } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LoopbackClient client;
        ASSERT_TRUE (connectClient (client));
        ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));
        c.misbehave (*this, client);
        client.reset();

        // Keep audio flowing so that the server writes into the reset connection.
        waitUntil ([this] { feed (256); return ! server.clientConnected.load(); }, 5000);
        EXPECT_FALSE (server.clientConnected.load());

        LoopbackClient next;
        ASSERT_TRUE (connectClient (next));
        ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));
        feed (300, 42.0f);
        const auto packet = readServerFrame (next);
        ASSERT_TRUE (packet.has_value());
        EXPECT_EQ (firstLeftSample (*packet), 42.0f);
        next.close();
        ASSERT_TRUE (waitUntil ([this] { return ! server.clientConnected.load(); }, 3000));
    }
}

TEST_F (ServerThread, EndsAConnectionWhoseReaderStopsAndServesTheNext)
{
    LoopbackClient stalled;
    stalled.setReceiveBuffer (4096);
    ASSERT_TRUE (connectClient (stalled));
    ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));

    // Stream far more than the socket buffers hold; the client never reads.
    const bool ended = waitUntil ([this] { feed (4096); return ! server.clientConnected.load(); }, 15000);
    EXPECT_TRUE (ended);

    LoopbackClient next;
    ASSERT_TRUE (connectClient (next));
    ASSERT_TRUE (waitUntil ([this] { return server.clientConnected.load(); }, 2000));
    feed (300, 7.0f);
    const auto packet = readServerFrame (next);
    ASSERT_TRUE (packet.has_value());
    EXPECT_EQ (firstLeftSample (*packet), 7.0f);
}

TEST (ServerThreadPort, SecondServerWaitsThenTakesThePortWhenItIsFree)
{
    const int port = findFreePort();
    TestServer first, second;
    first.startOn (port);
    ASSERT_TRUE (waitUntil ([&] { return first.listening.load(); }, 3000));

    second.startOn (port);
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    EXPECT_FALSE (second.listening.load());

    const auto released = nowMs();
    first.stop();
    ASSERT_TRUE (waitUntil ([&] { return second.listening.load(); }, 5000));
    const auto took = nowMs() - released;
    std::printf ("second server listening %.0f ms after the first stopped\n", took);
    EXPECT_LT (took, 2500.0);

    LoopbackClient client;
    ASSERT_TRUE (client.connect (port));
    client.send (upgradeRequest());
    EXPECT_EQ (client.readResponseHead().rfind ("HTTP/1.1 101", 0), 0u);
}

TEST (ServerThreadStop, ReturnsQuicklyFromEveryState)
{
    struct Case
    {
        const char* name;
        std::function<void (TestServer&, int, LoopbackClient&)> reach;
    };
    auto listen = [] (TestServer& s, int p) { s.startOn (p); waitUntil ([&] { return s.listening.load(); }, 3000); };
    auto stream = [listen] (TestServer& s, int p, LoopbackClient& c) {
        listen (s, p);
        c.connect (p);
        c.send (upgradeRequest());
        c.readResponseHead();
        waitUntil ([&] { return s.clientConnected.load(); }, 2000);
    };

    const Case cases[] = {
        { "never started", [] (TestServer&, int, LoopbackClient&) {} },
        { "accepting", [listen] (TestServer& s, int p, LoopbackClient&) { listen (s, p); } },
        { "retry wait", [] (TestServer& s, int p, LoopbackClient& c) {
             // Something else holds the port.
             juce::ignoreUnused (c);
             static juce::StreamingSocket holder;
             holder.close();
             holder.createListener (p, "127.0.0.1");
             s.startOn (p);
             std::this_thread::sleep_for (std::chrono::milliseconds (300));
         } },
        { "mid-handshake", [listen] (TestServer& s, int p, LoopbackClient& c) {
             listen (s, p);
             c.connect (p);
             c.send ("GET / HTTP/1.1\r\n");
             std::this_thread::sleep_for (std::chrono::milliseconds (300));
         } },
        { "streaming", [stream] (TestServer& s, int p, LoopbackClient& c) {
             stream (s, p, c);
             const auto tone = ramp (512, 0.0f, 0.001f);
             const float* ch[] = { tone.data(), tone.data() };
             for (int i = 0; i < 10; ++i)
                 s.pushAudio (ch, 2, 512, true);
         } },
        { "stalled reader (half a frame)", [stream] (TestServer& s, int p, LoopbackClient& c) {
             stream (s, p, c);
             const auto ping = clientFrame (0x89, Bytes (300, 1));
             c.send (Bytes (ping.begin(), ping.begin() + 40));
             std::this_thread::sleep_for (std::chrono::milliseconds (300));
         } },
        { "stalled writer (client never reads)", [stream] (TestServer& s, int p, LoopbackClient& c) {
             c.setReceiveBuffer (4096);
             stream (s, p, c);
             const auto tone = ramp (4096, 0.0f, 0.001f);
             const float* ch[] = { tone.data(), tone.data() };
             for (int i = 0; i < 40; ++i)
             {
                 s.pushAudio (ch, 2, 4096, true);
                 std::this_thread::sleep_for (std::chrono::milliseconds (10));
             }
         } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int port = findFreePort();
        TestServer server;
        LoopbackClient client;
        c.reach (server, port, client);

        const auto took = timeStop (server);
        std::printf ("stop from %s: %.1f ms\n", c.name, took);
        EXPECT_LT (took, kStopBoundMs);
        EXPECT_FALSE (server.isThreadRunning());
        EXPECT_FALSE (server.clientConnected.load());
        EXPECT_FALSE (server.listening.load());

        // A second stop does not wait for anything.
        EXPECT_LT (timeStop (server), kStopBoundMs);
    }
}

// The host's thread calls stop() at any moment of the server thread's loop: before the bind, in
// the middle of it, in the accept wait. Whatever it meets, the thread ends by itself, clears its
// flags and frees the port. Under ThreadSanitizer this is where stop() touching the listening
// socket that the server thread is using shows up.
TEST (ServerThreadStop, MeetsTheThreadAnywhereInItsLoop)
{
    const int port = findFreePort();

    for (int round = 0; round < 200; ++round)
    {
        TestServer server;
        server.startOn (port);
        std::this_thread::sleep_for (std::chrono::microseconds ((round % 40) * 50));
        server.stop();
        ASSERT_FALSE (server.isThreadRunning()) << "round " << round;
        ASSERT_FALSE (server.listening.load()) << "round " << round;
    }

    juce::StreamingSocket next;
    EXPECT_TRUE (next.createListener (port, "127.0.0.1"));
}

namespace
{
    // Holds a thread wherever it happens to be, as the host machine sometimes holds one: a signal
    // whose handler waits on a pipe until the test lets the thread go.
    class ThreadHold
    {
    public:
        ThreadHold()
        {
            if (::pipe (fds) != 0)
                fds[0] = fds[1] = -1;

            struct sigaction action
            {};
            action.sa_handler = onSignal;
            sigemptyset (&action.sa_mask);
            sigaction (SIGUSR2, &action, &previous);
        }

        ~ThreadHold()
        {
            release();
            waitUntil ([] { return ! held.load(); }, 3000);
            sigaction (SIGUSR2, &previous, nullptr);
            ::close (fds[0]);
            ::close (fds[1]);
        }

        bool hold (juce::Thread& thread)
        {
            return fds[0] >= 0
                   && pthread_kill ((pthread_t) thread.getThreadId(), SIGUSR2) == 0
                   && waitUntil ([] { return held.load(); }, 3000);
        }

        bool isHolding() const { return held.load(); }

        void release()
        {
            if (held.load() && ! released)
                released = ::write (fds[1], "x", 1) == 1;
        }

    private:
        static void onSignal (int)
        {
            held = true;
            char c;
            while (::read (fds[0], &c, 1) < 0 && errno == EINTR) {}
            held = false;
        }

        static inline int fds[2] = { -1, -1 };
        static inline std::atomic<bool> held { false };
        struct sigaction previous
        {};
        bool released = false;
    };
}

TEST (ServerThreadStop, FreesThePortAtOnceWhileTheThreadIsHeld)
{
    // stop closes the listening socket itself: the port is free as soon as stop begins, not when
    // the server thread next wakes up.
    const int port = findFreePort();
    TestServer server;
    server.startOn (port);
    ASSERT_TRUE (waitUntil ([&] { return server.listening.load(); }, 3000));

    ThreadHold hold;
    ASSERT_TRUE (hold.hold (server));
    {
        LoopbackClient before;
        EXPECT_TRUE (before.connect (port, 1000)) << "holding the thread closed the port by itself";
    }

    auto stopping = std::async (std::launch::async, [&] { server.stop(); });
    ASSERT_TRUE (waitUntil ([&] { return server.threadShouldExit(); }, 3000));

    // A port that is still listening cannot be bound again, so a successful bind shows that stop
    // has closed it, with the server thread still held.
    juce::StreamingSocket next;
    EXPECT_TRUE (waitUntil ([&] { return next.createListener (port, "127.0.0.1"); }, 2000))
        << "another instance could not bind the port";
    EXPECT_TRUE (hold.isHolding());
    next.close();

    LoopbackClient probe;
    EXPECT_FALSE (probe.connect (port, 1000)) << "the port still took connections after stop began";
    EXPECT_TRUE (hold.isHolding());

    hold.release();
    stopping.get();
    EXPECT_FALSE (server.isThreadRunning());
    EXPECT_FALSE (server.listening.load());
}
