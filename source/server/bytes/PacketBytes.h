#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Audio packets as bytes, apart from any socket: the layout the server writes and the listener
// checks, and the pacing rule by which the client loop sends them. Plain C++ only.
namespace velmorine
{
    // The rate field of a packet: the host's rate rounded to the nearest integer, halves to the
    // even neighbour, as the low 32 bits of (rate + 1.5 * 2^52) give it.
    std::uint32_t packetSampleRate (double sampleRate);

    // Writes one packet into the front of packet, which holds at least 16 + 8 * (firstFrames +
    // secondFrames) bytes: the header, then the frames of the first run and of the second, each
    // frame left then right as the floats' own bytes. Returns the packet's length.
    std::size_t writeAudioPacket (std::vector<std::uint8_t>& packet, double sampleRate, bool playing,
                                  const float* firstRun, int firstFrames, const float* secondRun, int secondFrames);

    // A packet is due when 128 frames wait, or at least one has waited more than 10 ms since the last.
    bool isPacketDue (int framesReady, double now, double lastPacketTime);

    // What a reader of the stream learns from one packet's header.
    struct PacketHeader
    {
        std::uint32_t sampleRate = 0;
        bool playing = false;
        std::uint32_t frames = 0;
    };

    // Checks one binary message against the packet layout: magic, constant bytes, a frame count of
    // 1 to 1024 that matches the message length. Null when it is a valid packet, else what is wrong.
    const char* parseAudioPacket (const std::uint8_t* message, std::size_t size, PacketHeader& header);
}
