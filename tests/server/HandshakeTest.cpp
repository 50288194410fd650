/*
 * Drives LinkServer::performHandshake on the server end of one loopback socket pair, on a
 * std::async thread, while the test thread plays the client: it sends a request, takes the
 * handshake's bool, then reads what the server wrote. Replies are compared as whole byte strings,
 * so any change to a status line, header order or CRLF fails a test. Other cases pin timing: a
 * deadline near 3 s for requests that never end, quick failure when the peer leaves or the server
 * is told to exit, and a size cap.
 */
#include "server/AcceptValue.h"
#include "server/LinkServer.h"
#include "support/LoopbackClient.h"

#include <gtest/gtest.h>

#include <future>

using namespace velmorine::test;

namespace
{
    // Header order and every CRLF must match the server's reply byte for byte.
    const std::string k101For (const std::string& accept)
    {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
               + accept + "\r\n\r\n";
    }

    const std::string k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    const std::string k403 = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    // Accept value expected for the key that upgradeRequest() sends when given none.
    const std::string kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

    // The handshake of a server whose thread is not running, driven from the test's own thread
    // against one real loopback connection.
    struct Handshake : ::testing::Test
    {
        LinkServer server;
        SocketPair pair;

        void SetUp() override { ASSERT_TRUE (pair.ok()); }

        std::future<bool> startHandshake()
        {
            // The handshake blocks until it has a full request or gives up, so it runs on its own
            // thread while the test sends.
            return std::async (std::launch::async, [this] { return server.performHandshake (*pair.server); });
        }

        // Sends the request, runs the handshake, and returns its result with every byte the
        // server sent before the connection was closed on its side.
        std::pair<bool, std::string> exchange (const std::string& request)
        {
            auto result = startHandshake();
            pair.client.send (request);
            const bool ok = result.get();

            // A successful connection stays open; after a failure the test closes the server end
            // itself so the client's read sees the connection end.
            if (! ok)
                pair.server->close();

            const auto bytes = pair.client.readFor (ok ? 300 : 3000);
            return { ok, std::string (bytes.begin(), bytes.end()) };
        }
    };
}

TEST_F (Handshake, AnswersTheRfcSampleKeyWithTheExact101)
{
    const auto [ok, response] = exchange (upgradeRequest());
    EXPECT_TRUE (ok);
    EXPECT_EQ (response, k101For (kSampleAccept));
    // 34 (status line) + 20 (Upgrade) + 21 (Connection) + 22 (accept header name) + 28 (accept) +
    // 4 (final CRLFs) = 129.
    EXPECT_EQ (response.size(), 129u);
}

TEST_F (Handshake, AnswersARequestWithoutKeyWithTheExact400)
{
    // Upgrade header present but no Sec-WebSocket-Key.
    const auto [ok, response] = exchange ("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n");
    EXPECT_FALSE (ok);
    EXPECT_EQ (response, k400);
    // 26 (status line) + 19 (Content-Length) + 2 (blank line) = 47.
    EXPECT_EQ (response.size(), 47u);
}

TEST_F (Handshake, CompletesARequestSentOneByteAtATime)
{
    auto result = startHandshake();
    // One byte per send, 2 ms apart, so the server meets many partial reads and must join them
    // into one request.
    for (char c : upgradeRequest())
    {
        ASSERT_TRUE (pair.client.send (&c, 1));
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    EXPECT_TRUE (result.get());
    EXPECT_EQ (pair.client.readResponseHead(), k101For (kSampleAccept));
}

TEST_F (Handshake, TakesAKeyThatArrivedBehindTheBlankLineInTheSameRead)
{
    // The key line comes after the blank line, yet the handshake succeeds with the accept for the
    // key "late": bytes that arrived past the end of the head in the same read are still searched.
    const auto [ok, response] = exchange ("GET / HTTP/1.1\r\n\r\nSec-WebSocket-Key: late\r\n");
    EXPECT_TRUE (ok);
    EXPECT_EQ (response, k101For ("KP/b0iZerl4C9TZfbz/r4IfHe7I="));   // worked out outside this code
}

TEST_F (Handshake, GivesUpSilentlyWhenTheRequestNeverCompletes)
{
    struct Case
    {
        const char* name;
        std::string sent;
    };
    // Bare line feeds never make the CRLF blank line, so this request never ends, like the empty
    // one.
    const Case cases[] = {
        { "bare line feeds", "GET / HTTP/1.1\nSec-WebSocket-Key: abc\n\n" },
        { "nothing at all", "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A fresh server and pair per case, so one case's closed socket cannot affect the next.
        LinkServer server2;
        SocketPair p;
        ASSERT_TRUE (p.ok());
        const auto start = nowMs();
        auto result = std::async (std::launch::async, [&] { return server2.performHandshake (*p.server); });
        p.client.send (c.sent);
        EXPECT_FALSE (result.get());
        const auto took = nowMs() - start;
        EXPECT_GE (took, 2900.0);   // the deadline, not earlier
        EXPECT_LT (took, 10000.0);
        p.server->close();
        // Giving up at the deadline writes nothing, not even a 400.
        EXPECT_TRUE (p.client.readFor (1000).empty());
    }
}

TEST_F (Handshake, RefusesARequestLargerThanTheCap)
{
    auto result = startHandshake();
    // 20000 filler bytes with no blank line: the handshake must fail and send no answer.
    const std::string filler (20000, 'x');
    pair.client.send ("GET / HTTP/1.1\r\nX-Filler: " + filler);
    EXPECT_FALSE (result.get());
    pair.server->close();
    EXPECT_TRUE (pair.client.readFor (1000).empty());
}

TEST_F (Handshake, FailsAtOnceWhenThePeerLeaves)
{
    auto result = startHandshake();
    pair.client.send ("GET / HTTP/1.1\r\n");
    pair.client.close();
    const auto start = nowMs();
    EXPECT_FALSE (result.get());
    // Well under the 3 s deadline: a closed peer ends the wait at once.
    EXPECT_LT (nowMs() - start, 2000.0);
}

TEST_F (Handshake, FailsWhenThe101CannotGoOut)
{
    // The whole request arrives, then the peer resets, both before the handshake begins: the
    // answer cannot be written, and the connection must not count as upgraded.
    pair.client.send (upgradeRequest());
    // Reset before the handshake starts, so the request is read but the 101 write fails.
    pair.client.reset();
    auto result = startHandshake();
    EXPECT_FALSE (result.get());
}

TEST_F (Handshake, EndsAtOnceWhenTheServerIsAskedToExit)
{
    auto result = startHandshake();
    pair.client.send ("GET / HTTP/1.1\r\n");
    // Gives the handshake time to be waiting on the unfinished request before the exit signal.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    const auto start = nowMs();
    server.signalThreadShouldExit();
    EXPECT_FALSE (result.get());
    EXPECT_LT (nowMs() - start, 1000.0);
}

TEST_F (Handshake, AnswersAForeignOriginWithTheExact403)
{
    // An Origin header from another site is refused with 403 and a false result.
    const auto [ok, response] = exchange (upgradeRequest ("dGhlIHNhbXBsZSBub25jZQ==", "Origin: http://evil.example\r\n"));
    EXPECT_FALSE (ok);
    EXPECT_EQ (response, k403);
}
