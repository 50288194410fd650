#include "Listener.h"

#include "StreamPlayer.h"
#include "server/FrameBytes.h"
#include "server/Handshake.h"
#include "server/WireFormat.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <unistd.h>

namespace velmorine
{
    namespace
    {
        constexpr int kRetryMs = 250;
        constexpr double kBusyNoteMs = 1000.0;
        constexpr double kForever = 1.0e300;

        double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

        juce::String decibels (float peak)
        {
            if (peak <= 0.0f)
                return "-inf";
            return juce::String (20.0 * std::log10 ((double) peak), 1);
        }

        juce::String meter (float peak)
        {
            // 20 cells for -60..0 dBFS.
            const auto db = peak > 0.0f ? 20.0 * std::log10 ((double) peak) : -100.0;
            const auto cells = juce::jlimit (0, 20, (int) std::round ((db + 60.0) / 3.0));
            return juce::String::repeatedString ("#", cells) + juce::String::repeatedString (".", 20 - cells);
        }
    }

    Listener::Listener (const ListenOptions& o, Recording& r, const std::atomic<bool>& stop)
        : options (o), recording (r), interrupted (stop), isTerminal (isatty (STDOUT_FILENO) != 0)
    {
        frameCopy.reserve ((size_t) wire::kMaxFramesPerPacket * 2);
    }

    int Listener::run()
    {
        for (;;)
        {
            const auto code = session();

            if (options.player != nullptr)
                options.player->endOfStream();

            if (interrupted || done())
                return finish (exitOk);

            // With --reconnect, the plug-in's absence is a wait, not an end: a DAW restarting, a
            // plug-in moved to another track, another app being served.
            const bool worthWaiting = code == exitNothingListening || code == exitConnectionLost || code == exitNoAnswer;

            if (! options.reconnect || ! worthWaiting)
                return finish (code);

            waitBeforeRetry (code);

            if (interrupted)
                return finish (exitOk);
        }
    }

    bool Listener::done() const
    {
        return options.seconds > 0.0 && stream.seconds() >= options.seconds;
    }

    int Listener::finish (int code)
    {
        std::string error;

        if (! recording.finish (error))
        {
            note ("Cannot write the recording: %s\n", error.c_str());
            code = exitCannotRecord;
        }

        // A run that never reached the plug-in has nothing to sum up beyond its message.
        if (everConnected || interrupted)
            printSummary();

        return code;
    }

    void Listener::waitBeforeRetry (int why)
    {
        if (! waitingSaid)
        {
            note ("%s for Velmorine Link on 127.0.0.1:%d (Ctrl-C to stop)...\n",
                  why == exitConnectionLost ? "Reconnecting: waiting" : "Waiting", options.port);
            waitingSaid = true;
        }

        for (int waited = 0; waited < kRetryMs && ! interrupted; waited += 50)
            juce::Thread::sleep (50);
    }

    int Listener::session()
    {
        // Not connected until the plug-in answers: no status line of the last stream meanwhile.
        stream.connectedAt = 0.0;
        socket = std::make_unique<juce::StreamingSocket>();

        if (! socket->connect (wire::kLoopbackAddress, options.port, 1000))
        {
            if (! options.reconnect)
                note ("Nothing is listening on 127.0.0.1:%d. Is Velmorine Link loaded in your DAW?\n", options.port);
            return exitNothingListening;
        }

        if (const auto answer = handshake(); answer != exitOk)
            return answer;

        everConnected = true;
        stream.connectedAt = nowMs();
        stream.lastPacketAt = 0.0;
        stream.firstAudioMs = -1.0;
        waitingSaid = false;
        note ("Connected to Velmorine Link on 127.0.0.1:%d\n", options.port);
        return readPackets();
    }

