/*
 * Runs one listening session after another until the run ends. Each session opens a connection,
 * does the WebSocket upgrade through handshake and awaitAnswer, and then readPackets loops over
 * frames, passing each audio packet to keepPacket, which meters, records, plays and counts it.
 * Each step returns a ListenExitCode. From it and options.reconnect, run decides whether to wait
 * and try again or to finish, and finish closes the recording and prints the summary.
 * StreamFigures, ListenStatus, waitingSaid and everConnected carry over from session to session.
 * Every loop polls the caller's interrupted flag.
 */
#include "Listener.h"

#include "StreamPlayer.h"
#include "server/WireFormat.h"

#include <cmath>
#include <cstring>

namespace velmorine
{
    namespace
    {
        // The pause between attempts, slept in 50 ms steps by waitBeforeRetry.
        constexpr int kRetryMs = 250;
        // After this long with no byte of the answer, awaitAnswer says the plug-in may be busy
        // with another app.
        constexpr double kBusyNoteMs = 1000.0;

        // One turn of the read loops: short, so that Ctrl-C and the status line are seen at once.
        constexpr int kReadTurnMs = 50;

        // The prefix of every message that leads to exitHandshakeRefused.
        constexpr const char* kNotThePlugIn = "The port answered, but not as Velmorine Link would";

