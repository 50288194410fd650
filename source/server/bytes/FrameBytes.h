#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// WebSocket frames as bytes (RFC 6455, section 5.2), apart from any socket: the header of a frame
// to send, the meaning of a received header, masking, and what the server answers. The server's
// frame codec and the listener both use these. Plain C++ only.
namespace velmorine
{
    // Two bytes, up to eight of extended length, four of masking key.
    constexpr std::size_t kMaxFrameHeaderBytes = 14;

    // Writes the header of one whole (FIN) frame with the shortest length form into out, which
    // has room for kMaxFrameHeaderBytes, and returns its size. A frame is masked with maskKey
    // when one is given (the app's side); the server's frames never are.
    std::size_t writeFrameHeader (std::uint8_t* out, std::uint8_t opcode, std::uint64_t payloadLength,
                                  const std::uint8_t* maskKey = nullptr);

    struct FrameHeader
    {
        std::uint8_t opcode = 0;
        bool masked = false;
        std::uint64_t payloadLength = 0;
        std::uint8_t maskKey[4] = { 0, 0, 0, 0 };   // zeros for an unmasked frame: unmasking changes nothing
    };

    enum class HeaderStatus
    {
        needMore,   // `needed` header bytes must be there before the header can be read further
        tooLong,    // the payload is longer than allowed; the header ends at `needed`, unread beyond
        complete    // the header is `needed` bytes long; the payload follows
    };

    // Reads the header at the start of the first `available` bytes of a frame. FIN and the RSV
    // bits are not looked at; a longer length form than needed is accepted. The length is judged
    // as soon as its field is there, so nothing behind a too-long length is ever asked for.
    HeaderStatus readFrameHeader (const std::uint8_t* bytes, std::size_t available, std::uint64_t maxPayload,
                                  FrameHeader& header, std::size_t& needed);

    // Masks or unmasks in place: byte i with key byte i mod 4.
    void applyMask (std::uint8_t* payload, std::size_t size, const std::uint8_t (&key)[4]);

    // What the server does with a whole frame from the app: a ping is answered with a pong and a
    // close with a close, each carrying the same payload, after which a close ends the
    // connection; everything else is dropped.
    enum class FrameReply
    {
        none,
        pong,
        closeEcho
    };

    FrameReply replyTo (std::uint8_t opcode);

    enum class FrameRead
    {
        complete,
        tooLong,   // read up to the end of its length field only
        failed     // readExactly failed part-way: the peer left, an error, a stall
    };

    // Reads one frame through readExactly (bool (std::uint8_t* into, std::size_t count), true only
    // when it got all count bytes): the first two bytes, then the extended length and the masking
    // key as the header asks for them, then the payload, unmasked into payload.
    template <typename ReadExactly>
    FrameRead readFrame (ReadExactly&& readExactly, std::uint64_t maxPayload, FrameHeader& header,
                         std::vector<std::uint8_t>& payload)
    {
        std::uint8_t bytes[kMaxFrameHeaderBytes];
        std::size_t have = 0;
        std::size_t needed = 2;

        for (;;)
        {
            if (! readExactly (bytes + have, needed - have))
                return FrameRead::failed;

            have = needed;
            const auto status = readFrameHeader (bytes, have, maxPayload, header, needed);

            if (status == HeaderStatus::tooLong)
                return FrameRead::tooLong;

            if (status == HeaderStatus::complete)
                break;
        }

        payload.assign ((std::size_t) header.payloadLength, 0);

        if (! payload.empty() && ! readExactly (payload.data(), payload.size()))
            return FrameRead::failed;

        applyMask (payload.data(), payload.size(), header.maskKey);
        return FrameRead::complete;
    }
}
