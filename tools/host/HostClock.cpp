#include "HostClock.h"

#include "common/CommandLine.h"

#include <chrono>
#include <cstdint>
#include <dlfcn.h>
#include <thread>
#include <type_traits>

namespace velmorine
{
    bool HostClock::waitUntil (double streamSeconds, const std::atomic<bool>& stop)
    {
        // A halt adds its time to everything after it: processing stops, then resumes where it was.
        while (nextHalt < plan.halts.size() && plan.halts[nextHalt].atSecond <= streamSeconds)
            halted += plan.halts[nextHalt++].forSeconds;

        // A nanosecond of slack: the clock adds up block durations, and rounding must not hold a
        // block back to the next cycle.
        while (now() < streamSeconds + halted - 1.0e-9)
            if (stop || ! waitForTick (stop))
                return false;

        // Where the stream starts on the server's time line, for measuring its delay to a JACK port.
        if (streamSeconds == 0.0 && jackMicroseconds() >= 0)
        {
            std::printf ("The first block is processed at JACK time %lld us\n", jackMicroseconds());
            std::fflush (stdout);
        }

        return true;
    }

    double HostClock::deviationAt (double seconds) const
    {
        double ppm = 0.0;
        for (const auto& step : plan.deviation)
            if (step.fromSecond <= seconds)
                ppm = step.ppm;
        return ppm * 1e-6;
    }

    namespace
    {
        // "S:V" with both parts whole decimal numbers, as every number of the tools' command lines.
        bool parsePair (const juce::String& item, double& first, double& second)
        {
            return item.containsChar (':')
                   && parseNumber (item.upToFirstOccurrenceOf (":", false, false).trim().toStdString(), first)
                   && parseNumber (item.fromFirstOccurrenceOf (":", false, false).trim().toStdString(), second);
        }
    }

    bool HostClock::parseDeviation (const std::string& text, Plan& plan)
    {
        plan.deviation.clear();
        // "P" or "P,S:P,S:P...": P ppm from the start, then from second S on, S rising.
        juce::StringArray items;
        items.addTokens (juce::String (text), ",", {});

        for (int i = 0; i < items.size(); ++i)
        {
            double from = 0.0, ppm = 0.0;
            const auto item = items[i].trim();

            if (! (i == 0 ? parseNumber (item.toStdString(), ppm) : parsePair (item, from, ppm))
                || std::abs (ppm) > 100000.0
                || (i > 0 && from <= plan.deviation.back().fromSecond))
                return false;

            plan.deviation.push_back ({ from, ppm });
        }

        return ! plan.deviation.empty();
    }

    bool HostClock::parseHalts (const std::string& text, Plan& plan)
    {
        plan.halts.clear();
        juce::StringArray items;
        items.addTokens (juce::String (text), ",", {});

        for (const auto& item : items)
        {
            double at = 0.0, length = 0.0;

            if (! parsePair (item, at, length) || at < 0.0 || length < 0.0)
                return false;

            plan.halts.push_back ({ at, length });
        }

        std::sort (plan.halts.begin(), plan.halts.end(), [] (auto& a, auto& b) { return a.atSecond < b.atSecond; });
        return ! plan.halts.empty();
    }

    namespace
    {
        // How many polls (of 0.5 ms) the JACK clock waits for a cycle before it takes the server as
        // stopped: 3 s, where a running server cycles every few milliseconds and a loaded machine
        // holds a thread for tens of them.
        constexpr int kPollsBeforeServerStopped = 6000;

        // Wall clock: steady time since the first look, scaled piece by piece by the deviation.
        class WallClock : public HostClock
        {
        public:
            WallClock (Plan p, std::function<double()> seconds) : HostClock (std::move (p)), wallSeconds (std::move (seconds)) {}

        protected:
            double now() const override { return scaled (wallSeconds()); }

            bool waitForTick (const std::atomic<bool>&) override
            {
                std::this_thread::sleep_for (std::chrono::microseconds (500));
                return true;
            }

        private:
            double scaled (double t) const
            {
                // Integral of (1 + deviation) over the wall time so far.
                double result = 0.0, from = 0.0;
                for (size_t i = 0; i <= plan.deviation.size(); ++i)
                {
                    const auto to = i < plan.deviation.size() ? juce::jmin (t, plan.deviation[i].fromSecond) : t;
                    if (to > from)
                        result += (to - from) * (1.0 + deviationAt (from));
                    from = juce::jmax (from, to);
                }
                return result;
            }

            const std::function<double()> wallSeconds;
        };

        // The few calls of libjack the clock makes, found at run time as JUCE finds libjack, so
        // that the host runs on a system without it.
        struct JackLibrary
        {
            struct Client;
            using ProcessCallback = int (*) (std::uint32_t frames, void* arg);

            // JackNoStartServer: a clock asked for is one already running, never one started here.
            static constexpr int kNoStartServer = 0x01;

