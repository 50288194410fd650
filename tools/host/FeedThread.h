#pragma once

#include "HostClock.h"
#include "HostInput.h"
#include "HostOptions.h"
#include "HostedPlugin.h"
#include "common/WavFile.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace velmorine
{
    // The host's audio thread, as a DAW's: the input in blocks, each processed at its due time by
    // the clock, the play head scripted (its position, --stopped and --pause-at), and what was fed
    // written to --record-input. The main thread stays JUCE's message thread meanwhile, for the
    // plug-in's window and the console.
    class FeedThread
    {
    public:
        // record: open for --record-input, else closed; stop: Ctrl-C or SIGTERM.
        FeedThread (const HostOptions& options, const HostInput& input, HostedPlugin& plugin, HostClock& clock,
                    FloatWavWriter& record, const std::atomic<bool>& stop);
        ~FeedThread();

        // whenDone runs on the feed thread once the last block is processed, or the feed ends early.
        void start (std::function<void()> whenDone);
        void join();

        const std::atomic<juce::int64>& framesDone() const { return done; }
        bool endedEarly() const { return done.load() < totalFrames; }

        // Why it ended early, if not by stop: the clock stopped running, or --record-input failed.
        bool clockStopped() const { return clockHalted; }
        bool recordFailed() const { return recordBroken; }
        const std::string& recordError() const { return recordProblem; }

    private:
        void run();
        void fillBlock (juce::AudioBuffer<float>& buffer, std::vector<float>& fed, juce::int64 first, int frames) const;

        const HostOptions& options;
        const HostInput& input;
        HostedPlugin& plugin;
        HostClock& clock;
        FloatWavWriter& record;
        const std::atomic<bool>& stop;
        const juce::int64 totalFrames;
        std::function<void()> onDone;
        std::atomic<juce::int64> done { 0 };
        std::atomic<bool> clockHalted { false }, recordBroken { false };
        std::string recordProblem;
        std::thread thread;
    };
}
