#pragma once

#include "LinkWatch.h"
#include "common/StatusLine.h"

#include <juce_events/juce_events.h>

#include <atomic>

namespace velmorine
{
    // velmorine-host's console: the progress and each change of the plug-in's link, printed from
    // the message thread so that the feed thread never waits on output.
    class HostConsole : private juce::Timer
    {
    public:
        HostConsole (double totalSeconds, const std::atomic<juce::int64>& framesDone, double rate);
        ~HostConsole() override;

        // The last word on the progress: played in full, or stopped early.
        void finish (bool early);

    private:
        void timerCallback() override;
        void showLinkState();
        void showProgress();
        double elapsed() const { return (double) done.load() / sampleRate; }

        const double total;
        const std::atomic<juce::int64>& done;
        const double sampleRate;
        StatusLine progress { stdout, " " };
        LinkState shownState = LinkState::unknown;
        int ticksNotListening = 0;
        double lastShown = -1.0;
    };
}