    int Listener::handshake()
    {
        std::random_device device;
        std::uint8_t nonce[16];
        for (auto& b : nonce)
            b = (std::uint8_t) device();

        const auto key = juce::Base64::toBase64 (nonce, sizeof (nonce)).toStdString();
        const auto request = upgradeRequestBytes (key, options.port);

        if (! writeAll (request.data(), request.size()))
        {
            if (! options.reconnect)
                note ("The connection closed before the upgrade request was sent.\n");
            return exitConnectionLost;
        }

        // The plug-in answers at once; it serves one app at a time, and a second one waits unanswered
        // until the first has gone. Say so after a second; give up at the handshake's time limit.
        const auto start = nowMs();
        const auto deadline = start + wire::kHandshakeDeadlineMs;
        std::string head;
        bool busySaid = false;

        while (head.find ("\r\n\r\n") == std::string::npos)
        {
            char c;
            const auto got = readExactly (&c, 1, head.empty() && ! busySaid ? start + kBusyNoteMs : deadline);

            if (got == Wait::interrupted)
                return exitOk;

            if (got == Wait::timedOut && head.empty() && ! busySaid)
            {
                if (! waitingSaid)
                    note ("No answer yet from 127.0.0.1:%d: Velmorine Link serves one app at a time, and another app may be connected to it.\n",
                          options.port);
                busySaid = true;
                continue;
            }

            if (got == Wait::timedOut && head.empty())
            {
                if (! options.reconnect)
                    note ("No answer from 127.0.0.1:%d within %.0f s. Close the other app (or velmorine-listen) connected to "
                          "Velmorine Link, or find the program that holds the port.\n",
                          options.port, wire::kHandshakeDeadlineMs / 1000.0);
                return exitNoAnswer;
            }

            if (got == Wait::closed && head.empty())
            {
                if (! options.reconnect)
                    note ("The connection closed before Velmorine Link answered.\n");
                return exitConnectionLost;
            }

            if (got != Wait::ready)
            {
                note ("The port answered, but not as Velmorine Link would: an incomplete answer: %s\n",
                      juce::String (head).upToFirstOccurrenceOf ("\r\n", false, false).toRawUTF8());
                return exitHandshakeRefused;
            }

            head += c;

            if (head.size() > 16384)
            {
                note ("The port answered, but not as Velmorine Link would: an answer too long to be the plug-in's\n");
                return exitHandshakeRefused;
            }
        }

        const auto reply = readUpgradeReply (head, webSocketAcceptValue (key));

        if (! reply.switching)
        {
            note ("The port answered, but not as Velmorine Link would: \"%s\"\n", reply.statusLine.c_str());
            return exitHandshakeRefused;
        }

        if (! reply.acceptMatches)
        {
            note ("The port answered, but not as Velmorine Link would: \"%s\" with a wrong Sec-WebSocket-Accept value\n",
                  reply.statusLine.c_str());
            return exitHandshakeRefused;
        }

        return exitOk;
    }

    int Listener::readPackets()
    {
        std::vector<std::uint8_t> message;

        while (! interrupted && ! done())
        {
            std::uint8_t opcode = 0;
            const auto got = readFrame (opcode, message);

            if (got == Wait::interrupted)
                break;

            if (got == Wait::broken)
                return exitBrokenPacket;

            if (got != Wait::ready)
            {
                note ("Connection lost after %.1f s of audio.\n", stream.seconds());
                return exitConnectionLost;
            }

            if (opcode == wire::kOpPing)
            {
                sendClientFrame (wire::kOpPong, message.data(), message.size());
                continue;
            }

            if (opcode == wire::kOpClose)
            {
                note ("The plug-in closed the connection after %.1f s of audio.\n", stream.seconds());
                return exitConnectionLost;
            }

            if (opcode != wire::kOpBinary)
            {
                note ("Broken stream: a frame with opcode %d; the plug-in sends binary audio packets only.\n", opcode);
                return exitBrokenPacket;
            }

            PacketHeader header;

            if (const auto* problem = parseAudioPacket (message.data(), message.size(), header))
            {
                note ("Broken packet #%lld (%zu bytes): %s.\n", (long long) stream.packets + 1, message.size(), problem);
                return exitBrokenPacket;
            }

            if (! take (header, message.data() + wire::kPacketHeaderBytes))
                return exitCannotRecord;

            showStatus (false);
        }

        // Leave as the app does: a close frame, then the socket.
        const std::uint8_t normal[] = { 0x03, 0xE8 };
        sendClientFrame (wire::kOpClose, normal, sizeof (normal));
        socket->close();
        showStatus (true);
        return exitOk;
    }

