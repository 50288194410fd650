#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace velmorine
{
    // When the host's audio thread may process its next block. By default the wall clock; with
    // --clock jack the JACK server's own frame clock, as a DAW running on JACK is paced, so that
    // the host and a JACK client listening to the stream share one clock even when the server
    // loses time. Either can run off by a deviation in ppm that changes at given times (a
    // sound card's clock, faster or slower than the listener's), and can halt for a while (a DAW
    // that stops processing).
    class HostClock
    {
    public:
        struct Plan
        {
            struct Step
            {
                double fromSecond, ppm;
            };
            struct Halt
            {
                double atSecond, forSeconds;
            };
            std::vector<Step> deviation;   // in order; before the first step, 0 ppm
            std::vector<Halt> halts;       // in order, in stream seconds
        };

        virtual ~HostClock() = default;

        // Waits until the stream time (seconds of audio processed so far) is due. False when
        // stop was raised or the clock stopped running.
        bool waitUntil (double streamSeconds, const std::atomic<bool>& stop);

        // The wall clock, or the JACK server's (false, with the reason, when none is running).
        static std::unique_ptr<HostClock> wall (Plan);
        static std::unique_ptr<HostClock> jack (Plan, juce::String& error);

        // The wall clock read from another source of seconds, as its tests simulate the time.
        static std::unique_ptr<HostClock> wall (Plan, std::function<double()> wallSeconds);

        // "--clock-ppm 300,30:-300" and "--halt-at 5:1.5,12:0.5"; false when malformed.
        static bool parseDeviation (const std::string&, Plan&);
        static bool parseHalts (const std::string&, Plan&);

    protected:
        explicit HostClock (Plan p) : plan (std::move (p)) {}

        // Seconds of this clock so far, with the deviation applied.
        virtual double now() const = 0;

        // The JACK server's time in microseconds, or -1 on the wall clock.
        virtual long long jackMicroseconds() const { return -1; }
        virtual bool waitForTick (const std::atomic<bool>& stop) = 0;

        double deviationAt (double seconds) const;

        Plan plan;

    private:
        size_t nextHalt = 0;
        double halted = 0.0;
    };
}
