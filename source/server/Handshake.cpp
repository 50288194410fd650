/*
 * Reads the client's HTTP upgrade request and answers it before any frame is exchanged. Bytes
 * gather in chunks until requestProgress sees the blank line, the request grows past the cap, the
 * deadline passes or the thread is asked to exit. readUpgradeRequest then judges the request, and
 * handshakeAnswerBytes builds the reply. The accept value is computed only for a 101. The result
 * is true only when a 101 went out whole.
 */
#include "AcceptValue.h"

#include "bytes/HandshakeBytes.h"
#include "LinkServer.h"
#include "SocketWait.h"

namespace wire = velmorine::wire;

bool LinkServer::performHandshake (juce::StreamingSocket& client)
{
    velmorine::prepareClientSocket (client);

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) wire::kHandshakeDeadlineMs;
    std::string request;
    std::size_t searched = 0;
    char chunk[wire::kHandshakeReadChunk];

    for (;;)
    {
        // searched holds how much was already scanned, so each pass rescans only the new bytes
        // plus the three before them, where a blank line split across reads can start.
        const auto progress = velmorine::requestProgress (request, searched);
        searched = request.size();

        if (progress == velmorine::RequestProgress::complete)
            break;

        // Checked on every pass, so the deadline can be overrun by at most one wait step plus one
        // read.
        if (juce::Time::getMillisecondCounter() > deadline || threadShouldExit())
            return false;

        if (progress == velmorine::RequestProgress::tooLarge)
            return false;

        const auto ready = velmorine::waitForSocket (client, true, wire::kHandshakeWaitStepMs, *this);

        if (ready == velmorine::Readiness::exitRequested)
            return false;

        // A time-out or an error starts the next pass: only the deadline ends the wait.
        if (ready != velmorine::Readiness::ready)
            continue;

        const auto got = velmorine::receiveSome (client, chunk, sizeof (chunk));

        // Zero means the peer closed before finishing its request; negative is a socket error;
        // either gives up at once.
        if (got <= 0)
            return false;

        request.append (chunk, (size_t) got);
    }

    const auto verdict = velmorine::readUpgradeRequest (request);
    const bool switching = verdict.answer == velmorine::HandshakeAnswer::switchingProtocols;
    const auto answer = velmorine::handshakeAnswerBytes (verdict.answer,
                                                         switching ? velmorine::webSocketAcceptValue (verdict.key) : std::string());

    // A 400 or 403 ends the connection whether or not it went out whole.
    const bool sent = velmorine::sendAll (client, answer.data(), answer.size(), *this);
    // A 101 that was cut short counts as a failure too, since the client cannot have read a whole
    // answer.
    return switching && sent;
}
