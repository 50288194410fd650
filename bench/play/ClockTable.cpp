// The listener's player on simulated clocks, across the set-ups users have: the DAW's block, the
// device's period, the stream's rate and how far the DAW's sound card runs from the listener's.
// The real PlaybackEngine (jitter buffer, drift loop, zita-resampler, fades) plays a ramp in which
// every sample says which stream frame it is, so what is heard is judged from what comes out: for
// each set-up, the stream frames that leave the device each second against the DAW's true rate.
// Nothing is judged here; scripts/bench prints the table, and it says where the player stands.
//
//   velmorine_bench_clock_table [--seconds S] [--quick] [--seed N]

#include "PlaybackEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

using velmorine::PlaybackEngine;

namespace
{
    struct SetUp
    {
        int dawBlock, devicePeriod;
        double streamRate, ppm;
    };

    std::string secondsOrNever (int second) { return second < 0 ? "never" : std::to_string (second) + " s"; }

    std::string nameOf (const SetUp& s)
    {
        char text[96];
        std::snprintf (text, sizeof (text), "DAW %4d into %4d at %5.0f Hz, %+4.0f ppm", s.dawBlock, s.devicePeriod, s.streamRate, s.ppm);
        return text;
    }

    constexpr double deviceRate = 48000.0, targetMs = 20.0;
    // What a lock holds each second within, and from when the table judges it.
    constexpr double lockedWithinPpm = 20.0, fillWithinMs = 2.0;
    constexpr int judgedFromSecond = 10;
    // One step of velmorine-host's --signal ramp: each sample says which stream frame it is.
    constexpr double rampStep = 1.0 / 8388608.0;

    float rampValue (long long frame) { return (float) ((double) ((frame % 8000000) + 1) * rampStep); }

    struct Heard
    {
        std::vector<double> streamFrame, fillErrorMs;
        int underruns = 0, overruns = 0;
    };