        double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }
    }

    Listener::Listener (const ListenOptions& o, Recording& r, StreamPlayer* p, const std::atomic<bool>& stop)
        : options (o), recording (r), player (p), interrupted (stop), status (p)
    {
        // Room for the largest packet's stereo floats, so resizing for a packet of at most
        // kMaxFramesPerPacket frames needs no new allocation.
        frameCopy.reserve ((size_t) wire::kMaxFramesPerPacket * 2);
    }

    int Listener::run()
    {
        for (;;)
        {
            const auto code = session();

            // The player is told after every session, whatever the session's result.
            if (player != nullptr)
                player->endOfStream();

            // An interrupt or a reached --seconds limit counts as success, even when the session
            // returned an error. For example, with --seconds 10, a connection lost just as 10 s
            // were kept still exits 0.
            if (interrupted || done())
                return finish (exitOk);

            // With --reconnect, the plug-in's absence is a wait, not an end: a DAW restarting, a
            // plug-in moved to another track, another app being served.
            const bool worthWaiting = code == exitNothingListening || code == exitConnectionLost || code == exitNoAnswer;

            // Handshake refusals, broken packets and recording failures end the run even with
            // --reconnect.
            if (! options.reconnect || ! worthWaiting)
                return finish (code);

            waitBeforeRetry (code);

            if (interrupted)
                return finish (exitOk);
        }
    }

    bool Listener::done() const
    {
        // A limit of 0 means no limit, so done never becomes true then.
        return options.seconds > 0.0 && figures.seconds() >= options.seconds;
    }

    int Listener::finish (int code)
    {
        std::string error;

        // A failed recording outweighs the session's own code.
        if (! recording.finish (error))
        {
            status.say ("Cannot write the recording: %s\n", error.c_str());
            code = exitCannotRecord;
        }

        // A run that never reached the plug-in has nothing to sum up beyond its message.
        if (everConnected || interrupted)
            status.summary (figures, recording, interrupted);

        // When nothing ever connected and no Ctrl-C came, only the session's message stands and
        // the summary is skipped.
        return code;
    }

    void Listener::waitBeforeRetry (int why)
    {
        // The waiting message is said once per stretch of waiting. session clears waitingSaid
        // after connecting, so a later loss announces itself again.
        if (! waitingSaid)
        {
            status.say ("%s for Velmorine Link on 127.0.0.1:%d (Ctrl-C to stop)...\n",
                        why == exitConnectionLost ? "Reconnecting: waiting" : "Waiting", options.port);
            waitingSaid = true;
        }

        // Sleeping in 50 ms steps, with interrupted checked between them, lets Ctrl-C end the wait
        // within about 50 ms.
        for (int waited = 0; waited < kRetryMs && ! interrupted; waited += 50)
            juce::Thread::sleep (50);
    }

    int Listener::session()
    {
        LinkConnection connection;

        if (! connection.open (options.port, 1000))
        {
            // With --reconnect the message is left out, because waitBeforeRetry says the waiting
            // message instead.
            if (! options.reconnect)
                status.say ("Nothing is listening on 127.0.0.1:%d. Is Velmorine Link loaded in your DAW?\n", options.port);
            return exitNothingListening;
        }

        if (const auto answer = handshake (connection); answer != exitOk)
            return answer;

        // Stopped while the answer was awaited: the plug-in never took this app.
        if (interrupted)
            return exitOk;

        // everConnected lets finish print a summary. figures.connected restarts first-audio timing
        // and lateness for this connection.
        everConnected = true;
        figures.connected (nowMs());
        waitingSaid = false;
        status.say ("Connected to Velmorine Link on 127.0.0.1:%d\n", options.port);
        return readPackets (connection);
    }

    int Listener::handshake (LinkConnection& connection)
    {
        if (! connection.requestUpgrade (options.port))
        {
            if (! options.reconnect)
                status.say ("The connection closed before the upgrade request was sent.\n");
            return exitConnectionLost;
        }

        // A Ctrl-C during the wait makes awaitAnswer return exitOk. session then sees interrupted
        // and stops before counting a connection.
        if (const auto code = awaitAnswer (connection); code != exitOk || interrupted)
            return code;

        const auto reply = connection.upgradeReply();

        // Anything other than a switch to WebSocket is refused and not retried, since some other
        // program holds the port.
        if (! reply.switching)
        {
            status.say ("%s: \"%s\"\n", kNotThePlugIn, reply.statusLine.c_str());
            return exitHandshakeRefused;
        }

        // The Sec-WebSocket-Accept check from RFC 6455 confirms that the server answered this
        // request's key.
        if (! reply.acceptMatches)
        {
            status.say ("%s: \"%s\" with a wrong Sec-WebSocket-Accept value\n", kNotThePlugIn, reply.statusLine.c_str());
            return exitHandshakeRefused;
        }

        return exitOk;
    }

    // The plug-in answers at once; it serves one app at a time, and a second one waits unanswered
    // until the first has gone. Say so after a second; give up at the handshake's time limit.
    int Listener::awaitAnswer (LinkConnection& connection)
    {
        const auto start = nowMs();
        bool busySaid = false;

        while (! interrupted)
        {
            // Each turn waits at most kReadTurnMs, so the loop condition and the deadlines are
            // checked about 20 times a second.
            const auto got = connection.readUpgradeAnswer (kReadTurnMs);

            if (got == Received::whole)
                break;

            if (got == Received::foreign)
            {
                status.say ("%s: an answer too long to be the plug-in's\n", kNotThePlugIn);
                return exitHandshakeRefused;
            }

            const auto soFar = connection.answerSoFar();
            const auto waited = nowMs() - start;

            // The order of the checks decides the code. An empty answer that closes, or that times
            // out, is treated as an absent or busy plug-in, which --reconnect retries. A partial
            // answer is a foreign server and is refused.
            if (soFar.empty() && got == Received::closed)
            {
                if (! options.reconnect)
                    status.say ("The connection closed before Velmorine Link answered.\n");
                return exitConnectionLost;
            }

            if (soFar.empty() && waited >= wire::kHandshakeDeadlineMs)
            {
                if (! options.reconnect)
                    status.say ("No answer from 127.0.0.1:%d within %.0f s. Close the other app (or velmorine-listen) connected to "
                                "Velmorine Link, or find the program that holds the port.\n",
                                options.port, wire::kHandshakeDeadlineMs / 1000.0);
                return exitNoAnswer;
            }

            // Partial answer: only its first line is quoted, cut at the first CRLF.
            if (got == Received::closed || waited >= wire::kHandshakeDeadlineMs)
            {
                status.say ("%s: an incomplete answer: %s\n", kNotThePlugIn,
                            juce::String (soFar).upToFirstOccurrenceOf ("\r\n", false, false).toRawUTF8());
                return exitHandshakeRefused;
            }

            if (soFar.empty() && ! busySaid && waited >= kBusyNoteMs)
            {
                // When the waiting message is already standing, it covers this case, so the note
                // is skipped; busySaid is still set so the check is not repeated.
                if (! waitingSaid)
                    status.say ("No answer yet from 127.0.0.1:%d: Velmorine Link serves one app at a time, and another app may be connected to it.\n",
                                options.port);
                busySaid = true;
            }
        }

        return exitOk;
    }

    int Listener::readPackets (LinkConnection& connection)
    {
        // One buffer is reused for every frame's payload.
        std::vector<std::uint8_t> message;

        while (! interrupted && ! done())
        {
            std::uint8_t opcode = 0;
            const auto got = connection.readFrame (kReadTurnMs, opcode, message);

            // The loop's idle turn: the status line is drawn here, never from within a read.
            if (got == Received::nothingYet)
            {
                // Drawing only between reads means a status line never splits a message or delays
                // the reply to a ping.
                status.update (figures);
                continue;
            }

            if (got == Received::foreign)
            {
                status.say ("Broken stream: a frame header no server of the plug-in sends.\n");
                return exitBrokenPacket;
            }

            if (got == Received::closed)
            {
                status.say ("Connection lost after %.1f s of audio.\n", figures.seconds());
                return exitConnectionLost;
            }

            if (opcode == wire::kOpPing)
            {
                // A ping is answered with a pong that carries the same payload, as RFC 6455
                // requires.
                connection.sendFrame (wire::kOpPong, message.data(), message.size());
                continue;
            }

            if (opcode == wire::kOpClose)
            {
                status.say ("The plug-in closed the connection after %.1f s of audio.\n", figures.seconds());
                return exitConnectionLost;
            }

            if (opcode != wire::kOpBinary)
            {
                status.say ("Broken stream: a frame with opcode %d; the plug-in sends binary audio packets only.\n", opcode);
                return exitBrokenPacket;
            }

            PacketHeader header;

            if (const auto* problem = parseAudioPacket (message.data(), message.size(), header))
            {
                // The packet's number is the count plus one, because it has not been added yet.
                status.say ("Broken packet #%lld (%zu bytes): %s.\n", figures.packets() + 1, message.size(), problem);
                return exitBrokenPacket;
            }

            // keepPacket fails only when the recording cannot be written, so the code is
            // exitCannotRecord.
            if (! keepPacket (header, message.data() + wire::kPacketHeaderBytes))
                return exitCannotRecord;

            status.update (figures);
        }

        // Reached only by Ctrl-C or the --seconds limit. The final line is drawn even if one was
        // drawn just before.
        connection.close();
        status.showLast (figures);
        return exitOk;
    }

    // A valid packet: counted, metered, recorded and played, up to the --seconds limit.
    bool Listener::keepPacket (const PacketHeader& header, const std::uint8_t* frameBytes)
    {
        const auto now = nowMs();
        // Called before add, so lateness is judged against the previous packet's arrival time and
        // duration.
        figures.packetArrived (now);

        auto frames = (int) header.frames;

        // The last packet is trimmed to the limit. For example, with --seconds 1 at 48000 Hz and
        // 47500 frames already kept, a 1024-frame packet keeps ceil (48000) - 47500 = 500 frames.
        if (options.seconds > 0.0 && header.sampleRate > 0)
            frames = (int) juce::jmin ((juce::int64) frames, (juce::int64) std::ceil (options.seconds * header.sampleRate) - figures.frames());

        // The packet's bytes are little-endian floats; copied out, they need no alignment.
        frameCopy.resize ((size_t) frames * 2);
        // The copy is 2 floats per kept frame, taken from the packet's start.
        std::memcpy (frameCopy.data(), frameBytes, frameCopy.size() * sizeof (float));
        status.measureLevels (frameCopy.data(), frames);

        std::string error;

        // The frames are recorded before they are played; a failed write ends the session without
        // feeding the player.
        if (! recording.write (header.sampleRate, frameCopy.data(), frames, error))
        {
            status.say ("Cannot write the recording: %s\n", error.c_str());
            return false;
        }

        if (player != nullptr)
            player->feed (header.sampleRate, frameCopy.data(), frames);

        // Set by Recording when it moved to another file, whether because the rate changed or the
        // file was full.
        if (const auto newFile = recording.takeNewFileNotice(); ! newFile.empty())
            status.say ("%s\n", newFile.c_str());

        // Only kept frames are counted, so seconds() reaches the limit exactly and done() stops
        // the read loop.
        figures.add (header, frames, now);
        return true;
    }
}
