/*
 * Chooses what velmorine-host plays: a WAV file, the ramp, or the tones. open fixes that choice
 * and settles the rate, mono and the seconds in the options. frame reads the kind, wav, rate and
 * mono that open stored, so open must run first. Generated frames are computed from the index
 * alone, so frames can be asked for in any order. File frames come from the interleaved data, with
 * silence past the end.
 */
#include "HostInput.h"

#include "common/StreamRates.h"

#include <cmath>
#include <cstdio>

namespace velmorine
{
    namespace
    {
        constexpr double kDefaultRate = 48000.0;
        constexpr double kDefaultSeconds = 5.0;

        // The built-in signal: a rising arpeggio on the left, the same a fifth lower on the right,
        // each note faded in and out, with a slow level drift so that no stretch of it repeats.
        void toneSample (double rate, juce::int64 frame, float& left, float& right)
        {
            static const double notes[] = { 523.25, 659.25, 783.99, 1046.50 };
            const auto t = (double) frame / rate;
            // Four notes a second, and the cycle repeats every second. For example, t = 0.3 gives
            // 1.2, which picks note 1 (659.25 Hz).
            const auto noteIndex = (int) std::fmod (t * 4.0, 4.0);
            // The position within the current 0.25 s note, from 0 to 1. At t = 0.3 it is 0.05 /
            // 0.25 = 0.2. The sine of pi times this value is 0 at each note boundary, so there are
            // no clicks.
            const auto inNote = std::fmod (t, 0.25) / 0.25;
            const auto envelope = std::sin (juce::MathConstants<double>::pi * inNote);
            // This swings the level between 0.6 and 1.0 with a 7.31 s period, which is not a whole
            // number of the 1 s note cycle.
            const auto drift = 0.8 + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * t / 7.31);
            left = (float) (0.5 * drift * envelope * std::sin (2.0 * juce::MathConstants<double>::pi * notes[noteIndex] * t));
            right = (float) (0.4 * drift * envelope * std::sin (2.0 * juce::MathConstants<double>::pi * notes[noteIndex] * (2.0 / 3.0) * t));
        }

        // Every sample distinct and exact in float32, left different from right.
        void rampSample (juce::int64 frame, float& left, float& right)
        {
            // Each value is an integer from 1 to 8000000 times 2^-23. Such values are exact in
            // float32, because integers up to 2^24 are exact. Halving keeps right exact too. The
            // sequence repeats after 8 million frames.
            left = (float) ((frame % 8000000) + 1) * (1.0f / 8388608.0f);
            right = -0.5f * left;
        }
    }

    bool HostInput::open (HostOptions& options)
    {
        // Set before the file check, so a given --input overrides the signal choice here.
        kind = options.ramp ? Kind::ramp : Kind::tones;

        if (options.input != juce::File())
        {
            kind = Kind::file;
            fileName = options.input.getFileName();
            const auto name = fileName.toStdString();
            std::string error;

            if (! readWav (options.input.getFullPathName().toStdString(), wav, error))
            {
                std::fprintf (stderr, "velmorine-host: %s\n", error.c_str());
                return false;
            }

            // No --rate was given, so the file's own rate is used, but only if it lies in the
            // stream range.
            if (options.rate <= 0.0)
            {
                if (wav.sampleRate < kLowestStreamRate || wav.sampleRate > kHighestStreamRate)
                {
                    std::fprintf (stderr, "velmorine-host: %s is at %.0f Hz, outside %s; give --rate to play it at another rate\n",
                                  name.c_str(), wav.sampleRate, streamRateRange ("..").c_str());
                    return false;
                }

                options.rate = wav.sampleRate;
            }
            else if (std::abs (options.rate - wav.sampleRate) > 0.5)
            {
                // A 44100 Hz file at --rate 48000 gives 48000 / 44100 − 1 = 0.088, printed as "8.8
                // % fast". Differences up to 0.5 Hz pass silently.
                std::printf ("Note: %s is at %.0f Hz; played at %.0f Hz (--rate) it runs %.1f %% %s, and its pitch with it.\n",
                             name.c_str(), wav.sampleRate, options.rate, std::abs (options.rate / wav.sampleRate - 1.0) * 100.0,
                             options.rate > wav.sampleRate ? "fast" : "slow");
            }

            if (options.mono && wav.channels == 2)
                std::printf ("Note: --mono: %s is stereo; its two channels are mixed to one.\n", name.c_str());

            options.mono = options.mono || wav.channels == 1;

            // The length is taken at the playing rate, so 441000 frames at 48000 Hz last 9.1875 s.
            if (options.seconds < 0.0)
                options.seconds = (double) wav.numFrames() / options.rate;
        }

        if (options.rate <= 0.0)
            options.rate = kDefaultRate;

        if (options.seconds < 0.0)
            options.seconds = kDefaultSeconds;

        // The defaults and --seconds are all positive, so only a file with no frames reaches this.
        if (options.seconds <= 0.0)
        {
            std::fprintf (stderr, "velmorine-host: %s holds no audio\n", fileName.toRawUTF8());
            return false;
        }

        rate = options.rate;
        mono = options.mono;
        return true;
    }

    void HostInput::frame (juce::int64 index, float& left, float& right) const
    {
        switch (kind)
        {
            case Kind::file:
            {
                const auto i = (size_t) index;
                const auto channels = (size_t) wav.channels;
                const bool inside = index < wav.numFrames();
                left = inside ? wav.interleaved[i * channels] : 0.0f;
                // The right sample is the file's last channel: the same sample as left for a mono
                // file, channel 1 for a stereo one.
                right = inside ? wav.interleaved[i * channels + channels - 1] : 0.0f;
                break;
            }
            case Kind::ramp: rampSample (index, left, right); break;
            case Kind::tones: toneSample (rate, index, left, right); break;
        }

        // Mono: a stereo file is mixed down; the generated signals give their left channel.
        if (mono)
            left = right = kind == Kind::file && wav.channels == 2 ? 0.5f * (left + right) : left;
    }

    juce::String HostInput::name() const
    {
        switch (kind)
        {
            case Kind::file: return fileName;
            case Kind::ramp: return "the ramp";
            // The tones fall out of the switch to the shared return below.
            case Kind::tones: break;
        }

        return "the test signal";
    }
}
