/*
 * Shows the feed's progress and each change in the plug-in's link state on the console, driven by
 * a 100 ms timer that reads the shared frame counter. Elapsed time is always derived as frames
 * done divided by the sample rate, so the console depends only on that counter and on
 * readLinkState. The constructor starts the timer and the destructor stops it. finish is meant to
 * be called once, after the feed has ended: it stops the timer, runs one final tick, and prints
 * the closing line.
 */
#include "HostConsole.h"

#include "server/WireFormat.h"

#include <cmath>

namespace velmorine
{
    namespace
    {
        constexpr int kTickMs = 100;
        constexpr int kBarCells = 30;
        constexpr int kShortBarCells = 10;

        // A plug-in that has not listened yet is the normal start; it is said only after a second.
        constexpr int kTicksBeforeNotListening = 10;
    }

    HostConsole::HostConsole (double totalSeconds, const std::atomic<juce::int64>& framesDone, double rate)
        : total (totalSeconds), done (framesDone), sampleRate (rate)
    {
        // The counter is held by reference, so the object that owns it must outlive this console.
        startTimer (kTickMs);
    }

    HostConsole::~HostConsole()
    {
        stopTimer();
    }

    void HostConsole::finish (bool early)
    {
        stopTimer();
        // One last tick after the timer has stopped, so that a link change or the final position
        // reached since the previous tick is still shown before the summary.
        timerCallback();
        // The progress line is cleared so that the summary is printed in its place.
        progress.clear();

        if (early)
            std::printf ("stopped after %.1f s of %.1f s\n", elapsed(), total);
        else
            std::printf ("played %.1f / %.1f s\n", elapsed(), total);

        std::fflush (stdout);
    }

    void HostConsole::timerCallback()
    {
        showLinkState();
        showProgress();
    }

    void HostConsole::showLinkState()
    {
        const auto state = readLinkState (wire::kDefaultPort);

        // An unknown reading keeps whatever was shown before, and a state that is already shown
        // prints nothing.
        if (state == shownState || state == LinkState::unknown)
            return;

        // The counter grows only while nothing has been shown yet, so at 100 ms a tick an early
        // "not listening" is printed on the 11th such tick, about 1.1 s in. Any other state is
        // printed at once.
        if (state == LinkState::notListening && shownState == LinkState::unknown && ++ticksNotListening <= kTicksBeforeNotListening)
            return;

        progress.clear();
        std::printf ("%s\n", describeLinkState (state, wire::kDefaultPort).c_str());
        std::fflush (stdout);
        shownState = state;
    }

    // On a terminal a bar, redrawn in place; elsewhere a line a second.
    void HostConsole::showProgress()
    {
        const auto now = elapsed();

        if (progress.isTerminal())
        {
            // In a narrow terminal the bar gets shorter, then goes; the seconds stay.
            const auto bar = [&] (int width) {
                // With 2.5 s of 5 s and width 30, 0.5 × 30 gives 15 '#' and 15 '.'. jlimit holds
                // the fraction in 0..1, so the two counts never go negative.
                const auto cells = (int) std::round (juce::jlimit (0.0, 1.0, now / total) * width);
                return "[" + std::string ((size_t) cells, '#') + std::string ((size_t) (width - cells), '.') + "]";
            };

            progress.show ({ { bar (kBarCells), 1, bar (kShortBarCells) },
                             { juce::String::formatted ("%.1f / %.1f s", now, total).toStdString(), 0 } });
        }
        else if (now - lastShown >= 1.0 || lastShown < 0.0)
        {
            progress.show ({ { juce::String::formatted ("played %.1f / %.1f s", now, total).toStdString() } });
            lastShown = now;
        }
    }
}
