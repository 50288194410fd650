#include "server/LinkServer.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <future>

#include <csignal>
#include <sys/ioctl.h>

using namespace velmorine::test;

namespace
{
    // The codec of a server whose thread is not running, on one real loopback connection.
    struct FrameCodec : ::testing::Test
    {
        LinkServer server;
        SocketPair pair;

        void SetUp() override { ASSERT_TRUE (pair.ok()); }

        bool send (const Bytes& payload, std::uint8_t opcode)
        {
            return server.sendFrame (*pair.server, payload.data(), payload.size(), opcode);
        }

        // Sends the client's bytes, then lets the codec handle what arrived.
        bool poll (const Bytes& clientBytes)
        {
            pair.client.send (clientBytes);
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            return server.pollIncomingFrame (*pair.server);
        }
    };

    int unreadBytes (juce::StreamingSocket& socket)
    {
        int n = 0;
        ::ioctl (socket.getRawSocketHandle(), FIONREAD, &n);
        return n;
    }

    // Waits until count bytes have arrived on the socket, or gives up after a bound far beyond any
    // stall: arrival is an event to wait for, not a time.
    bool waitForUnread (juce::StreamingSocket& socket, int count)
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (unreadBytes (socket) < count)
        {
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return true;
    }

    Bytes pattern (size_t n)
    {
        Bytes b (n);
        for (size_t i = 0; i < n; ++i)
            b[i] = (std::uint8_t) (i * 7 + 3);
        return b;
    }
}

