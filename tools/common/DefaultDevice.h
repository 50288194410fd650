#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

namespace velmorine
{
    // The output device of a type that the tools open when none is named: a JACK server's own
    // playback ports ("system"), as a DAW's default output, where it has them (JACK lists every
    // client with inputs as a device); else the type's own default. For the tools' JUCE build.
    inline juce::String defaultOutputDevice (const juce::AudioIODeviceType& type, const juce::StringArray& names)
    {
        return names.contains ("system") ? juce::String ("system") : names[juce::jmax (0, type.getDefaultDeviceIndex (false))];
    }
}
