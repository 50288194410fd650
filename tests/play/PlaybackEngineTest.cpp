#include "PlaybackEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

using velmorine::PlaybackEngine;

namespace
{
    constexpr double pi = 3.14159265358979323846;
    constexpr double toneHz = 997.0, amplitude = 0.5;

    // Plays a stream into the engine on one simulated timeline: packets of 128 frames at the
    // stream's rate whenever they are due, the device taking blocks at its own rate. The
    // script says, per stream second, whether packets flow and at what rate.
    struct Bench
    {
        double deviceRate = 48000.0;
        int deviceBlock = 256;
        PlaybackEngine engine { 48000.0, 4096, 20.0 };
        std::vector<float> left, right;
        long long streamFrame = 0, deviceFrame = 0;
        double streamTime = 0.0, deviceTime = 0.0;

        // feeding(t) gives the stream's rate at device time t, or 0 while nothing arrives.
        void run (double seconds, const std::function<std::uint32_t (double)>& feeding)
        {
            std::vector<float> packet (256);
            std::vector<float> l ((size_t) deviceBlock), r ((size_t) deviceBlock);
            const auto end = deviceTime + seconds;

            while (deviceTime < end)
            {
                const auto rate = feeding (deviceTime);
                if (rate == 0)
                {
                    streamTime = deviceTime;
                }
                else
                {
                    // Due when the packet's last frame is due by the end of this device block.
                    while ((streamTime + 128.0 / rate) * deviceRate <= (double) (deviceFrame + deviceBlock) + 1e-6)
                    {
                        for (int i = 0; i < 128; ++i, ++streamFrame)
                        {
                            const auto v = (float) (amplitude * std::sin (2.0 * pi * toneHz * (double) streamFrame / rate));
                            packet[(size_t) (2 * i)] = v;
                            packet[(size_t) (2 * i + 1)] = -v;
                        }
                        engine.feed (rate, packet.data(), 128);
                        streamTime += 128.0 / rate;
                    }
                }

                engine.render (l.data(), r.data(), deviceBlock);
                left.insert (left.end(), l.begin(), l.end());
                right.insert (right.end(), r.begin(), r.end());
                deviceFrame += deviceBlock;
                deviceTime = (double) deviceFrame / deviceRate;
            }
        }

        int frameAt (double seconds) const { return (int) std::lround (seconds * deviceRate); }
    };

    // Signal to noise and distortion, the worst of 50 ms windows: in each, the tone that fits
    // best (amplitude, phase and frequency found there) against everything else. A ratio that
    // changes by a few ppm over seconds moves the tone by far less than one window resolves; a
    // ratio that wobbles within a window, a lost or repeated block, noise or distortion all count.
    double sinad (const std::vector<float>& x, int from, int to, double hz, double rate)
    {
        constexpr int window = 2400;
        auto worst = 1000.0;

        for (int start = from; start + window <= to; start += window)
        {
            auto f = hz;
            double a = 0, b = 0, dc = 0;

            for (int iteration = 0; iteration < 4; ++iteration)
            {
                // Least squares of x against sin, cos, t sin, t cos and 1 (t from the middle).
                double m[5][6] = {};
                for (int n = start; n < start + window; ++n)
                {
                    const auto t = (n - start - window / 2) / rate;
                    const auto w = 2.0 * pi * f * t;
                    const double basis[5] = { std::sin (w), std::cos (w), t * std::sin (w), t * std::cos (w), 1.0 };
                    for (int i = 0; i < 5; ++i)
                    {
                        for (int j = 0; j < 5; ++j)
                            m[i][j] += basis[i] * basis[j];
                        m[i][5] += basis[i] * x[(size_t) n];
                    }
                }
                for (int i = 0; i < 5; ++i)
                    for (int k = i + 1; k < 5; ++k)
                    {
                        const auto r = m[k][i] / m[i][i];
                        for (int j = i; j < 6; ++j)
                            m[k][j] -= r * m[i][j];
                    }
                double c[5];
                for (int i = 4; i >= 0; --i)
                {
                    c[i] = m[i][5];
                    for (int j = i + 1; j < 5; ++j)
                        c[i] -= m[i][j] * c[j];
                    c[i] /= m[i][i];
                }
                a = c[0];
                b = c[1];
                dc = c[4];
                f += (c[3] * a - c[2] * b) / (a * a + b * b) / (2.0 * pi);
            }

            double signal = 0, noise = 0;
            for (int n = start; n < start + window; ++n)
            {
                const auto w = 2.0 * pi * f * (n - start - window / 2) / rate;
                const auto fit = a * std::sin (w) + b * std::cos (w) + dc;
                signal += (fit - dc) * (fit - dc);
                noise += (x[(size_t) n] - fit) * (x[(size_t) n] - fit);
            }

            // The tone must be the one sent, not a neighbour.
            if (std::abs (f - hz) > hz * 0.001)
                return -1000.0;

            worst = std::min (worst, 10.0 * std::log10 (signal / std::max (noise, 1e-30)));
        }

        return worst;
    }

