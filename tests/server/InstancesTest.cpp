#include "editor/LinkEditor.h"
#include "processor/LinkProcessor.h"
#include "support/DrawnWindow.h"
#include "support/LoopbackClient.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <functional>

using namespace velmorine::test;
using velmorine::test::DrawnWindow;

namespace
{
    // Destroyed instances are left as null entries and are skipped.
    int listeningCount (const std::vector<std::unique_ptr<LinkProcessor>>& processors)
    {
        int n = 0;
        for (const auto& p : processors)
            n += p != nullptr && p->server.listening.load() ? 1 : 0;
        return n;
    }

    // What each instance's window shows, drawn by its own editor: the one that holds the port
    // waits for the app, every other says the port is busy.
    void expectWindowsShowWhoHoldsThePort (const std::vector<std::unique_ptr<LinkProcessor>>& processors)
    {
        int waiting = 0, busy = 0, windows = 0;

        for (const auto& p : processors)
        {
            if (p == nullptr)
                continue;

            ++windows;
            const bool holds = p->server.listening.load();
            LinkEditor editor (*p);
            const DrawnWindow window (editor);
            // Three texts are expected; the second is the status line that is checked.
            ASSERT_EQ (window.texts.size(), 3u);
            const bool showsWaiting = window.texts[1].shows ("Waiting for Velmorine...");
            const bool showsBusy = window.texts[1].shows ("Port 47800 is busy");
            EXPECT_EQ (showsWaiting, holds);
            EXPECT_EQ (showsBusy, ! holds);
            waiting += showsWaiting ? 1 : 0;
            busy += showsBusy ? 1 : 0;
        }

        // Exactly one window waits and every other live instance's window says busy.
        EXPECT_EQ (waiting, 1);
        EXPECT_EQ (busy, windows - 1);
    }

    // A process bound in the kernel's table of listening sockets to exactly 127.0.0.1:47800.
    bool kernelListensOnLoopbackOnly (int port)
    {
        // Linux only: each line of this table is one IPv4 socket, with addresses and ports in hex.
        std::ifstream table ("/proc/net/tcp");
        std::string line;
        char portHex[8];
        // For 47800 this gives ":BAB8", five characters plus the terminator in an eight-byte
        // buffer.
        std::snprintf (portHex, sizeof (portHex), ":%04X", port);
        bool loopback = false, other = false;

        while (std::getline (table, line))
        {
            // Columns: sl local_address rem_address st ...; state 0A is LISTEN.
            std::istringstream in (line);
            std::string slot, local, remote, state;
            in >> slot >> local >> remote >> state;
            // Keeps only listening sockets whose local address ends in the port; a listener bound
            // anywhere other than loopback marks other.
            if (state != "0A" || local.size() < 5 || local.substr (local.size() - 5) != portHex)
                continue;
            (local.rfind ("0100007F:", 0) == 0 ? loopback : other) = true;
        }

        // Any IPv6 listener on the port counts as other, found by a plain text search for the port
        // and the listen state.
        std::ifstream table6 ("/proc/net/tcp6");
        while (std::getline (table6, line))
            if (line.find (std::string (portHex) + " ") != std::string::npos && line.find (" 0A ") != std::string::npos)
                other = true;

        // True only when a loopback listener was seen and no other.
        return loopback && ! other;
    }
}

// A client connection that ended on this computer in the last minute can still hold 47800 as its
// local port (TIME_WAIT), and no listener may bind it until that ends: wait for that, as a user
// would, rather than fail on what another program did.
static void waitForThePortToBeFree()
{
    // Each probe socket is destroyed when the lambda returns, which closes it, so a successful
    // probe leaves the port free again.
    waitUntil ([] {
        juce::StreamingSocket probe;
        return probe.createListener (47800, "127.0.0.1");
    },
               90000);
}

TEST (Instances, ExactlyOneListensAndThePortPassesOnWhenItGoes)
{
    waitForThePortToBeFree();

    std::vector<std::unique_ptr<LinkProcessor>> processors;
    for (int i = 0; i < 3; ++i)
        processors.push_back (std::make_unique<LinkProcessor>());

    ASSERT_TRUE (waitUntil ([&] { return listeningCount (processors) == 1; }, 3000));
    // During the 1.5 s the other two instances keep retrying, and every retry must fail.
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));   // retries must not steal it
    EXPECT_EQ (listeningCount (processors), 1);
    expectWindowsShowWhoHoldsThePort (processors);

    EXPECT_TRUE (kernelListensOnLoopbackOnly (47800));
    LoopbackClient elsewhere;
    EXPECT_FALSE (elsewhere.connect (47800, 200, "127.0.0.2")) << "the port answers on another loopback address";

    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round);
        // Two rounds take the instances from three to two to one, with a handover checked each
        // time.
        auto holder = std::find_if (processors.begin(), processors.end(), [] (auto& p) { return p != nullptr && p->server.listening.load(); });
        ASSERT_NE (holder, processors.end());

        const auto start = nowMs();
        holder->reset();
        const auto destroyed = nowMs() - start;
        // Destroying the holder must not wait on its server thread for long.
        EXPECT_LT (destroyed, 1000.0);

        ASSERT_TRUE (waitUntil ([&] { return listeningCount (processors) == 1; }, 5000));
        const auto handedOver = nowMs() - start;
        std::printf ("instance destroyed in %.1f ms; port taken over after %.0f ms\n", destroyed, handedOver);
        EXPECT_LT (handedOver, 2500.0);   // about 1.1 s: one retry period
        expectWindowsShowWhoHoldsThePort (processors);
    }
}

TEST (Instances, APortHeldByAnotherProgramShowsBusyAndAudioStillPasses)
{
    waitForThePortToBeFree();
    juce::StreamingSocket other;
    // A plain listener holds the port as another program would.
    ASSERT_TRUE (other.createListener (47800, "127.0.0.1"));

    LinkProcessor processor;
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));
    EXPECT_FALSE (processor.server.listening.load());
    {
        LinkEditor editor (processor);
        const DrawnWindow window (editor);
        ASSERT_EQ (window.texts.size(), 3u);
        EXPECT_TRUE (window.texts[1].shows ("Port 47800 is busy"));
    }

    // Distinct ramps per channel, so a swapped or changed channel shows.
    juce::AudioBuffer<float> buffer (2, 256);
    for (int i = 0; i < 256; ++i)
    {
        buffer.setSample (0, i, (float) i * 0.001f);
        buffer.setSample (1, i, (float) -i * 0.002f);
    }
    // Copied before processing so the output can be compared bit for bit with memcmp, not
    // approximately.
    const auto input = buffer;
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::memcmp (buffer.getReadPointer (c), input.getReadPointer (c), 256 * sizeof (float)), 0);

    const auto released = nowMs();
    other.close();
    // Closing the other listener must let this instance's retry bind within 5 s.
    ASSERT_TRUE (waitUntil ([&] { return processor.server.listening.load(); }, 5000));
    std::printf ("listening %.0f ms after the other program let go\n", nowMs() - released);
    LinkEditor editor (processor);
    const DrawnWindow window (editor);
    ASSERT_EQ (window.texts.size(), 3u);
    EXPECT_TRUE (window.texts[1].shows ("Waiting for Velmorine..."));
}
