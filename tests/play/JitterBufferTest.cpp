/*
 * Checks a fixed-capacity stereo frame queue: write accepts as many frames as fit and returns that
 * count, peek exposes up to the requested ready frames as two interleaved runs, and consume
 * releases them. Each test writes ramps whose left sample is the frame's index and whose right is
 * its negation, so a lost, repeated or reordered frame shows in the values read back, whether
 * across the wrap of storage or between two threads.
 */
#include "JitterBuffer.h"

#include "support/StereoRamp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using velmorine::JitterBuffer;

namespace
{
    using velmorine::test::stereoRamp;

    // Reads up to n frames through peek/consume and returns them interleaved.
    std::vector<float> take (JitterBuffer& buffer, int n)
    {
        // Two runs because ready frames can wrap past the end of storage; each pointer is
        // interleaved, two floats per frame.
        const auto runs = buffer.peek (n);
        std::vector<float> v (runs.first, runs.first + 2 * runs.firstFrames);
        v.insert (v.end(), runs.second, runs.second + 2 * runs.secondFrames);
        // Frames are released only after they are copied out, so the writer cannot reuse their
        // space while they are still being read.
        buffer.consume (runs.total());
        return v;
    }

    struct Step
    {
        int write, read;   // frames offered, frames asked for
        // expectReady is framesReady after the step's read; e.g. in "full", capacity 8: 10
        // offered, 8 accepted, 8 ready; then 3 offered, 0 accepted, 2 read, 6 ready; then 3
        // offered, 2 accepted, 8 read, 0 ready.
        int expectWritten, expectRead, expectReady;
    };

    struct Case
    {
        const char* name;
        int capacity;
        std::vector<Step> steps;
    };
}

TEST (JitterBuffer, WritesAndReadsInOrderAcrossTheEndOfItsStorage)
{
    const std::vector<Case> cases {
        { "fits", 8, { { 5, 3, 5, 3, 2 }, { 2, 4, 2, 4, 0 } } },
        { "wraps in both runs", 8, { { 6, 6, 6, 6, 0 }, { 7, 7, 7, 7, 0 } } },
        { "full: the rest is refused", 8, { { 10, 0, 8, 0, 8 }, { 3, 2, 0, 2, 6 }, { 3, 8, 2, 8, 0 } } },
        { "reads no more than is there", 8, { { 3, 5, 3, 3, 0 }, { 0, 1, 0, 0, 0 } } },
        { "one frame", 1, { { 2, 1, 1, 1, 0 }, { 1, 1, 1, 1, 0 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        JitterBuffer buffer (c.capacity);
        int nextWritten = 0, nextRead = 0;

        for (const auto& step : c.steps)
        {
            const auto offered = stereoRamp (nextWritten, step.write);
            const auto written = buffer.write (offered.data(), step.write);
            EXPECT_EQ (written, step.expectWritten);
            nextWritten += written;

            const auto got = take (buffer, step.read);
            ASSERT_EQ ((int) got.size(), 2 * step.expectRead);
            EXPECT_EQ (got, stereoRamp (nextRead, step.expectRead));
            nextRead += step.expectRead;
            EXPECT_EQ (buffer.framesReady(), step.expectReady);
        }
    }
}

TEST (JitterBuffer, DiscardAllEmptiesItAndWritingGoesOn)
{
    JitterBuffer buffer (16);
    const auto first = stereoRamp (0, 12);
    buffer.write (first.data(), 12);
    buffer.discardAll();
    EXPECT_EQ (buffer.framesReady(), 0);

    const auto next = stereoRamp (100, 10);
    EXPECT_EQ (buffer.write (next.data(), 10), 10);
    EXPECT_EQ (take (buffer, 10), next);
}

TEST (JitterBuffer, AWriterAndAReaderOnTwoThreadsPassEveryFrameOnce)
{
    // Small storage, odd sizes: the positions wrap thousands of times while both threads run.
    JitterBuffer buffer (61);
    constexpr int total = 400000;
    std::atomic<bool> failed { false };

    std::thread writer ([&] {
        for (int next = 0; next < total;)
        {
            // Sizes cycle from 1 to 17, and a partial write advances next only by what was
            // accepted, so the rest is offered again.
            const auto n = std::min (1 + next % 17, total - next);
            const auto block = stereoRamp (next, n);
            next += buffer.write (block.data(), n);
        }
    });

    for (int expected = 0; expected < total && ! failed;)
    {
        const auto got = take (buffer, 1 + expected % 13);
        for (size_t i = 0; i < got.size(); i += 2, ++expected)
            if (got[i] != (float) expected || got[i + 1] != (float) -expected)
                failed = true;
    }

    writer.join();
    EXPECT_FALSE (failed.load());
    // Every written frame has been read, so none remain.
    EXPECT_EQ (buffer.framesReady(), 0);
}
