#pragma once

#include "server/bytes/PacketBytes.h"

#include <cstdint>

namespace velmorine
{
    // The stream's accounting: what has come so far, for the status line and the summary.
    class StreamFigures
    {
    public:
        // A new connection: its first audio is timed from nowMs, and nothing before it is late.
        void connected (double nowMs);

        // A packet came at nowMs: the first audio's delay, and whether it is late.
        void packetArrived (double nowMs);

        // The frames kept of it (all, or those within --seconds).
        void add (const PacketHeader& header, int framesKept, double nowMs);

        long long frames() const { return frameCount; }
        long long packets() const { return packetCount; }
        std::uint32_t rate() const { return sampleRate; }
        bool playing() const { return hostPlaying; }
        int latePackets() const { return late; }

        // -1 until audio came.
        double firstAudioMs() const { return firstAudio; }

        double seconds() const { return sampleRate > 0 ? (double) frameCount / sampleRate : 0.0; }

    private:
        long long frameCount = 0, packetCount = 0;
        std::uint32_t sampleRate = 0;
        bool hostPlaying = false;
        int late = 0;
        double connectedAt = 0.0;
        double firstAudio = -1.0;
        double lastPacketAt = 0.0;
        double lastPacketDurationMs = 0.0;
    };
}
