/*
 * Checks that processBlock makes no allocation, lock, wait or system call, with the watch armed
 * through rt::ScopedArm around each call only. The first test shows that a call made on another
 * thread during an armed scope is not counted, while an explicit operator new on the armed thread
 * is. The second runs seven block sizes in stereo and then in mono. It does so first without a
 * client, then while ChurningClients connects, reads and leaves on a thread of its own, and it
 * checks the count after every block.
 */
#include "Interpose.h"
#include "support/LoopbackClient.h"
#include "support/QuietProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velmorine::test;
namespace rt = velmorine::realtime;

namespace
{
    // Reports playing at every query, so each block takes the processor's playing path.
    struct Playing : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (true);
            return info;
        }
    };

    // Clients that keep arriving, reading a little and leaving, some politely, some by reset.
    struct ChurningClients
    {
        explicit ChurningClients (int port)
            : thread ([this, port] {
                  for (int round = 0; ! stop; ++round)
                  {
                      LoopbackClient client;
                      if (! client.connect (port, 1000) || ! client.send (upgradeRequest()) || client.readResponseHead (3000).empty())
                          continue;
                      ++sessions;
                      // The stay grows by 20 ms each round and wraps every five rounds: round 0
                      // stays 30 ms, round 4 stays 110, round 5 stays 30 again.
                      const auto until = nowMs() + 30.0 + (round % 5) * 20.0;
                      while (! stop && nowMs() < until)
                          readServerFrame (client, 50);
                      // Even rounds leave by reset; odd rounds leave the client to its destructor.
                      if (round % 2 == 0)
                          client.reset();
                  }
              })
        {
        }

        ~ChurningClients()
        {
            stop = true;
            thread.join();
        }

        // Declared before thread, so stop and sessions exist before the thread that reads them
        // starts.
        std::atomic<bool> stop { false };
        std::atomic<int> sessions { 0 };
        std::thread thread;
    };

    // Counts across both layouts and is never reset, so the printed total is cumulative.
    int blocksProcessed = 0;

    void processBlocks (LinkProcessor& processor, int channels, int blocks)
    {
        juce::MidiBuffer midi;

        // The largest size matches the 4096 given to prepareToPlay.
        for (const int size : { 32, 64, 128, 256, 512, 1024, 4096 })
        {
            // Buffer and samples are made outside the armed scope, so they are not counted; values
            // run from 0 to 0.99, e.g. b 3 and i 98 give 0.01.
            juce::AudioBuffer<float> buffer (channels, size);

            for (int b = 0; b < blocks; ++b)
            {
                for (int c = 0; c < channels; ++c)
                    for (int i = 0; i < size; ++i)
                        buffer.setSample (c, i, (float) ((b + i) % 100) * 0.01f);

                {
                    const rt::ScopedArm armed;
                    processor.processBlock (buffer, midi);
                }

                ++blocksProcessed;

                // A fatal failure here returns from processBlocks only, so a caller goes on
                // running blocks after it.
                ASSERT_EQ (rt::violations(), 0) << "processBlock called " << rt::firstViolation()
                                                << " (block of " << size << ", " << channels << " channels)";
            }
        }
    }
}

TEST (RealtimeSafety, TheWatchCatchesCallsOnTheArmedThreadOnly)
{
    rt::reset();
    // Explicit calls: a new-expression whose result is unused may be optimised away.
    std::thread other ([] { ::operator delete (::operator new (16)); });
    {
        const rt::ScopedArm armed;
        other.join();
    }
    EXPECT_EQ (rt::violations(), 0) << rt::firstViolation();

    {
        const rt::ScopedArm armed;
        ::operator delete (::operator new (16));
    }
    EXPECT_GE (rt::violations(), 1);
    // The new comes before the delete, so it is the first call recorded.
    EXPECT_STREQ (rt::firstViolation(), "operator new");
    rt::reset();
}

TEST (RealtimeSafety, ProcessBlockNeverAllocatesLocksWaitsOrCallsTheSystem)
{
    for (const int channels : { 2, 1 })
    {
        SCOPED_TRACE (channels == 2 ? "stereo" : "mono");
        QuietProcessor processor;
        const auto set = channels == 2 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::mono();
        ASSERT_TRUE (processor.setBusesLayout ({ { set }, { set } }));
        Playing playHead;
        processor.setPlayHead (&playHead);
        processor.prepareToPlay (48000.0, 4096);

        // Restart the stopped server on a port of our own, so that clients can come and go.
        const auto port = findFreePort();
        processor.server.port = port;
        processor.server.startThread();
        rt::reset();

        // No client: nothing is queued, but the playing state is still stored every block.
        processBlocks (processor, channels, 200);

        {
            ChurningClients clients (port);
            const auto deadline = nowMs() + 10000.0;
            // Each call runs 700 blocks; this goes on until five sessions have come and gone or
            // ten seconds pass.
            while (clients.sessions < 5 && nowMs() < deadline)
                processBlocks (processor, channels, 100);
            EXPECT_GE (clients.sessions.load(), 5);
            std::printf ("%s: %d blocks watched so far, %d client sessions came and went meanwhile\n",
                         channels == 2 ? "stereo" : "mono", blocksProcessed, clients.sessions.load());
        }

        // playHead was declared after processor and is destroyed first at the end of the
        // iteration, so the processor loses its pointer before then.
        processor.setPlayHead (nullptr);
        processor.server.stop();
    }
}
