#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace velmorine
{
    // The play head of the hosted plug-in, as the feed thread scripts it.
    struct ScriptedPlayHead : juce::AudioPlayHead
    {
        std::atomic<bool> playing { true };
        std::atomic<juce::int64> position { 0 };

        juce::Optional<PositionInfo> getPosition() const override;
    };

    // The plug-in as velmorine-host hosts it: loaded from its bundle, mono or stereo in and out,
    // prepared with the scripted play head, and, if asked, with its window open. It is released
    // as a DAW releases a plug-in: window, resources, play head, instance.
    class HostedPlugin
    {
    public:
        ~HostedPlugin();

        // False, with the message to print, when the bundle cannot be loaded or the plug-in
        // refuses the layout.
        bool load (const juce::File& bundle, double rate, int block, bool mono, juce::String& error);

        // Opens the plug-in's window on the display (see hasDisplay).
        void showEditor();

        juce::AudioProcessor& processor() { return *instance; }
        ScriptedPlayHead& playHead() { return head; }
        juce::String name() const { return description.name; }
        juce::String version() const { return description.version; }
        juce::String bundlePath() const { return description.fileOrIdentifier; }

        void unload();

        // Whether an X display can be opened, for the window. Once JUCE runs, a display without a
        // window manager can report harmless errors: they are ignored instead of ending the process.
        static bool hasDisplay();
        static void ignoreDisplayErrors();

    private:
        juce::PluginDescription description;
        std::unique_ptr<juce::AudioPluginInstance> instance;
        std::unique_ptr<juce::DocumentWindow> window;
        ScriptedPlayHead head;
        bool prepared = false;
    };
}
