#include "ListenStatus.h"

#include "StreamPlayer.h"
#include "server/WireFormat.h"

#include <cmath>
#include <cstdarg>

namespace velmorine
{
    namespace
    {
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

    ListenStatus::ListenStatus (StreamPlayer* playerToShow) : player (playerToShow) {}

    void ListenStatus::say (const char* format, ...)
    {
        line.end();

        va_list args;
        va_start (args, format);
        std::vfprintf (stderr, format, args);
        va_end (args);
        std::fflush (stderr);
    }

    void ListenStatus::measureLevels (const float* interleavedStereo, int frames)
    {
        for (int i = 0; i < 2 * frames; i += 2)
        {
            peakLeft = juce::jmax (peakLeft, std::abs (interleavedStereo[i]));
            peakRight = juce::jmax (peakRight, std::abs (interleavedStereo[i + 1]));
        }
    }

    void ListenStatus::update (const StreamFigures& figures)
    {
        const auto now = nowMs();
        const auto interval = line.isTerminal() ? 250.0 : 1000.0;

        if (now - lastLineAt >= interval)
            show (figures, now);
    }

    void ListenStatus::showLast (const StreamFigures& figures)
    {
        show (figures, nowMs());
        line.end();
    }

    void ListenStatus::show (const StreamFigures& figures, double now)
    {
        const auto elapsed = lastLineAt > 0.0 ? (now - lastLineAt) / 1000.0 : 1.0;
        const auto packetRate = (double) (figures.packets() - packetsAtLastLine) / juce::jmax (0.001, elapsed);

        std::vector<std::string> fields {
            "connected",
            std::to_string (figures.rate()) + " Hz",
            figures.playing() ? "playing" : "stopped",
            (juce::String (figures.seconds(), 1) + " s").toStdString(),
            std::to_string (juce::roundToInt (packetRate)) + " pkt/s",
            ("L " + meter (peakLeft) + " " + decibels (peakLeft)).toStdString(),
            ("R " + meter (peakRight) + " " + decibels (peakRight) + " dBFS").toStdString(),
            "late " + std::to_string (figures.latePackets()) + " (>" + std::to_string ((int) wire::kPacketDueMs) + " ms)"
        };

        if (player != nullptr)
        {
            fields.push_back (player->statusText().toStdString());

            for (const auto& event : player->takeEvents())
                say ("%s\n", event.toRawUTF8());
        }

        line.show (fields);
        peakLeft = peakRight = 0.0f;
        packetsAtLastLine = figures.packets();
        lastLineAt = now;
    }

    void ListenStatus::summary (const StreamFigures& figures)
    {
        std::fprintf (stdout, "received %lld frames (%.2f s) at %u Hz in %lld packets; first audio %s after connect; "
                              "%d late packets (more than %d ms behind the one before)\n",
                      figures.frames(), figures.seconds(), figures.rate(), figures.packets(),
                      figures.firstAudioMs() >= 0.0 ? (juce::String (juce::roundToInt (figures.firstAudioMs())) + " ms").toRawUTF8() : "never",
                      figures.latePackets(), (int) wire::kPacketDueMs);
        std::fflush (stdout);
    }
}