    bool Listener::take (const PacketHeader& header, const std::uint8_t* frames)
    {
        const auto now = nowMs();

        if (stream.firstAudioMs < 0.0)
            stream.firstAudioMs = now - stream.connectedAt;

        // Late: the host plays, yet this packet came more than the pacing's 10 ms after the audio
        // of the one before it had ended. Nothing is lost by it; it shows a stalled sender or reader.
        if (stream.lastPacketAt > 0.0 && stream.playing && now - stream.lastPacketAt > wire::kPacketDueMs + stream.lastPacketDurationMs)
            ++stream.latePackets;

        auto framesToTake = (int) header.frames;

        if (options.seconds > 0.0 && header.sampleRate > 0)
            framesToTake = (int) juce::jmin ((juce::int64) framesToTake,
                                             (juce::int64) std::ceil (options.seconds * header.sampleRate) - stream.frames);

        // The packet's bytes are little-endian floats; copied out, they need no alignment.
        frameCopy.resize ((size_t) framesToTake * 2);
        std::memcpy (frameCopy.data(), frames, frameCopy.size() * sizeof (float));

        for (size_t i = 0; i < frameCopy.size(); i += 2)
        {
            stream.peakLeft = juce::jmax (stream.peakLeft, std::abs (frameCopy[i]));
            stream.peakRight = juce::jmax (stream.peakRight, std::abs (frameCopy[i + 1]));
        }

        std::string error;

        if (! recording.write (header.sampleRate, frameCopy.data(), framesToTake, error))
        {
            note ("Cannot write the recording: %s\n", error.c_str());
            return false;
        }

        if (options.player != nullptr)
            options.player->feed (header.sampleRate, frameCopy.data(), framesToTake);

        const auto newFile = recording.takeNewFileNotice();

        if (! newFile.empty())
            note ("%s\n", newFile.c_str());

        stream.rate = header.sampleRate;
        stream.playing = header.playing;
        stream.frames += framesToTake;
        stream.packets += 1;
        stream.lastPacketAt = now;
        stream.lastPacketDurationMs = header.sampleRate > 0 ? 1000.0 * header.frames / header.sampleRate : 0.0;
        return true;
    }

    // One frame from the server, which never masks. Waits in short steps so that Ctrl-C is seen.
    Listener::Wait Listener::readFrame (std::uint8_t& opcode, std::vector<std::uint8_t>& payload)
    {
        // The plug-in's frames are audio packets and close echoes; anything this long is not one.
        constexpr std::uint64_t kLongestServerFrame = 1u << 20;

        auto last = Wait::ready;
        FrameHeader header;
        const auto read = velmorine::readFrame ([this, &last] (std::uint8_t* into, size_t count) {
            last = readExactly (into, count, kForever);
            return last == Wait::ready;
        },
                                                kLongestServerFrame, header, payload);

        if (read == FrameRead::failed)
            return last;

        if (read == FrameRead::tooLong || header.masked)
        {
            note ("Broken stream: a frame header no server of the plug-in sends.\n");
            return Wait::broken;
        }

        opcode = header.opcode;
        return Wait::ready;
    }