    // Both clocks on one simulated time line, the device's the reference. The DAW's sound card
    // makes a block every dawBlock frames of its own clock; the plug-in's server looks every 2 ms
    // and sends what waits in packets of at most 1024 frames once 128 wait (or 10 ms have passed).
    // Packets are late now and then (a held network thread); in busy spells of the machine (2 s in
    // every 6) device callbacks come late too.
    Heard simulate (const SetUp& s, double seconds, unsigned seed)
    {
        PlaybackEngine engine (deviceRate, 4096, targetMs);
        std::mt19937 random (seed);
        std::uniform_real_distribution<double> uniform (0.0, 1.0);
        constexpr double lateChance = 0.03, lateDeviceChance = 0.03, pollSeconds = 0.002;
        const auto dawRate = s.streamRate * (1.0 + s.ppm * 1e-6);   // stream frames per device second
        const auto period = s.devicePeriod / deviceRate;

        // The DAW starts at a random phase of the device's period and of the server's polls.
        const auto dawStart = uniform (random) * period;
        double poll = dawStart + uniform (random) * pollSeconds, lastSent = -1.0, lastArrival = 0.0;
        long long sent = 0;

        struct Packet
        {
            double arrival;
            long long first;
            int frames;
        };
        std::deque<Packet> inFlight;
        std::vector<float> packet (2 * 1024);

        const auto producedBy = [&] (double t) {
            const auto blocks = std::floor ((t - dawStart) * dawRate / s.dawBlock);
            return std::max (0LL, (long long) blocks * s.dawBlock);
        };

        const auto blocks = (int) std::lround (seconds / period);
        std::vector<float> left ((size_t) s.devicePeriod), right ((size_t) s.devicePeriod), played;
        played.reserve ((size_t) blocks * (size_t) s.devicePeriod);
        Heard heard;
        double lastCallback = 0.0;

        for (int k = 0; k < blocks; ++k)
        {
            const auto busy = std::fmod (k * period, 6.0) < 2.0;
            auto callback = k * period + 0.0002 * uniform (random);
            if (busy && uniform (random) < 3.0 * lateDeviceChance)
                callback += period * uniform (random);
            callback = std::max (callback, lastCallback);
            lastCallback = callback;

            // The server's turns up to this callback.
            while (poll <= callback)
            {
                const auto waiting = producedBy (poll) - sent;
                if (waiting >= 128 || (waiting > 0 && poll - lastSent > 0.010))
                {
                    for (auto remaining = waiting; remaining > 0;)
                    {
                        const auto n = (int) std::min<long long> (remaining, 1024);
                        auto arrival = poll + 0.00005;
                        if (uniform (random) < lateChance)
                            arrival += 0.006 * uniform (random);
                        // One connection: nothing overtakes what was sent before it.
                        arrival = std::max (arrival, lastArrival);
                        lastArrival = arrival;
                        inFlight.push_back ({ arrival, sent, n });
                        sent += n;
                        remaining -= n;
                    }
                    lastSent = poll;
                }
                poll += pollSeconds + 0.0001 * uniform (random);
            }

            while (! inFlight.empty() && inFlight.front().arrival <= callback)
            {
                const auto& p = inFlight.front();
                for (int i = 0; i < p.frames; ++i)
                {
                    packet[(size_t) (2 * i)] = rampValue (p.first + i);
                    packet[(size_t) (2 * i + 1)] = -0.5f * rampValue (p.first + i);
                }
                engine.feed ((std::uint32_t) s.streamRate, packet.data(), p.frames);
                inFlight.pop_front();
            }

            engine.render (left.data(), right.data(), s.devicePeriod);
            played.insert (played.end(), left.begin(), left.end());

            if ((long long) (k + 1) * s.devicePeriod / (long long) deviceRate > (long long) k * s.devicePeriod / (long long) deviceRate)
            {
                const auto status = engine.status();
                heard.fillErrorMs.push_back (status.fillMs - status.targetMs);
            }
        }

        // The ramp's line through each second's first 10 ms, at its start: the stream frame that
        // was playing as the second began (zita-resampler keeps a ramp a ramp, to about 3e-8).
        constexpr int span = 480;
        for (size_t first = 0; first + span <= played.size(); first += (size_t) deviceRate)
        {
            double sumX = 0.0, sumY = 0.0, sumXX = 0.0, sumXY = 0.0;
            bool sounding = true;
            for (int i = 0; i < span; ++i)
            {
                const auto y = (double) played[first + (size_t) i];
                sounding = sounding && y > 0.0;
                sumX += i;
                sumY += y;
                sumXX += (double) i * i;
                sumXY += i * y;
            }
            const auto slope = (span * sumXY - sumX * sumY) / (span * sumXX - sumX * sumX);
            const auto at = (sumY - slope * sumX) / span;
            heard.streamFrame.push_back (sounding ? at / rampStep - 1.0 : -1.0);
        }

        const auto status = engine.status();
        heard.underruns = status.underruns;
        heard.overruns = status.overruns;
        return heard;
    }

    struct Verdict
    {
        int lockedFrom = -1;                        // the first second from which every later one is within 20 ppm; -1: none
        double worstPpm = 0.0, worstFillMs = 0.0;   // from judgedFromSecond on
        int underruns = 0, overruns = 0;
        bool holds = false;
    };

    Verdict judge (const SetUp& s, const Heard& heard)
    {
        const auto truth = s.streamRate * (1.0 + s.ppm * 1e-6);
        const auto seconds = (int) heard.streamFrame.size() - 1;
        // A second that begins or ends in silence counts as one far off.
        const auto heardPpm = [&] (int second) {
            const auto a = heard.streamFrame[(size_t) second], b = heard.streamFrame[(size_t) second + 1];
            return a < 0.0 || b < 0.0 ? 1e6 : ((b - a) / truth - 1.0) * 1e6;
        };

        Verdict v;
        for (int second = seconds - 1; second >= 0 && std::abs (heardPpm (second)) < lockedWithinPpm; --second)
            v.lockedFrom = second;

        for (int second = judgedFromSecond; second < seconds; ++second)
        {
            v.worstPpm = std::max (v.worstPpm, std::abs (heardPpm (second)));
            v.worstFillMs = std::max (v.worstFillMs, std::abs (heard.fillErrorMs[(size_t) second]));
        }

        v.underruns = heard.underruns;
        v.overruns = heard.overruns;
        v.holds = v.worstPpm < lockedWithinPpm && v.worstFillMs < fillWithinMs && v.underruns == 0 && v.overruns == 0;
        return v;
    }

