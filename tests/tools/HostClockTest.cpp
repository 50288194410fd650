// velmorine-host's wall clock with --clock-ppm, on a simulated wall time: how much of the stream
// is due at a given second, for a clock asked to run fast, slow, or both in turn. Exact, with no
// real time in it: a stop already raised makes waitUntil only say whether a time is due yet.

#include "HostClock.h"

#include <gtest/gtest.h>

#include <ostream>

namespace
{
    struct Due
    {
        const char* ppm;        // as --clock-ppm takes it
        double wallSeconds;     // simulated time since the clock started
        double streamSeconds;   // the audio due by then
    };

    // Worked out by hand: P ppm fast lets 1 + P/1e6 seconds of audio through per second.
    const Due dueTimes[] = {
        { "0", 10.0, 10.0 },
        { "300", 10.0, 10.003 },
        { "-300", 10.0, 9.997 },
        { "100000", 10.0, 11.0 },
        { "-100000", 10.0, 9.0 },
        { "300,30:-300", 20.0, 20.006 },
        { "300,30:-300", 30.0, 30.009 },
        { "300,30:-300", 40.0, 40.006 },
        { "-300,30:300", 40.0, 39.994 },
        { "0,5:100000,10:-100000", 20.0, 19.5 },
    };

    void PrintTo (const Due& due, std::ostream* out)
    {
        *out << "--clock-ppm " << due.ppm << " at " << due.wallSeconds << " s";
    }

    class WallClockDeviation : public testing::TestWithParam<Due>
    {
    };
}

TEST_P (WallClockDeviation, LetsThroughWhatIsDueAndNoMore)
{
    const auto& due = GetParam();
    velmorine::HostClock::Plan plan;
    ASSERT_TRUE (velmorine::HostClock::parseDeviation (due.ppm, plan));

    double simulated = 0.0;
    const auto clock = velmorine::HostClock::wall (plan, [&simulated] { return simulated; });
    const std::atomic<bool> stopped { true };

    simulated = due.wallSeconds;
    EXPECT_TRUE (clock->waitUntil (due.streamSeconds - 1.0e-6, stopped)) << "--clock-ppm " << due.ppm;
    EXPECT_FALSE (clock->waitUntil (due.streamSeconds + 1.0e-6, stopped)) << "--clock-ppm " << due.ppm;
}

INSTANTIATE_TEST_SUITE_P (Table, WallClockDeviation, testing::ValuesIn (dueTimes));

TEST (WallClock, WaitsForTheSimulatedTimeToReachTheBlock)
{
    // Not stopped, the wait lasts until the source reaches the block's time: a clock 10 % fast
    // lets the block at 1.1 s through once its source has counted 1 s, not before.
    velmorine::HostClock::Plan plan;
    ASSERT_TRUE (velmorine::HostClock::parseDeviation ("100000", plan));
    double simulated = 0.0;
    int reads = 0;
    const auto clock = velmorine::HostClock::wall (plan, [&] { return simulated = 0.1 * reads++; });
    const std::atomic<bool> running { false };

    ASSERT_TRUE (clock->waitUntil (1.1, running));
    EXPECT_NEAR (simulated, 1.0, 1.0e-9);
}
