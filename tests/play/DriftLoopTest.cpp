#include "DriftLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using velmorine::DriftLoop;

namespace
{
    // A stream and a device as the player sees them when both follow one server's cycles, as in
    // the JACK tests: every cycle of 256 device frames the host makes the whole blocks that are
    // due by its own clock, off by the deviation, and their packet usually arrives before the
    // device's next block, sometimes a cycle late. The loop decides how many stream frames each
    // device block takes. Once per simulated second the deviation (averaged over that second, as
    // the status line shows it) and the averaged fill error are kept.
    struct Segment
    {
        double seconds, trueDeviation;
        // Frames that arrive at once as the segment starts: a sender catching up after a stall.
        double burstFrames = 0.0;
    };

    struct Run
    {
        std::vector<double> deviation, fillError;
        bool everOutOfRange = false;
    };

    // split: each cycle's frames go as two packets, each late on its own (the plug-in sends 128
    // frames as soon as they wait, so a cycle's audio often arrives in two parts).
    // lateDeviceChance: how often the device's block comes late, after the next cycle's packets
    // have arrived, and so reads one cycle more than the buffer usually holds: during busy spells
    // of the machine (2 s in every 6) three times as often, otherwise not at all.
    Run simulate (const std::vector<Segment>& segments, int hostBlock, double lateChance, unsigned seed, bool split = false,
                  double lateDeviceChance = 0.0)
    {
        constexpr double rate = 48000.0, cycle = 256.0, target = 0.020;
        const double dt = cycle / rate;
        DriftLoop loop;
        std::mt19937 random (seed);
        std::uniform_real_distribution<double> chance (0.0, 1.0);

        double due = 0.0, made = 0.0, written = target * rate, consumed = 0.0, late = 0.0, sum = 0.0;
        int blocksThisSecond = 0;
        Run run;

        for (const auto& segment : segments)
        {
            written += segment.burstFrames;
            for (int block = 0; block < (int) std::lround (segment.seconds / dt); ++block)
            {
                const auto busy = std::fmod (block * dt, 6.0) < 2.0;
                const auto seen = written + (busy && chance (random) < 3.0 * lateDeviceChance ? cycle : 0.0);
                const auto deviation = loop.update ((seen - consumed) / rate - target, dt);
                consumed += cycle * (1.0 + deviation);
                run.everOutOfRange = run.everOutOfRange || loop.isOutOfRange();

                due += cycle * (1.0 + segment.trueDeviation);
                double now = 0.0;
                while (made + hostBlock <= due)
                {
                    made += hostBlock;
                    now += hostBlock;
                }

                const auto first = split ? std::floor (now / 2.0 / hostBlock) * hostBlock : now;
                auto arriving = late;
                late = 0.0;
                for (const auto part : { first, now - first })
                    (chance (random) < lateChance ? late : arriving) += part;
                written += arriving;

                sum += deviation;
                if (++blocksThisSecond == (int) std::lround (1.0 / dt))
                {
                    run.deviation.push_back (sum / blocksThisSecond);
                    run.fillError.push_back (loop.averageError());
                    sum = 0.0;
                    blocksThisSecond = 0;
                }
            }
        }

        return run;
    }
}

// Settling time: the loop is judged from this many seconds after each change of the clocks.
constexpr int settleSeconds = 30;

