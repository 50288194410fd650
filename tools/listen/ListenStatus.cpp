/*
 * Keeps velmorine-listen's on-screen report. measureLevels gathers per-channel peaks from incoming
 * audio, update decides when a status line is due, and show builds the line's ranked fields from
 * StreamFigures, those peaks and the player's own fields. After drawing, show resets the peaks and
 * stores the packet count and time as the baseline for the next packet rate. say clears the status
 * line and writes a message to stderr. summary ends the line and prints the totals, the recorded
 * files and the player's underruns and overruns on stdout.
 */
#include "ListenStatus.h"

#include "StreamPlayer.h"
#include "server/WireFormat.h"

#include <cmath>
#include <cstdarg>

namespace velmorine
{
    namespace
    {
        // Only differences between readings are used: the interval between lines and the time over
        // which the packet rate is taken.
        double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

        juce::String decibels (float peak)
        {
            // A peak of zero has no logarithm. Otherwise, with one decimal, a peak of 0.5 gives 20
            // * log10 (0.5) = -6.0.
            if (peak <= 0.0f)
                return "-inf";
            return juce::String (20.0 * std::log10 ((double) peak), 1);
        }

        juce::String meter (float peak)
        {
            // 20 cells for -60..0 dBFS.
            const auto db = peak > 0.0f ? 20.0 * std::log10 ((double) peak) : -100.0;
            // Each cell is 3 dB. For example, a peak of 0.5 is about -6.02 dB, and (53.98 / 3)
            // rounds to 18 cells. Silence's -100 clamps to 0 cells, and a peak above 1.0 clamps to
            // 20.
            const auto cells = juce::jlimit (0, 20, (int) std::round ((db + 60.0) / 3.0));
            // The filler dots keep the meter exactly 20 characters wide at every level.
            return juce::String::repeatedString ("#", cells) + juce::String::repeatedString (".", 20 - cells);
        }

        // "1 late packet", "2 late packets".
        std::string count (long long n, const std::string& what)
        {
            // Only a count of exactly 1 stays singular, so 0 gives "0 late packets".
            return std::to_string (n) + " " + what + (n == 1 ? "" : "s");
        }
    }

    ListenStatus::ListenStatus (StreamPlayer* playerToShow) : player (playerToShow) {}

    void ListenStatus::say (const char* format, ...)
    {
        // The message takes the status line's row; the next status line is drawn below it.
        line.clear();

        va_list args;
        va_start (args, format);
        // Messages go to stderr, apart from the status line and summary on stdout. The flush puts
        // the message out before the next status line is drawn.
        std::vfprintf (stderr, format, args);
        va_end (args);
        std::fflush (stderr);
    }

    void ListenStatus::measureLevels (const float* interleavedStereo, int frames)
    {
        // frames counts stereo pairs, so 2 * frames floats are read: even indices are left, odd
        // are right. Peaks build up over every call until show resets them.
        for (int i = 0; i < 2 * frames; i += 2)
        {
            peakLeft = juce::jmax (peakLeft, std::abs (interleavedStereo[i]));
            peakRight = juce::jmax (peakRight, std::abs (interleavedStereo[i + 1]));
        }
    }

    void ListenStatus::update (const StreamFigures& figures)
    {
        const auto now = nowMs();
        // The interval depends on whether the StatusLine writes to a terminal. For example, off a
        // terminal, a call 600 ms after the last line draws nothing.
        const auto interval = line.isTerminal() ? 250.0 : 1000.0;

        if (now - lastLineAt >= interval)
            show (figures, now);
    }

    void ListenStatus::showLast (const StreamFigures& figures)
    {
        // The interval is skipped here, so the final figures appear even if a line was drawn a
        // moment ago.
        show (figures, nowMs());
    }

