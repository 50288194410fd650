#include "StreamFigures.h"

#include "server/WireFormat.h"

namespace velmorine
{
    void StreamFigures::connected (double nowMs)
    {
        connectedAt = nowMs;
        lastPacketAt = 0.0;
        firstAudio = -1.0;
    }

    void StreamFigures::packetArrived (double nowMs)
    {
        if (firstAudio < 0.0)
            firstAudio = nowMs - connectedAt;

        // Late: the host plays, yet this packet came more than the pacing's 10 ms after the audio
        // of the one before it had ended. Nothing is lost by it; it shows a stalled sender or reader.
        if (lastPacketAt > 0.0 && hostPlaying && nowMs - lastPacketAt > wire::kPacketDueMs + lastPacketDurationMs)
            ++late;
    }

    void StreamFigures::add (const PacketHeader& header, int framesKept, double nowMs)
    {
        sampleRate = header.sampleRate;
        hostPlaying = header.playing;
        frameCount += framesKept;
        packetCount += 1;
        lastPacketAt = nowMs;
        lastPacketDurationMs = header.sampleRate > 0 ? 1000.0 * header.frames / header.sampleRate : 0.0;
    }
}