TEST (DriftLoop, LocksWithin20PpmAndHoldsTheFillWithin2Ms)
{
    struct Case
    {
        const char* name;
        std::vector<Segment> segments;
        int hostBlock;
        double lateChance;
        bool split = false;
        double lateDeviceChance = 0.0;
    };

    const std::vector<Case> cases {
        { "equal clocks", { { 60, 0.0 } }, 256, 0.02 },
        { "300 ppm fast", { { 60, 300e-6 } }, 16, 0.02 },
        { "300 ppm slow", { { 60, -300e-6 } }, 16, 0.02 },
        { "300 ppm fast, then 300 ppm slow", { { 60, 300e-6 }, { 60, -300e-6 } }, 16, 0.05 },
        { "600 ppm fast, more late packets", { { 60, 600e-6 } }, 16, 0.05 },
        { "300 ppm fast, then 4 ms more at once", { { 40, 300e-6 }, { 60, 300e-6, 192.0 } }, 16, 0.05 },
        { "300 ppm slow, then 4 ms more at once", { { 40, -300e-6 }, { 60, -300e-6, 192.0 } }, 16, 0.05 },
        { "300 ppm fast then slow, each cycle in two packets, each late 20 % of the time",
          { { 60, 300e-6 }, { 60, -300e-6 } },
          16,
          0.2,
          true },
        { "300 ppm fast then slow, packets late 3 % of the time, device blocks late 3 % of the time in busy spells",
          { { 60, 300e-6 }, { 60, -300e-6 } },
          16,
          0.03,
          false,
          0.03 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = simulate (c.segments, c.hostBlock, c.lateChance, 7, c.split, c.lateDeviceChance);

        size_t second = 0;
        for (const auto& segment : c.segments)
        {
            for (int s = 0; s < (int) segment.seconds && second < run.deviation.size(); ++s, ++second)
            {
                if (s < settleSeconds)
                    continue;
                EXPECT_NEAR (run.deviation[second] * 1e6, segment.trueDeviation * 1e6, 20.0) << "at " << second << " s";
                EXPECT_NEAR (run.fillError[second] * 1e3, 0.0, 2.0) << "at " << second << " s";
            }
        }

        EXPECT_FALSE (run.everOutOfRange);
    }
}

TEST (DriftLoop, FindsASmallDeviationDespiteTheBlocksOfTheStream)
{
    // 40 ppm with blocks of 32 frames: one block more every 17 s is all the fill tells at once;
    // measured over many such steps the clock still comes out, second by second.
    const auto run = simulate ({ { 60, -40e-6 } }, 32, 0.02, 5);
    for (size_t s = settleSeconds; s < run.deviation.size(); ++s)
    {
        EXPECT_NEAR (run.deviation[s] * 1e6, -40.0, 20.0) << "at " << s << " s";
        EXPECT_NEAR (run.fillError[s] * 1e3, 0.0, 2.0) << "at " << s << " s";
    }
}

TEST (DriftLoop, HoldsTheRatioStillWhenTheClocksAgree)
{
    // Equal clocks, packets late at random: the ratio must not wander, or a pure tone gets noise.
    const auto run = simulate ({ { 30, 0.0 } }, 256, 0.05, 11);
    for (size_t s = 0; s < run.deviation.size(); ++s)
        EXPECT_LT (std::abs (run.deviation[s]) * 1e6, 5.0) << "at " << s << " s";
}

TEST (DriftLoop, SaysSoWhenTheClocksDifferBeyondItsRange)
{
    // Three percent, as a wall-clock host against a JACK server that lost time: the loop stays
    // at its limit and says so; it never pretends to have locked.
    DriftLoop loop (1000e-6);
    double fill = 0.0;
    bool saidSo = false;

    for (int block = 0; block < 48000 / 256 * 10; ++block)
    {
        const auto deviation = loop.update (fill, 256 / 48000.0);
        EXPECT_LE (std::abs (deviation), 1000e-6 + 1e-12);
        fill += 256 / 48000.0 * (0.03 - deviation);

        // The player re-centres when the buffer runs over its limit.
        if (fill > 0.060)
        {
            fill = 0.0;
            loop.restart();
        }

        saidSo = saidSo || loop.isOutOfRange();
    }

    EXPECT_TRUE (saidSo);
    EXPECT_GT (loop.deviation(), 500e-6);

    // Back within range, it finds the clock and the warning goes.
    for (int block = 0; block < 48000 / 256 * 60; ++block)
    {
        const auto deviation = loop.update (fill, 256 / 48000.0);
        fill += 256 / 48000.0 * (200e-6 - deviation);

        // Over the limit, or run dry: the player re-centres.
        if (std::abs (fill) > 0.040)
        {
            fill = 0.0;
            loop.restart();
        }
    }

    EXPECT_FALSE (loop.isOutOfRange());
    EXPECT_NEAR (loop.deviation() * 1e6, 200.0, 20.0);
}

TEST (DriftLoop, ResetForgetsTheClockAndRestartKeepsIt)
{
    DriftLoop loop;
    double fill = 0.0;
    for (int block = 0; block < 48000 / 256 * 30; ++block)
        fill += 256 / 48000.0 * (500e-6 - loop.update (fill, 256 / 48000.0));

    ASSERT_NEAR (loop.deviation() * 1e6, 500.0, 20.0);
    loop.restart();
    EXPECT_NEAR (loop.update (0.0, 256 / 48000.0) * 1e6, 500.0, 20.0);
    loop.reset();
    EXPECT_NEAR (loop.update (0.0, 256 / 48000.0), 0.0, 1e-12);
}