    void ListenStatus::show (const StreamFigures& figures, double now)
    {
        // Before any line has been drawn there is no previous time, so one second is assumed and
        // the rate is simply the packets counted so far.
        const auto elapsed = lastLineAt > 0.0 ? (now - lastLineAt) / 1000.0 : 1.0;
        // For example, 25 packets since the last line over 0.25 s gives 100 pkt/s. The 0.001 s
        // floor keeps the division finite when two lines share a timestamp.
        const auto packetRate = (double) (figures.packets() - packetsAtLastLine) / juce::jmax (0.001, elapsed);

        const auto late = std::to_string (figures.latePackets());
        // In the field list below, the number after each text is its rank for the StatusLine.
        // Where a third string is given, it is a shorter text for the same field.
        const auto left = decibels (peakLeft), right = decibels (peakRight);

        // Ranked for a narrow terminal: what the stream is doing and how much has come stay; then
        // the player's fill, the levels with the underruns and overruns, and the late packets;
        // the rest goes first.
        std::vector<StatusField> fields {
            { "connected", 6 },
            { std::to_string (figures.rate()) + " Hz", 4 },
            { figures.playing() ? "playing" : "stopped", 0 },
            { (juce::String (figures.seconds(), 1) + " s").toStdString(), 0 },
            { std::to_string (juce::roundToInt (packetRate)) + " pkt/s", 6 },
            { ("L " + meter (peakLeft) + " " + left + "  R " + meter (peakRight) + " " + right + " dBFS").toStdString(), 2,
              ("L " + left + "  R " + right + " dBFS").toStdString() },
            { "late " + late + " (>" + std::to_string ((int) wire::kPacketDueMs) + " ms)", 3, "late " + late }
        };

        // The player's fields are appended after the stream's own. Its pending events are printed
        // through say, which clears the line, before line.show draws the new one.
        if (player != nullptr)
        {
            for (auto& field : player->statusText())
                fields.push_back (std::move (field));

            for (const auto& event : player->takeEvents())
                say ("%s\n", event.toRawUTF8());
        }

        line.show (fields);
        // Reset so that the next line meters only audio that came after this one.
        peakLeft = peakRight = 0.0f;
        packetsAtLastLine = figures.packets();
        lastLineAt = now;
    }

    void ListenStatus::summary (const StreamFigures& figures, const Recording& recording, bool interrupted)
    {
        // The echoed ^C stands at the start of a line when no status line was drawn there.
        if (line.isTerminal() && ! line.isDrawnInPlace() && interrupted)
            std::fputs ("\n", stdout);

        // The status line is ended before the summary is printed, so the summary lines start on
        // lines of their own.
        line.end();

        // firstAudioMs stays at -1 until a packet arrives after a connect, which prints as
        // "never".
        const auto firstAudio = figures.firstAudioMs() >= 0.0 ? std::to_string (juce::roundToInt (figures.firstAudioMs())) + " ms" : std::string ("never");
        std::printf ("received %s (%.2f s) at %u Hz in %s; first audio %s after connect; %s (more than %d ms behind the one before)\n",
                     count (figures.frames(), "frame").c_str(), figures.seconds(), figures.rate(), count (figures.packets(), "packet").c_str(),
                     firstAudio.c_str(), count (figures.latePackets(), "late packet").c_str(), (int) wire::kPacketDueMs);

        // Durations are frames / rate. A file whose rate is 0 shows 0.00 s instead of dividing by
        // zero.
        for (const auto& file : recording.files())
            std::printf ("recorded %s: %s (%.2f s at %u Hz)\n", file.path.c_str(), count (file.frames, "frame").c_str(),
                         file.rate > 0 ? (double) file.frames / file.rate : 0.0, file.rate);

        if (player != nullptr)
        {
            // Underruns and overruns are taken from the player's own status and shown only when
            // audio was played.
            const auto s = player->status();
            std::printf ("played with %s and %s\n", count (s.underruns, "underrun").c_str(), count (s.overruns, "overrun").c_str());
        }

        std::fflush (stdout);
    }
}