TEST_F (FrameCodec, SendsTheHeaderThenTheWholePayload)
{
    // The header bytes are the byte functions' (tested as tables there); here both parts go out.
    struct Case
    {
        size_t length;
        std::uint8_t opcode;
        Bytes header;
    };
    const Case cases[] = {
        { 0, 0xA, { 0x8A, 0x00 } },
        { 126, 0x2, { 0x82, 0x7E, 0x00, 0x7E } },
        { 65536, 0x8, { 0x88, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.length);
        const auto payload = pattern (c.length);
        auto sent = std::async (std::launch::async, [&] { return send (payload, c.opcode); });
        const auto frame = readServerFrame (pair.client);
        EXPECT_TRUE (sent.get());
        ASSERT_TRUE (frame.has_value());
        EXPECT_EQ (frame->header, c.header);
        EXPECT_EQ (frame->payload, payload);
    }
}

TEST_F (FrameCodec, ReturnsAtOnceWhenNothingIsWaiting)
{
    // Nothing is sent until the poll has returned: a poll that waited for bytes would still be
    // waiting when the watchdog gives up and releases it with a ping. A second is far beyond any
    // stall of this machine (tens of milliseconds) and short of every wait the server knows (its
    // stall limit and handshake deadline are 3 s).
    const auto ping = clientFrame (0x89, { 'p' });
    auto polled = std::async (std::launch::async, [&] { return server.pollIncomingFrame (*pair.server); });
    const auto returned = polled.wait_for (std::chrono::seconds (1)) == std::future_status::ready;
    pair.client.send (ping);
    ASSERT_TRUE (returned) << "the poll waited for bytes";
    EXPECT_TRUE (polled.get()) << "an idle connection is not an error";

    // It returned without reading anything: the ping, sent afterwards, is there whole for the next
    // poll, which answers it.
    ASSERT_TRUE (waitForUnread (*pair.server, (int) ping.size()));
    EXPECT_EQ (unreadBytes (*pair.server), (int) ping.size());
    EXPECT_TRUE (server.pollIncomingFrame (*pair.server));
    const auto pong = readServerFrame (pair.client);
    ASSERT_TRUE (pong.has_value());
    EXPECT_EQ (pong->header, (Bytes { 0x8A, 0x01 }));
    EXPECT_EQ (pong->payload, (Bytes { 'p' }));
}

TEST_F (FrameCodec, AnswersPingsWithTheirPayload)
{
    struct Case
    {
        const char* name;
        Bytes frame;
        Bytes expectedHeader;
        Bytes payload;
    };
    const auto five = Bytes { 'H', 'e', 'l', 'l', 'o' };
    const auto big = pattern (200);
    const auto largest = pattern (65536);
    const Case cases[] = {
        { "masked 5 bytes", clientFrame (0x89, five), { 0x8A, 0x05 }, five },
        { "unmasked 5 bytes", clientFrame (0x89, five, false), { 0x8A, 0x05 }, five },
        { "opcode without FIN", clientFrame (0x09, five), { 0x8A, 0x05 }, five },
        { "empty", clientFrame (0x89, {}), { 0x8A, 0x00 }, {} },
        { "200 bytes use the 16-bit form", clientFrame (0x89, big), { 0x8A, 0x7E, 0x00, 0xC8 }, big },
        { "longer encoding than needed", clientFrame (0x89, five, true, 64), { 0x8A, 0x05 }, five },
        { "65536 bytes, the largest accepted", clientFrame (0x89, largest), { 0x8A, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0 }, largest },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto handled = std::async (std::launch::async, [&] { return poll (c.frame); });
        const auto pong = readServerFrame (pair.client);
        EXPECT_TRUE (handled.get());
        ASSERT_TRUE (pong.has_value());
        EXPECT_EQ (pong->header, c.expectedHeader);
        EXPECT_EQ (pong->payload, c.payload);
    }
}

TEST_F (FrameCodec, EchoesACloseAndEndsTheConnection)
{
    struct Case
    {
        const char* name;
        Bytes payload;
        Bytes expected;
    };
    const Case cases[] = {
        { "status 1000", { 0x03, 0xE8 }, { 0x88, 0x02, 0x03, 0xE8 } },
        { "empty", {}, { 0x88, 0x00 } },
        { "status and reason", { 0x03, 0xE9, 'b', 'y', 'e' }, { 0x88, 0x05, 0x03, 0xE9, 'b', 'y', 'e' } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LinkServer server2;
        SocketPair p;
        ASSERT_TRUE (p.ok());
        p.client.send (clientFrame (0x88, c.payload));
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        EXPECT_FALSE (server2.pollIncomingFrame (*p.server));
        const auto answer = p.client.readExactly (c.expected.size());
        ASSERT_TRUE (answer.has_value());
        EXPECT_EQ (*answer, c.expected);
    }
}

TEST_F (FrameCodec, ReadsAndDropsEveryOtherFrame)
{
    const Bytes frames[] = {
        clientFrame (0x81, { 'h', 'i' }, false),
        clientFrame (0x82, pattern (1000)),
        clientFrame (0x8A, { 1, 2 }),
        clientFrame (0x01, { 'f', 'r', 'a', 'g' }),
        clientFrame (0x80, { 'e', 'n', 'd' }),
        clientFrame (0x83, {}),
        clientFrame (0x8F, pattern (3)),
    };

    for (const auto& frame : frames)
        EXPECT_TRUE (poll (frame));

    // Each frame was read whole: a ping behind them all is answered next.
    auto handled = std::async (std::launch::async, [&] { return poll (clientFrame (0x89, { 9 })); });
    const auto pong = readServerFrame (pair.client);
    EXPECT_TRUE (handled.get());
    ASSERT_TRUE (pong.has_value());
    EXPECT_EQ (pong->payload, Bytes { 9 });
    EXPECT_TRUE (pair.client.readFor (100).empty());
}

TEST_F (FrameCodec, EndsAtAFrameLongerThan65536WithoutReadingIt)
{
    // The whole frame is there to be read; the reader takes its length field and nothing more.
    for (const bool masked : { true, false })
    {
        SCOPED_TRACE (masked ? "masked" : "unmasked");
        LinkServer server2;
        SocketPair p;
        ASSERT_TRUE (p.ok());
        const auto frame = clientFrame (0x82, pattern (65537), masked);
        ASSERT_TRUE (p.client.send (frame));
        ASSERT_TRUE (waitUntil ([&] { return unreadBytes (*p.server) == (int) frame.size(); }, 5000));

        EXPECT_FALSE (server2.pollIncomingFrame (*p.server));
        EXPECT_EQ (unreadBytes (*p.server), (int) frame.size() - 10);
        EXPECT_TRUE (p.client.readFor (100).empty()) << "answered a frame it refused";
    }
}

TEST_F (FrameCodec, FailsWhenThePeerLeavesMidFrame)
{
    struct Case
    {
        const char* name;
        Bytes sent;
    };
    const auto full = clientFrame (0x89, pattern (300));
    const Case cases[] = {
        { "after the first byte", { full.begin(), full.begin() + 1 } },
        { "inside the length", { full.begin(), full.begin() + 3 } },
        { "between header and payload", { full.begin(), full.begin() + 8 } },
        { "inside the payload", { full.begin(), full.begin() + 100 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LinkServer server2;
        SocketPair p;
        ASSERT_TRUE (p.ok());
        p.client.send (c.sent);
        p.client.close();
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
        const auto start = nowMs();
        EXPECT_FALSE (server2.pollIncomingFrame (*p.server));
        EXPECT_LT (nowMs() - start, 2000.0);
    }
}

TEST_F (FrameCodec, EndsWhenThePeerHasResetOrTheSocketIsClosed)
{
    pair.client.reset();
    EXPECT_TRUE (waitUntil ([&] { return ! server.pollIncomingFrame (*pair.server); }, 3000));

    // A socket that is no longer connected cannot even be waited on: that too ends the connection.
    pair.server->close();
    EXPECT_FALSE (server.pollIncomingFrame (*pair.server));
}

TEST_F (FrameCodec, KeepsWritingToASlowButSteadyReader)
{
    // The reader takes a part every 200 ms, twenty times: four seconds in all, longer than the
    // stall limit, with progress at every step. Small socket buffers keep the writer waiting on
    // the reader the whole time; the write must go on to the end.
    int small = 65536;
    ::setsockopt (pair.client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof (small));
    small = 8192;
    ::setsockopt ((int) pair.server->getRawSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof (small));

    constexpr size_t kSteps = 20, kStep = 100000;
    const auto payload = pattern (kSteps * kStep);
    auto sent = std::async (std::launch::async, [&] { return send (payload, 0x2); });

    const auto header = pair.client.readExactly (10, 5000);
    ASSERT_TRUE (header.has_value());
    Bytes received;

    for (size_t step = 0; step < kSteps; ++step)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        const auto part = pair.client.readExactly (kStep, 5000);
        ASSERT_TRUE (part.has_value()) << "the write gave up at step " << step;
        received.insert (received.end(), part->begin(), part->end());
    }

    EXPECT_TRUE (sent.get());
    EXPECT_EQ (received, payload);
}

TEST_F (FrameCodec, GivesUpOnAFrameThatStallsPartWay)
{
    // Half a frame, then silence: the connection ends at the stall limit, not never.
    const auto full = clientFrame (0x89, pattern (300));
    pair.client.send (Bytes (full.begin(), full.begin() + 50));
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    const auto start = nowMs();
    EXPECT_FALSE (server.pollIncomingFrame (*pair.server));
    const auto took = nowMs() - start;
    EXPECT_GE (took, 2900.0);
    EXPECT_LT (took, 10000.0);
}

TEST_F (FrameCodec, StopsAStalledReadAsSoonAsTheServerIsAskedToExit)
{
    const auto full = clientFrame (0x89, pattern (300));
    pair.client.send (Bytes (full.begin(), full.begin() + 50));
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    auto handled = std::async (std::launch::async, [&] { return server.pollIncomingFrame (*pair.server); });
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    const auto start = nowMs();
    server.signalThreadShouldExit();
    EXPECT_FALSE (handled.get());
    EXPECT_LT (nowMs() - start, 1000.0);
}

namespace
{
    enum class Mode
    {
        blocking,
        nonBlocking
    };

    // Puts the server's socket in the mode that JUCE's read leaves it in after a blocking or a
    // non-blocking read, as the handshake and the frame reader would.
    void setMode (juce::StreamingSocket& socket, Mode mode)
    {
        char none;
        socket.read (&none, 0, mode == Mode::blocking);
    }
}

TEST_F (FrameCodec, WaitsForASlowReaderTheSameWayInBothModes)
{
    for (const auto mode : { Mode::nonBlocking, Mode::blocking })
    {
        SCOPED_TRACE (mode == Mode::blocking ? "blocking" : "non-blocking");
        LinkServer server2;
        SocketPair p;
        ASSERT_TRUE (p.ok());
        setMode (*p.server, mode);

        // Far more than the socket buffers hold; the reader only starts after half a second.
        constexpr int kFrames = 300;
        const auto payload = pattern (60000);
        std::atomic<int> framesSent { 0 };
        auto sent = std::async (std::launch::async, [&] {
            for (int i = 0; i < kFrames; ++i, ++framesSent)
                if (! server2.sendFrame (*p.server, payload.data(), payload.size(), 0x2))
                    return false;
            return true;
        });

        std::this_thread::sleep_for (std::chrono::milliseconds (500));
        EXPECT_LT (framesSent.load(), kFrames) << "the buffers never filled, so this proves nothing";

        for (int i = 0; i < kFrames; ++i)
        {
            const auto frame = readServerFrame (p.client, 5000);
            ASSERT_TRUE (frame.has_value()) << i;
            ASSERT_EQ (frame->payload, payload) << i;
        }

        EXPECT_TRUE (sent.get());
    }
}

TEST_F (FrameCodec, GivesUpOnAReaderThatStopsInBothModes)
{
    for (const auto mode : { Mode::nonBlocking, Mode::blocking })
    {
        SCOPED_TRACE (mode == Mode::blocking ? "blocking" : "non-blocking");
        LinkServer server2;
        SocketPair p;
        ASSERT_TRUE (p.ok());
        setMode (*p.server, mode);

        const auto payload = pattern (60000);
        const auto start = nowMs();
        bool failed = false;
        for (int i = 0; i < 1000 && ! failed; ++i)
            failed = ! server2.sendFrame (*p.server, payload.data(), payload.size(), 0x2);

        EXPECT_TRUE (failed);
        EXPECT_LT (nowMs() - start, 15000.0);
    }
}

TEST_F (FrameCodec, StopsAStalledWriteAsSoonAsTheServerIsAskedToExit)
{
    const auto payload = pattern (60000);
    auto sent = std::async (std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i)
            if (! server.sendFrame (*pair.server, payload.data(), payload.size(), 0x2))
                return false;
        return true;
    });

    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    const auto start = nowMs();
    server.signalThreadShouldExit();
    EXPECT_FALSE (sent.get());
    EXPECT_LT (nowMs() - start, 1000.0);
}

TEST_F (FrameCodec, KeepsFailingWithoutASignalOnceThePeerHasGone)
{
    // This process keeps SIGPIPE's default action, which would end it at the first write that
    // raised the signal. The first failure after a reset is ECONNRESET, which never raises it;
    // the writes after it, and those after an orderly close, would.
    struct sigaction current
    {};
    sigaction (SIGPIPE, nullptr, &current);
    ASSERT_EQ (current.sa_handler, SIG_DFL);

    for (const bool orderly : { true, false })
    {
        SCOPED_TRACE (orderly ? "orderly close" : "reset");
        LinkServer server2;
        SocketPair p;
        ASSERT_TRUE (p.ok());
        orderly ? p.client.close() : p.client.reset();

        const auto payload = pattern (1000);
        int sends = 0;
        while (sends < 500 && server2.sendFrame (*p.server, payload.data(), payload.size(), 0x2))
        {
            ++sends;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
        EXPECT_LT (sends, 500) << "writes to a peer that has gone kept succeeding";

        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE (server2.sendFrame (*p.server, payload.data(), payload.size(), 0x2));
    }
}
