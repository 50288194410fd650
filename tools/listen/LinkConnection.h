#pragma once

#include "server/bytes/HandshakeBytes.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmorine
{
    // What one turn of reading brought.
    enum class Received
    {
        whole,        // a whole answer, or a whole frame, is there
        nothingYet,   // nothing whole within the turn's wait: the caller's loop has an idle turn
        closed,       // the peer closed the connection, or it failed
        foreign       // bytes no plug-in sends: an answer too long, a masked or oversized frame
    };

    // The app's side of the link, as the Velmorine app speaks it: it connects to the plug-in,
    // asks for the upgrade, reads the plug-in's frames and sends the app's own, masked as a
    // client's are. It reads in turns of a bounded wait, so that its caller's loop goes on
    // between them, and it prints nothing.
    class LinkConnection
    {
    public:
        LinkConnection();

        // False when nothing accepts a connection on the loopback port within timeoutMs.
        bool open (int port, int timeoutMs);

        // Sends the upgrade request with a fresh key; false when the connection failed.
        bool requestUpgrade (int port);

        // One turn of waiting, at most waitMs, for the answer's head (up to its blank line).
        // whole: the head is there, for upgradeReply(); foreign: longer than any handshake's.
        Received readUpgradeAnswer (int waitMs);

        // The answer's bytes so far, while it is incomplete.
        std::string answerSoFar() const;

        // The answer's head, judged against the key that was sent.
        UpgradeReply upgradeReply() const;

        // One turn of waiting, at most waitMs, for a frame of the plug-in; whole: opcode and
        // payload hold it. Frames that came whole are handed out before a close is reported.
        Received readFrame (int waitMs, std::uint8_t& opcode, std::vector<std::uint8_t>& payload);

        // Sends one frame. False, with the connection closed, when the peer is gone or no byte
        // has moved for the stall limit: a frame sent in part would garble every later one.
        bool sendFrame (std::uint8_t opcode, const std::uint8_t* payload, size_t size);

        // Leaves as the app does: a close frame, then the socket.
        void close();

    private:
        int receive (int waitMs);
        bool sendAll (const std::uint8_t* data, size_t size);
        Received headInBuffer();
        Received frameInBuffer (std::uint8_t& opcode, std::vector<std::uint8_t>& payload);

        juce::StreamingSocket socket;
        juce::Random random;
        std::string key;
        std::string head;
        std::vector<std::uint8_t> pending;   // bytes received and not yet read as a head or frame
    };
}
