#pragma once

#include "HostOptions.h"
#include "common/WavFile.h"

#include <juce_core/juce_core.h>

namespace velmorine
{
    // What velmorine-host feeds the plug-in: a WAV file, the ramp or the built-in tones, each
    // frame as left and right.
    class HostInput
    {
    public:
        // Reads --input, when given, and settles what follows from it in options: the rate (the
        // file's own unless --rate says otherwise, which it tells), mono (a mono file, or a stereo
        // file mixed down, which it tells) and the seconds (the file's length). The rate and the
        // seconds not given have their defaults then. False, after saying why, when the input
        // cannot be played.
        bool open (HostOptions& options);

        void frame (juce::int64 index, float& left, float& right) const;

        // For the line that opens the run: the file's name, "the ramp" or "the test signal".
        juce::String name() const;

    private:
        enum class Kind
        {
            tones,
            ramp,
            file
        };

        Kind kind = Kind::tones;
        WavData wav;
        juce::String fileName;
        double rate = 48000.0;
        bool mono = false;
    };
}
