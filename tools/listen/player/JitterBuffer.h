#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace velmorine
{
    // Stereo frames on their way from the network thread (the only writer) to the device callback
    // (the only reader). The storage is allocated once; the two positions are atomic counters, so
    // neither side ever waits for the other. Each position has a cache line of its own: each is
    // written by one thread on every packet or block, and sharing a line would make the other
    // thread's core fetch it again each time.
    class JitterBuffer
    {
    public:
        explicit JitterBuffer (int capacityFrames);

        // Any thread.
        int capacity() const { return capacityFrames; }
        int framesReady() const;

        // Writer: copies as many of the interleaved frames as fit and returns that count.
        int write (const float* interleaved, int frames);

        // Reader: the oldest frames, at most maxFrames, as up to two runs of the storage.
        struct Runs
        {
            const float* first = nullptr;
            int firstFrames = 0;
            const float* second = nullptr;
            int secondFrames = 0;

            int total() const { return firstFrames + secondFrames; }
        };

        // Reader.
        Runs peek (int maxFrames) const;
        void consume (int frames);

        // Empties the buffer. The reader may call it at any time; the writer only while the
        // reader is known to keep away (the player's idle state).
        void discardAll();

    private:
        const int capacityFrames;
        std::vector<float> storage;
        alignas (64) std::atomic<std::uint64_t> written { 0 };
        alignas (64) std::atomic<std::uint64_t> read { 0 };
    };
}