    Listener::Wait Listener::readExactly (void* data, size_t size, double deadline)
    {
        auto* p = static_cast<char*> (data);

        while (size > 0)
        {
            if (interrupted)
                return Wait::interrupted;

            if (nowMs() >= deadline)
                return Wait::timedOut;

            const auto ready = socket->waitUntilReady (true, 50);

            if (ready < 0)
                return Wait::closed;

            if (ready == 0)
            {
                if (stream.connectedAt > 0.0 && socket->isConnected())
                    showStatus (false);
                continue;
            }

            const auto got = socket->read (p, (int) size, false);

            if (got <= 0)
                return Wait::closed;

            p += got;
            size -= (size_t) got;
        }

        return Wait::ready;
    }

    bool Listener::writeAll (const void* data, size_t size)
    {
        return socket->write (data, (int) size) == (int) size;
    }

    // Clients mask every frame they send, with a fresh key each time.
    void Listener::sendClientFrame (std::uint8_t opcode, const std::uint8_t* payload, size_t size)
    {
        std::uint8_t mask[4];
        for (auto& b : mask)
            b = (std::uint8_t) random.nextInt (256);

        std::vector<std::uint8_t> frame (kMaxFrameHeaderBytes + size);
        const auto headerSize = writeFrameHeader (frame.data(), opcode, size, mask);
        std::copy (payload, payload + size, frame.begin() + (std::ptrdiff_t) headerSize);
        applyMask (frame.data() + headerSize, size, mask);
        frame.resize (headerSize + size);

        writeAll (frame.data(), frame.size());
    }

    void Listener::showStatus (bool final)
    {
        const auto now = nowMs();
        const auto interval = isTerminal ? 250.0 : 1000.0;

        if (! final && now - stream.lastStatusAt < interval)
            return;

        const auto elapsed = stream.lastStatusAt > 0.0 ? (now - stream.lastStatusAt) / 1000.0 : 1.0;
        const auto packetRate = (double) (stream.packets - stream.packetsAtLastStatus) / juce::jmax (0.001, elapsed);
        const auto line = juce::String ("connected  ") + juce::String (stream.rate) + " Hz  "
                          + (stream.playing ? "playing" : "stopped") + "  "
                          + juce::String (stream.seconds(), 1) + " s  "
                          + juce::String (juce::roundToInt (packetRate)) + " pkt/s  L "
                          + meter (stream.peakLeft) + " " + decibels (stream.peakLeft) + "  R "
                          + meter (stream.peakRight) + " " + decibels (stream.peakRight) + " dBFS  late " + juce::String (stream.latePackets)
                          + " (>" + juce::String ((int) wire::kPacketDueMs) + " ms)"
                          + (options.player != nullptr ? "  " + options.player->statusText() : juce::String());

        if (options.player != nullptr)
            for (const auto& event : options.player->takeEvents())
                note ("%s\n", event.toRawUTF8());

        if (isTerminal)
            std::fprintf (stdout, "\r%s\033[K%s", line.toRawUTF8(), final ? "\n" : "");
        else
            std::fprintf (stdout, "%s\n", line.toRawUTF8());

        std::fflush (stdout);
        stream.peakLeft = stream.peakRight = 0.0f;
        stream.packetsAtLastStatus = stream.packets;
        stream.lastStatusAt = now;
    }

    void Listener::printSummary()
    {
        std::fprintf (stdout, "received %lld frames (%.2f s) at %u Hz in %lld packets; first audio %s after connect; "
                              "%d late packets (more than %d ms behind the one before)\n",
                      (long long) stream.frames, stream.seconds(), stream.rate, (long long) stream.packets,
                      stream.firstAudioMs >= 0.0 ? (juce::String (juce::roundToInt (stream.firstAudioMs)) + " ms").toRawUTF8() : "never",
                      stream.latePackets, (int) wire::kPacketDueMs);
        std::fflush (stdout);
    }

    void Listener::note (const char* format, ...)
    {
        // On a terminal the status line has no newline of its own: end it before a message.
        if (isTerminal && stream.lastStatusAt > 0.0)
            std::fputs ("\n", stdout);

        va_list args;
        va_start (args, format);
        std::vfprintf (stderr, format, args);
        va_end (args);
        std::fflush (stderr);
    }
}
