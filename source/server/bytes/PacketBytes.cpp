/*
 * Writes and checks audio packets as raw bytes. writeAudioPacket fills the fixed header fields at
 * the wire offsets, then the float frames of two runs, so that samples held in two separate runs
 * need not be joined first. parseAudioPacket reads the same header back in the same little-endian
 * order and rejects any message whose fields or length do not fit. isPacketDue decides when the
 * sender should write the next packet.
 */
#include "PacketBytes.h"

#include "server/WireFormat.h"

#include <cstring>

namespace
{
    // Least significant byte first, so that the packet's layout does not depend on the machine's
    // byte order.
    void writeLittleEndian32 (std::vector<std::uint8_t>& bytes, int offset, std::uint32_t value)
    {
        for (int k = 0; k < 4; ++k)
            bytes[(std::size_t) (offset + k)] = (std::uint8_t) ((value >> (8 * k)) & 0xff);
    }
}

namespace velmorine
{

    std::uint32_t packetSampleRate (double sampleRate)
    {
        // Adding 1.5 * 2^52 moves the value to where neighbouring doubles lie 1 apart, so the
        // addition itself rounds to an integer under the default rounding mode. That integer sits
        // in the low mantissa bits: 44100.5 gives 44100, and 44101.5 gives 44102. This holds for
        // rates from 0 up to below 2^32.
        const double shifted = sampleRate + 6755399441055744.0;
        std::uint64_t bits = 0;
        std::memcpy (&bits, &shifted, sizeof (bits));
        return (std::uint32_t) bits;
    }

    std::size_t writeAudioPacket (std::vector<std::uint8_t>& packet, double sampleRate, bool playing,
                                  const float* firstRun, int firstFrames, const float* secondRun, int secondFrames)
    {
        const auto frames = firstFrames + secondFrames;

        std::memcpy (packet.data() + wire::kOffsetMagic, wire::kPacketMagic, 4);
        writeLittleEndian32 (packet, wire::kOffsetSampleRate, packetSampleRate (sampleRate));
        packet[wire::kOffsetFormat] = wire::kFormatByte;
        packet[wire::kOffsetFormat + 1] = 0;
        packet[wire::kOffsetPlaying] = playing ? 1 : 0;
        packet[wire::kOffsetPlaying + 1] = 0;
        writeLittleEndian32 (packet, wire::kOffsetFrameCount, (std::uint32_t) frames);

        // Floats are copied as they are: the host's bits, in this machine's (little-endian) order.
        auto* dest = packet.data() + wire::kPacketHeaderBytes;
        // This byte count is also the offset of the second run. When firstFrames is 0, no copy is
        // made.
        const auto firstBytes = (std::size_t) firstFrames * wire::kBytesPerFrame;

        if (firstBytes > 0)
            std::memcpy (dest, firstRun, firstBytes);

        if (secondFrames > 0)
            std::memcpy (dest + firstBytes, secondRun, (std::size_t) secondFrames * wire::kBytesPerFrame);

        // With a 16-byte header and 8 bytes per frame, 100 + 28 frames give 16 + 1024 = 1040
        // bytes.
        return (std::size_t) (wire::kPacketHeaderBytes + frames * wire::kBytesPerFrame);
    }

    bool isPacketDue (int framesReady, double now, double lastPacketTime)
    {
        if (framesReady >= wire::kPacketDueFrames)
            return true;

        // Time alone never makes an empty packet due. With 40 frames, now 1012 and last 1000, the
        // gap of 12 exceeds 10, so the packet is due. With 0 frames it never is.
        return framesReady >= 1 && now - lastPacketTime > wire::kPacketDueMs;
    }

    const char* parseAudioPacket (const std::uint8_t* message, std::size_t size, PacketHeader& header)
    {
        auto le32 = [message] (int offset) {
            return (std::uint32_t) message[offset] | (std::uint32_t) message[offset + 1] << 8
                   | (std::uint32_t) message[offset + 2] << 16 | (std::uint32_t) message[offset + 3] << 24;
        };

        // The length is checked first, so every later header read stays inside the message.
        if (size < (std::size_t) wire::kPacketHeaderBytes)
            return "shorter than the 16-byte header";

        if (std::memcmp (message + wire::kOffsetMagic, wire::kPacketMagic, 4) != 0)
            return "bad magic (expected VMLK)";

        if (message[wire::kOffsetFormat] != wire::kFormatByte || message[wire::kOffsetFormat + 1] != 0
            || message[wire::kOffsetPlaying + 1] != 0 || message[wire::kOffsetPlaying] > 1)
            return "bad constant header bytes";

        header.sampleRate = le32 (wire::kOffsetSampleRate);
        header.playing = message[wire::kOffsetPlaying] == 1;
        header.frames = le32 (wire::kOffsetFrameCount);

        // The header fields are already written when this or the next check fails, so they hold
        // only on a null result.
        if (header.frames < 1 || header.frames > (std::uint32_t) wire::kMaxFramesPerPacket)
            return "frame count outside 1..1024";

        // The count is capped before this product is taken. For example, 1024 frames need exactly
        // 16 + 8192 = 8208 bytes, and one byte more or less is refused.
        if (size != (std::size_t) wire::kPacketHeaderBytes + (std::size_t) header.frames * wire::kBytesPerFrame)
            return "frame count does not match the message length";

        return nullptr;
    }
}