            Client* (*clientOpen) (const char*, int, int*, ...) = nullptr;
            int (*clientClose) (Client*) = nullptr;
            int (*setProcessCallback) (Client*, ProcessCallback, void*) = nullptr;
            int (*activate) (Client*) = nullptr;
            int (*deactivate) (Client*) = nullptr;
            std::uint32_t (*getSampleRate) (Client*) = nullptr;

            bool load()
            {
                auto* handle = dlopen ("libjack.so.0", RTLD_LAZY);

                if (handle == nullptr)
                    return false;

                const auto find = [handle] (auto& function, const char* name) { function = reinterpret_cast<std::remove_reference_t<decltype (function)>> (dlsym (handle, name)); };

                find (clientOpen, "jack_client_open");
                find (clientClose, "jack_client_close");
                find (setProcessCallback, "jack_set_process_callback");
                find (activate, "jack_activate");
                find (deactivate, "jack_deactivate");
                find (getSampleRate, "jack_get_sample_rate");
                return clientOpen != nullptr && clientClose != nullptr && setProcessCallback != nullptr
                       && activate != nullptr && deactivate != nullptr && getSampleRate != nullptr;
            }
        };

        // The JACK server's frame clock: a JACK client whose process callback counts the frames of
        // every cycle and wakes the host's audio thread. It has no ports and connects nothing: a
        // stand-in DAW must not wire itself into the user's JACK graph. (JUCE's JACK device always
        // registers a port for each of the server's and calls back only while one is connected.)
        class JackClock : public HostClock
        {
        public:
            explicit JackClock (Plan p) : HostClock (std::move (p)) {}

            ~JackClock() override
            {
                if (client != nullptr)
                {
                    jack.deactivate (client);
                    jack.clientClose (client);
                }
            }

            bool open (juce::String& error)
            {
                if (! jack.load())
                {
                    error = "no JACK library (libjack.so.0) on this system";
                    return false;
                }

                const auto name = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();

                // A busy server (still removing a client that has just left, say) can turn a new
                // client away for a moment: a few tries within a second before saying it is not there.
                for (int attempt = 0; attempt < 5 && client == nullptr; ++attempt)
                {
                    if (attempt > 0)
                        juce::Thread::sleep (200);

                    int status = 0;
                    client = jack.clientOpen (name.toRawUTF8(), JackLibrary::kNoStartServer, &status);
                }

                if (client == nullptr)
                {
                    error = "no JACK server is running";
                    return false;
                }

                rate = (double) jack.getSampleRate (client);

                if (jack.setProcessCallback (client, processCallback, this) != 0 || jack.activate (client) != 0)
                {
                    error = "the JACK server did not take the client";
                    return false;
                }

                return true;
            }

        protected:
            double now() const override { return seconds.load(); }

            long long jackMicroseconds() const override
            {
                // The library is loaded; its clock needs no client of ours.
                static const auto getTime = [] {
                    auto* handle = dlopen ("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
                    return handle != nullptr ? reinterpret_cast<unsigned long long (*)()> (dlsym (handle, "jack_get_time")) : nullptr;
                }();
                return getTime != nullptr ? (long long) getTime() : -1;
            }

            bool waitForTick (const std::atomic<bool>& stop) override
            {
                // Polled, as the wall clock is: the server's callback then only counts, with no
                // system call and no wake-up to lose. Bounded: a server that stops cycling must not
                // hang the host for ever.
                const auto before = ticks.load();
                for (int i = 0; i < kPollsBeforeServerStopped && ticks.load() == before && ! stop; ++i)
                    std::this_thread::sleep_for (std::chrono::microseconds (500));
                return ticks.load() != before || stop;
            }

        private:
            static int processCallback (std::uint32_t numSamples, void* self)
            {
                static_cast<JackClock*> (self)->cycle ((int) numSamples);
                return 0;
            }

            void cycle (int numSamples)
            {
                const auto before = seconds.load();
                seconds.store (before + numSamples / rate * (1.0 + deviationAt (before)));
                ++ticks;
            }

            JackLibrary jack;
            JackLibrary::Client* client = nullptr;
            double rate = 48000.0;
            std::atomic<double> seconds { 0.0 };
            std::atomic<long long> ticks { 0 };
        };
    }

    std::unique_ptr<HostClock> HostClock::wall (Plan plan)
    {
        return wall (std::move (plan), [start = std::chrono::steady_clock::now()] {
            return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        });
    }

    std::unique_ptr<HostClock> HostClock::wall (Plan plan, std::function<double()> wallSeconds)
    {
        return std::make_unique<WallClock> (std::move (plan), std::move (wallSeconds));
    }

    std::unique_ptr<HostClock> HostClock::jack (Plan plan, juce::String& error)
    {
        auto clock = std::make_unique<JackClock> (std::move (plan));
        if (! clock->open (error))
            return nullptr;
        return clock;
    }
}
