/*
 * A single-writer, single-reader ring of stereo frames built on two 64-bit frame counters that
 * only grow: the fill is always written minus read, the slot of a frame is its counter modulo the
 * capacity, and so no slot is kept empty to tell full from empty. The writer copies then publishes
 * with a release store; the reader views frames through peek and frees them with consume.
 */
#include "JitterBuffer.h"

#include <algorithm>
#include <cstring>

namespace velmorine
{
    JitterBuffer::JitterBuffer (int capacity)
        : capacityFrames (std::max (1, capacity)),
          storage ((size_t) capacityFrames * 2, 0.0f)
    {
    }

    int JitterBuffer::framesReady() const
    {
        const auto r = read.load (std::memory_order_acquire);
        const auto w = written.load (std::memory_order_acquire);
        return (int) (w - r);
    }

    int JitterBuffer::write (const float* interleaved, int frames)
    {
        const auto w = written.load (std::memory_order_relaxed);
        const auto r = read.load (std::memory_order_acquire);
        // Free room is the capacity less the fill; a write larger than that is cut to fit, and the
        // count returned tells the caller how much was taken.
        const auto space = capacityFrames - (int) (w - r);
        const auto n = std::max (0, std::min (frames, space));
        const auto start = (int) (w % (std::uint64_t) capacityFrames);
        // The copy splits where the storage ends: with capacity 1000, start 900 and 500 frames,
        // 100 go to the end and 400 to the start; without a wrap the second copy moves zero bytes.
        const auto firstRun = std::min (n, capacityFrames - start);

        std::memcpy (storage.data() + 2 * (size_t) start, interleaved, sizeof (float) * 2 * (size_t) firstRun);
        std::memcpy (storage.data(), interleaved + 2 * (size_t) firstRun, sizeof (float) * 2 * (size_t) (n - firstRun));

        // Stored only after both copies, so a reader that acquires the new count also sees the
        // frames.
        written.store (w + (std::uint64_t) n, std::memory_order_release);
        return n;
    }

    JitterBuffer::Runs JitterBuffer::peek (int maxFrames) const
    {
        const auto r = read.load (std::memory_order_relaxed);
        const auto w = written.load (std::memory_order_acquire);
        // A negative request clamps to zero, never to a negative run.
        const auto n = std::max (0, std::min (maxFrames, (int) (w - r)));
        const auto start = (int) (r % (std::uint64_t) capacityFrames);

        Runs runs;
        runs.first = storage.data() + 2 * (size_t) start;
        runs.firstFrames = std::min (n, capacityFrames - start);
        runs.second = storage.data();
        runs.secondFrames = n - runs.firstFrames;
        return runs;
    }

    void JitterBuffer::consume (int frames)
    {
        const auto r = read.load (std::memory_order_relaxed);
        const auto w = written.load (std::memory_order_acquire);
        const auto n = std::max (0, std::min (frames, (int) (w - r)));
        read.store (r + (std::uint64_t) n, std::memory_order_release);
    }

    void JitterBuffer::discardAll()
    {
        // Moving read up to written frees every frame without touching the storage.
        read.store (written.load (std::memory_order_acquire), std::memory_order_release);
    }
}
