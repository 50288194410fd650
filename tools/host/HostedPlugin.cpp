/*
 * Loads a VST3 plug-in from its bundle, sets its buses to one mono or one stereo input and output,
 * and prepares it with the scripted play head whose atomics getPosition reports. load must succeed
 * before processor() or showEditor are used, since both go through the instance. unload tears
 * things down window first, and the destructor calls it. On Linux, hasDisplay probes for an X
 * display and ignoreDisplayErrors installs a handler that swallows X errors.
 */
#include "HostedPlugin.h"

#include "BundleDescription.h"

#if JUCE_LINUX
 #include <X11/Xlib.h>
#endif

namespace velmorine
{
    namespace
    {
#if JUCE_LINUX
        // A console host has no X error handler of its own, and Xlib's default one ends the process on
        // the first harmless error from a window-manager-less display.
        int reportXError (Display*, XErrorEvent*) { return 0; }
#endif
    }

    // Only the playing flag and the sample position are set; every other field of the info is left
    // unset.
    juce::Optional<juce::AudioPlayHead::PositionInfo> ScriptedPlayHead::getPosition() const
    {
        PositionInfo info;
        info.setIsPlaying (playing.load());
        info.setTimeInSamples (position.load());
        return info;
    }

    HostedPlugin::~HostedPlugin()
    {
        unload();
    }

    bool HostedPlugin::load (const juce::File& bundle, double rate, int block, bool mono, juce::String& error)
    {
        juce::String problem;
        juce::VST3PluginFormat format;

        // When describeBundle fails, instance stays null and problem carries its reason into the
        // message below.
        if (describeBundle (bundle, description, problem))
            instance = format.createInstanceFromDescription (description, rate, block, problem);

        if (instance == nullptr)
        {
            error = "cannot load " + bundle.getFullPathName() + ": " + problem;
            return false;
        }

        const auto set = mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);

        if (! instance->setBusesLayout (layout))
        {
            error = juce::String ("the plug-in refused the ") + (mono ? "mono" : "stereo") + " layout";
            return false;
        }

        // The play head is attached before prepareToPlay, so the plug-in has it from its first
        // block on.
        instance->setPlayHead (&head);
        instance->prepareToPlay (rate, block);
        prepared = true;
        return true;
    }

    void HostedPlugin::showEditor()
    {
        window = std::make_unique<juce::DocumentWindow> (description.name, juce::Colours::black, juce::DocumentWindow::closeButton);
        window->setUsingNativeTitleBar (true);
        window->setContentOwned (instance->createEditorIfNeeded(), true);
        window->setVisible (true);
    }

    void HostedPlugin::unload()
    {
        // The editor window goes before the instance, because the editor belongs to the processor.
        window.reset();

        // A second call finds prepared false and instance empty, so the destructor's call after an
        // explicit unload does nothing more.
        if (prepared)
        {
            instance->releaseResources();
            instance->setPlayHead (nullptr);
            prepared = false;
        }

        instance.reset();
    }

    bool HostedPlugin::hasDisplay()
    {
#if JUCE_LINUX
        auto* display = XOpenDisplay (nullptr);

        // Off Linux this check is skipped and a display is always reported.
        if (display == nullptr)
            return false;

        XCloseDisplay (display);
#endif
        return true;
    }

    void HostedPlugin::ignoreDisplayErrors()
    {
#if JUCE_LINUX
        XSetErrorHandler (reportXError);
#endif
    }
}
