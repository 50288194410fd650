// velmorine-host: a headless DAW stand-in. It loads the Velmorine Link bundle through JUCE's VST3
// hosting and feeds it a WAV file or a test signal in real time on an audio thread of its own,
// with a play head, so that the link can be seen working without a DAW.

#include "FeedThread.h"
#include "HostClock.h"
#include "HostConsole.h"
#include "HostInput.h"
#include "HostOptions.h"
#include "HostedPlugin.h"
#include "common/CommandLine.h"
#include "common/WavFile.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace
{
    std::atomic<bool> interrupted { false };
    void onInterrupt (int) { interrupted = true; }

    // The destination is checked before anything runs: a run must not end in a write error.
    bool openRecord (const velmorine::HostOptions& options, velmorine::FloatWavWriter& writer)
    {
        std::string error;

        if (writer.create (options.recordInput.getFullPathName().toStdString(), options.overwrite, error)
            && writer.begin (juce::roundToInt (options.rate), error))
            return true;

        std::fprintf (stderr, "velmorine-host: %s%s\n", error.c_str(),
                      options.recordInput.existsAsFile() && ! options.overwrite ? " (--overwrite replaces it)" : "");
        return false;
    }

    void sayNoDisplay()
    {
        const auto* display = std::getenv ("DISPLAY");
        std::fprintf (stderr, "velmorine-host: --show-editor needs an X display, and there is none (DISPLAY is %s).\n"
                              "Run it with a display, or in a virtual one: xvfb-run -a velmorine-host --show-editor ...\n",
                      display != nullptr && *display != 0 ? display : "not set");
    }
}

int main (int argc, char** argv)
{
    velmorine::CommandLine args ("velmorine-host", argc, argv);
    velmorine::HostOptions options;

    if (const auto code = velmorine::parseHostOptions (args, options); code >= 0)
        return code;

    velmorine::HostInput input;

    if (! input.open (options))
        return velmorine::exitBadInput;

    velmorine::FloatWavWriter fedWriter;

    if (options.recordInput != juce::File() && ! openRecord (options, fedWriter))
        return velmorine::exitCannotRecord;

    if (options.showEditor && ! velmorine::HostedPlugin::hasDisplay())
    {
        sayNoDisplay();
        return velmorine::exitUsage;
    }

    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);
    velmorine::HostedPlugin::ignoreDisplayErrors();
    juce::ScopedJuceInitialiser_GUI juceRuntime;

    velmorine::HostedPlugin plugin;
    juce::String error;

    if (! plugin.load (options.plugin, options.rate, options.block, options.mono, error))
    {
        std::fprintf (stderr, "velmorine-host: %s\n", error.toRawUTF8());
        return velmorine::exitCannotLoad;
    }

    // Which of the bundles it could have found, before anything plays.
    std::printf ("Loaded %s %s from %s\n", plugin.name().toRawUTF8(), plugin.version().toRawUTF8(), plugin.bundlePath().toRawUTF8());
    std::fflush (stdout);

    if (options.showEditor)
        plugin.showEditor();

    auto clock = options.jackClock ? velmorine::HostClock::jack (options.clockPlan, error)
                                   : velmorine::HostClock::wall (options.clockPlan);
    if (clock == nullptr)
    {
        std::fprintf (stderr, "velmorine-host: --clock jack: %s\n", error.toRawUTF8());
        return velmorine::exitNoJack;
    }

    std::printf ("Playing %s into %s at %.0f Hz, %d-frame blocks, %s, %s, for %.1f s\n",
                 input.name().toRawUTF8(), plugin.name().toRawUTF8(), options.rate, options.block,
                 options.mono ? "mono" : "stereo", options.playing ? "playing" : "stopped", options.seconds);
    std::fflush (stdout);

    velmorine::FeedThread feed (options, input, plugin, *clock, fedWriter, interrupted);
    velmorine::HostConsole console (options.seconds, feed.framesDone(), options.rate);

    feed.start ([] { juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); }); });
    juce::MessageManager::getInstance()->runDispatchLoop();
    feed.join();
    console.finish (feed.endedEarly());

    std::string finishError;
    const bool recorded = ! feed.recordFailed() && fedWriter.finish (finishError);
    plugin.unload();

    if (! recorded)
    {
        std::fprintf (stderr, "velmorine-host: %s\n", (feed.recordFailed() ? feed.recordError() : finishError).c_str());
        return velmorine::exitCannotRecord;
    }

    // The feed ended early because its clock did: a run that did not happen is not a success.
    if (feed.clockStopped())
    {
        std::fprintf (stderr, "velmorine-host: --clock jack: the JACK server stopped running its cycles\n");
        return velmorine::exitNoJack;
    }

    return velmorine::exitOk;
}
