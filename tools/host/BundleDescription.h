#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace velmorine
{
    // Describes the first audio effect of a VST3 bundle from its factory's class list, for
    // juce::VST3PluginFormat::createInstanceFromDescription. JUCE's own scan makes a throw-away
    // instance of every class to count its channels; a throw-away Velmorine Link would open the
    // link's port for a moment before the instance the host keeps, and an app that connects then
    // would lose its connection at once. Reading the class list makes no instance.
    bool describeBundle (const juce::File& bundle, juce::PluginDescription& out, juce::String& error);
}