    double largestStep (const std::vector<float>& x, int from, int to)
    {
        double largest = 0.0;
        for (int n = std::max (1, from); n < to; ++n)
            largest = std::max (largest, (double) std::abs (x[(size_t) n] - x[(size_t) n - 1]));
        return largest;
    }

    // The tone's own largest step from one sample to the next at this rate.
    double toneStep (double rate) { return 2.0 * amplitude * std::sin (pi * toneHz / rate); }

    int firstSound (const std::vector<float>& x, int from = 0)
    {
        for (size_t n = (size_t) from; n < x.size(); ++n)
            if (x[n] != 0.0f)
                return (int) n;
        return -1;
    }

    int lastSound (const std::vector<float>& x, int before)
    {
        for (int n = before - 1; n >= 0; --n)
            if (x[(size_t) n] != 0.0f)
                return n;
        return -1;
    }
}

TEST (PlaybackEngine, StartsAtItsTargetFillWithAFadeIn)
{
    Bench bench;
    bench.run (1.0, [] (double) { return 48000u; });

    // Silence while 20 ms gather, then sound: not at once, and not much later.
    const auto start = firstSound (bench.left);
    EXPECT_GE (start, bench.frameAt (0.020) - 256);
    EXPECT_LE (start, bench.frameAt (0.020) + 2 * 256);

    // The fade: the first sounding samples are far quieter than the tone.
    EXPECT_LT (std::abs (bench.left[(size_t) start]), 0.05);
    EXPECT_LE (largestStep (bench.left, start - 1, start + 512), toneStep (48000.0) * 1.02);
    EXPECT_NEAR (bench.engine.status().fillMs, 20.0, 2.0);
}

TEST (PlaybackEngine, ConvertsRatesWithAtLeast90DbOfSignalToNoiseAndDistortion)
{
    for (const std::uint32_t streamRate : { 48000u, 44100u, 96000u, 32000u })
    {
        SCOPED_TRACE (streamRate);
        Bench bench;
        bench.run (2.5, [=] (double) { return streamRate; });

        // Left and right both carry the tone (right inverted), at its own frequency.
        EXPECT_GE (sinad (bench.left, bench.frameAt (0.5), bench.frameAt (2.5), toneHz, 48000.0), 90.0);
        EXPECT_GE (sinad (bench.right, bench.frameAt (0.5), bench.frameAt (2.5), toneHz, 48000.0), 90.0);
        EXPECT_LT (sinad (bench.left, bench.frameAt (0.5), bench.frameAt (2.5), toneHz * 1.01, 48000.0), 0.0);
        EXPECT_EQ (bench.engine.status().underruns + bench.engine.status().overruns, 0);
    }
}

TEST (PlaybackEngine, TheStreamEndingFadesToSilenceWithoutAClick)
{
    struct Case
    {
        const char* name;
        bool told;   // the listener says the connection is gone, or packets just stop
    };

    for (const auto& c : { Case { "connection lost", true }, Case { "the DAW stops processing", false } })
    {
        SCOPED_TRACE (c.name);
        Bench bench;
        bench.run (1.0, [] (double) { return 48000u; });
        if (c.told)
            bench.engine.endOfStream();
        bench.run (0.5, [] (double) { return 0u; });

        const auto stop = bench.frameAt (1.0);
        const auto last = lastSound (bench.left, (int) bench.left.size());

        // What was buffered plays out, then at most a few ms of fade, then silence.
        EXPECT_GT (last, stop);
        EXPECT_LT (last, stop + bench.frameAt (0.020 + PlaybackEngine::fadeMs / 1000.0) + 256);
        EXPECT_LE (largestStep (bench.left, stop - 4800, last + 10), toneStep (48000.0) * 1.02);
        EXPECT_FALSE (bench.engine.status().playing);
    }
}

