#include "Interpose.h"
#include "PlaybackEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace rt = velmorine::realtime;

// The player's device callback on a watched thread while the network side goes through every event
// the engine knows: the first packet, a steady stream, a burst (overrun), a pause (underrun), a
// change of rate (the resampler set up again) and the end of the stream. Any allocation, lock,
// wait, sleep or socket call inside render fails.
TEST (PlayerRealtime, RenderNeverAllocatesLocksWaitsOrCallsTheSystem)
{
    velmorine::PlaybackEngine engine (48000.0, 4096, 20.0);
    std::atomic<bool> stop { false };
    std::atomic<int> phase { 0 };

    std::thread network ([&] {
        std::vector<float> packet (2 * 4800);
        long long frame = 0;
        auto send = [&] (std::uint32_t rate, int frames) {
            for (int i = 0; i < frames; ++i, ++frame)
                packet[(size_t) (2 * i)] = packet[(size_t) (2 * i + 1)] = (float) (0.5 * std::sin (0.13 * (double) frame));
            engine.feed (rate, packet.data(), frames);
        };
        auto stream = [&] (std::uint32_t rate, double seconds) {
            const auto start = std::chrono::steady_clock::now();
            for (int n = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double> (seconds); ++n)
            {
                send (rate, 128);
                std::this_thread::sleep_until (start + std::chrono::duration<double> ((n + 1) * 128.0 / rate));
            }
        };

        stream (48000, 0.5);
        phase = 1;
        send (48000, 4800);   // a burst: overrun
        stream (48000, 0.3);
        phase = 2;
        std::this_thread::sleep_for (std::chrono::milliseconds (80));   // a gap: underrun
        stream (48000, 0.3);
        phase = 3;
        stream (44100, 0.5);   // a new rate: set up again off the callback
        phase = 4;
        engine.endOfStream();
        std::this_thread::sleep_for (std::chrono::milliseconds (100));
        stream (96000, 0.3);
        stop = true;
    });

    std::thread reader ([&] {
        while (! stop)
        {
            const auto status = engine.status();
            (void) status;
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
    });

    rt::reset();
    std::vector<float> left (256), right (256);
    int blocks = 0;
    const auto start = std::chrono::steady_clock::now();

    while (! stop)
    {
        {
            const rt::ScopedArm armed;
            engine.render (left.data(), right.data(), 256);
        }

        ++blocks;
        ASSERT_EQ (rt::violations(), 0) << "render called " << rt::firstViolation() << " in phase " << phase.load();
        std::this_thread::sleep_until (start + std::chrono::duration<double> (blocks * 256 / 48000.0));
    }

    network.join();
    reader.join();

    const auto status = engine.status();
    std::printf ("%d blocks watched; %d overruns, %d underruns, %d pauses; ended at %u Hz\n",
                 blocks, status.overruns, status.underruns, status.pauses, status.streamRate);
    EXPECT_GE (status.overruns, 1);
    EXPECT_GE (status.underruns + status.pauses, 1);
    EXPECT_EQ (status.streamRate, 96000u);
}
