#include "LinkServer.h"

#include "bytes/PacketBytes.h"

namespace wire = velmorine::wire;

bool LinkServer::sendAudioPacket (juce::StreamingSocket& client, int framesReady)
{
    const auto frames = juce::jmin (framesReady, wire::kMaxFramesPerPacket);

    // The frames stay counted as waiting until this read closes, after the send attempt: the
    // producer cannot reuse their slots while they are being sent.
    const auto scope = captureFifo.read (frames);
    const auto* ring = captureBuffer.data();
    const auto length = velmorine::writeAudioPacket (packetBuffer, sampleRate.load(), hostPlaying.load(),
                                                     ring + 2 * scope.startIndex1, scope.blockSize1,
                                                     ring + 2 * scope.startIndex2, scope.blockSize2);

    return sendFrame (client, packetBuffer.data(), length, wire::kOpBinary);
}