TEST (PlaybackEngine, PausesAndUnderrunsAreToldApartAndBothRecoverWithFades)
{
    struct Case
    {
        const char* name;
        double gapSeconds;
        int underruns, pauses;
    };

    for (const auto& c : { Case { "a late stream: underrun", 0.06, 1, 0 }, Case { "a paused DAW", 0.6, 0, 1 } })
    {
        SCOPED_TRACE (c.name);
        Bench bench;
        bench.run (1.0, [] (double) { return 48000u; });
        bench.run (c.gapSeconds, [] (double) { return 0u; });
        bench.run (1.0, [] (double) { return 48000u; });

        const auto status = bench.engine.status();
        EXPECT_EQ (status.underruns, c.underruns);
        EXPECT_EQ (status.pauses, c.pauses);
        EXPECT_TRUE (status.playing);

        // Fade out, silence, fade in at the target fill again: never a step beyond the tone's.
        EXPECT_LE (largestStep (bench.left, bench.frameAt (0.5), (int) bench.left.size()), toneStep (48000.0) * 1.02);
        const auto back = firstSound (bench.left, lastSound (bench.left, bench.frameAt (1.0 + c.gapSeconds)) + 1);
        EXPECT_GE (back, bench.frameAt (1.0 + c.gapSeconds + 0.020) - 256);
        EXPECT_NEAR (status.fillMs, 20.0, 2.0);
    }
}

TEST (PlaybackEngine, AnOverrunIsCountedAndReCentredToTheTarget)
{
    Bench bench;
    bench.run (1.0, [] (double) { return 48000u; });

    // 100 ms arrive at once, as after a stall of the device.
    std::vector<float> burst (4800 * 2, 0.0f);
    for (int i = 0; i < 4800; ++i)
    {
        const auto v = (float) (amplitude * std::sin (2.0 * pi * toneHz * (double) (bench.streamFrame + i) / 48000.0));
        burst[(size_t) (2 * i)] = v;
        burst[(size_t) (2 * i + 1)] = -v;
    }
    bench.engine.feed (48000, burst.data(), 4800);
    bench.streamFrame += 4800;
    bench.run (3.0, [] (double) { return 48000u; });

    const auto status = bench.engine.status();
    EXPECT_EQ (status.overruns, 1);
    EXPECT_EQ (status.underruns, 0);
    EXPECT_NEAR (status.fillMs, 20.0, 2.0);
    EXPECT_LE (largestStep (bench.left, bench.frameAt (0.5), (int) bench.left.size()), toneStep (48000.0) * 1.02);
}

TEST (PlaybackEngine, ARateChangePlaysTheOldStreamOutAndStartsTheNewOneCleanly)
{
    Bench bench;
    bench.run (1.0, [] (double) { return 48000u; });
    bench.run (2.0, [] (double) { return 44100u; });

    const auto status = bench.engine.status();
    EXPECT_EQ (status.streamRate, 44100u);
    EXPECT_EQ (status.underruns + status.overruns, 0);
    EXPECT_TRUE (status.playing);

    // A short silence between the two, fades on both sides, and a clean tone after.
    auto silence = bench.frameAt (1.0);
    while (silence < (int) bench.left.size() && bench.left[(size_t) silence] != 0.0f)
        ++silence;
    const auto oldEnd = silence - 1;
    const auto newStart = firstSound (bench.left, silence);
    EXPECT_GT (newStart, oldEnd + 1);
    EXPECT_LT (oldEnd, bench.frameAt (1.0 + 0.020 + PlaybackEngine::fadeMs / 1000.0) + 512);
    EXPECT_LT (newStart, bench.frameAt (1.0 + 0.1));
    EXPECT_LE (largestStep (bench.left, bench.frameAt (0.5), (int) bench.left.size()), toneStep (48000.0) * 1.02);
    EXPECT_GE (sinad (bench.left, bench.frameAt (1.5), bench.frameAt (3.0), toneHz, 48000.0), 90.0);
}