    std::vector<SetUp> setUps (bool quick)
    {
        std::vector<SetUp> all;
        if (quick)
        {
            // The common equal-cadence set-up and a large DAW block.
            all.push_back ({ 256, 256, 48000.0, 300.0 });
            all.push_back ({ 1024, 256, 48000.0, 0.0 });
            return all;
        }

        for (const auto rate : { 48000.0, 44100.0 })
            for (const auto period : { 64, 128, 256, 1024 })
                for (const auto block : { 16, 64, 128, 256, 512, 1024, 2048 })
                    for (const auto ppm : { 300.0, -300.0, 50.0, 0.0 })
                        all.push_back ({ block, period, rate, ppm });
        return all;
    }
}

int main (int argc, char** argv)
{
    double seconds = 40.0;
    bool quick = false;
    unsigned seed = 7;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = std::atof (argv[++i]);
        else if (std::strcmp (argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp (argv[i], "--seed") == 0 && i + 1 < argc)
            seed = (unsigned) std::atoi (argv[++i]);
        else
        {
            std::fprintf (stderr, "usage: velmorine_bench_clock_table [--seconds S] [--quick] [--seed N]\n");
            return 2;
        }
    }

    if (seconds < judgedFromSecond + 2)
    {
        std::fprintf (stderr, "--seconds must be at least %d\n", judgedFromSecond + 2);
        return 2;
    }

    std::printf ("The player on simulated clocks, %.0f s per set-up, a %.0f ms target; heard: the stream frames leaving the "
                 "device each second, from the ramp; holds: every second from %d s within %.0f ppm, the fill within %.0f ms, "
                 "no underrun or overrun\n",
                 seconds, targetMs, judgedFromSecond, lockedWithinPpm, fillWithinMs);

    struct Row
    {
        int setUps = 0, holding = 0, underruns = 0;
        std::vector<int> lockTimes;
    };
    std::map<int, Row> byBlock;

    for (const auto& s : setUps (quick))
    {
        const auto v = judge (s, simulate (s, seconds, seed));
        std::printf ("%s: locked from %s; from %d s each second within %8.1f ppm, fill within %5.2f ms; %d underruns, %d overruns%s\n",
                     nameOf (s).c_str(), secondsOrNever (v.lockedFrom).c_str(), judgedFromSecond, v.worstPpm, v.worstFillMs, v.underruns, v.overruns,
                     v.holds ? "" : "  (does not hold)");
        std::fflush (stdout);

        auto& row = byBlock[s.dawBlock];
        ++row.setUps;
        row.holding += v.holds ? 1 : 0;
        row.underruns += v.underruns;
        // Never locked sorts after every lock time.
        row.lockTimes.push_back (v.lockedFrom < 0 ? 1 << 30 : v.lockedFrom);
    }

    std::printf ("\n| DAW block | set-ups | hold | median lock | underruns |\n|---:|---:|---:|---:|---:|\n");
    for (auto& [block, row] : byBlock)
    {
        std::sort (row.lockTimes.begin(), row.lockTimes.end());
        const auto median = row.lockTimes[row.lockTimes.size() / 2];
        std::printf ("| %d | %d | %d | %s | %d |\n", block, row.setUps, row.holding, secondsOrNever (median == 1 << 30 ? -1 : median).c_str(),
                     row.underruns);
    }

    return 0;
}
