/*
 * Sends and receives WebSocket frames on a connected client for LinkServer. sendFrame writes a
 * header from writeFrameHeader and then the payload. pollIncomingFrame checks without waiting for
 * an incoming frame, reads it whole within a payload limit, and answers a close or a ping through
 * sendFrame. A false result from either tells the caller to end the connection.
 */
#include "LinkServer.h"

#include "bytes/FrameBytes.h"
#include "SocketWait.h"

namespace wire = velmorine::wire;

bool LinkServer::sendFrame (juce::StreamingSocket& client, const std::uint8_t* payload, size_t length, std::uint8_t opcode)
{
    std::uint8_t header[velmorine::kMaxFrameHeaderBytes];
    const auto headerLength = velmorine::writeFrameHeader (header, opcode, length);

    // Header and payload go out separately: the payload is sent straight from the caller's buffer.
    if (! velmorine::sendAll (client, header, headerLength, *this))
        return false;

    return length == 0 || velmorine::sendAll (client, payload, length, *this);
}

// True when nothing is waiting or the frame needs no ending; false on a socket error, an exit
// request, an incomplete or oversized frame, a close, or a failed pong.
bool LinkServer::pollIncomingFrame (juce::StreamingSocket& client)
{
    // A zero wait only peeks, so the caller's loop is never held up when the client is silent.
    const auto ready = velmorine::waitForSocket (client, true, 0, *this);

    if (ready == velmorine::Readiness::timedOut)
        return true;

    if (ready != velmorine::Readiness::ready)
        return false;

    velmorine::FrameHeader header;
    std::vector<std::uint8_t> payload;
    const auto read = velmorine::readFrame ([&] (std::uint8_t* into, size_t count) { return velmorine::receiveExactly (client, into, count, *this); },
                                            wire::kMaxIncomingPayload, header, payload);

    // A frame that is too long ends the connection with nothing of it read past its length.
    if (read != velmorine::FrameRead::complete)
        return false;

    switch (velmorine::replyTo (header.opcode))
    {
        case velmorine::FrameReply::closeEcho:
            sendFrame (client, payload.data(), payload.size(), wire::kOpClose);
            // The close is echoed with its own payload, and the connection ends whether or not the
            // echo got out.
            return false;

        case velmorine::FrameReply::pong:
            // Only here does the send's success decide whether the connection goes on.
            return sendFrame (client, payload.data(), payload.size(), wire::kOpPong);

        case velmorine::FrameReply::none:
            break;
    }

    return true;
}
