/*
 * Carries network audio through the jitter buffer to the device. feed, on the network thread,
 * starts a stream from idle by configuring the resampler, then queues frames; render, on the
 * device callback, waits in priming until the target fill is there, then plays through a
 * variable-ratio resampler whose ratio the drift loop steers from the fill once per block. The
 * atomic state (idle, priming, playing, fadingOut) is the handshake between the two threads, and
 * the resampled path ends play by fading out, after which finishFadeOut goes idle, primes again or
 * re-centres. Counters and shown values are atomics that status reads from any thread.
 */
#include "PlaybackEngine.h"

#include "common/StreamRates.h"

#include <zita-resampler/vresampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace velmorine
{
    namespace
    {
        // Half the resampler's filter length, in input frames at ratio 1: its noise and distortion
        // stay far below what 90 dB of signal to noise asks for.
        constexpr unsigned int filterHalfLength = 48;
        // Room beyond the overrun limit: what arrives before the callback sees the overrun and has
        // faded out (a device block, the fade, a late callback) is kept rather than refused, so the
        // stream never jumps where no fade covers it.
        constexpr double overrunRoomMs = 100.0;

        double msToFrames (double ms, double rate) { return ms * rate / 1000.0; }

        double nowMs()
        {
            using namespace std::chrono;
            return duration<double, std::milli> (steady_clock::now().time_since_epoch()).count();
        }
    }

    PlaybackEngine::PlaybackEngine (double deviceRateIn, int maxBlockFrames, double targetMs, bool plainFifo)
        : devRate (deviceRateIn),
          target (targetMs),
          plain (plainFifo),
          maxBlock (std::max (1, maxBlockFrames)),
          buffer ((int) std::ceil (msToFrames (overrunLimitMs() + overrunRoomMs, kHighestStreamRate))),
          resampler (std::make_unique<VResampler>()),
          scratch ((size_t) maxBlock * 2, 0.0f),
          fadeFrames (std::max (1, (int) std::lround (msToFrames (fadeMs, deviceRateIn))))
    {
    }

    PlaybackEngine::~PlaybackEngine() = default;

    void PlaybackEngine::configure (std::uint32_t rate)
    {
        // Only here, on the network thread, while the callback stays idle: setup allocates.
        if (rate != configuredRate)
        {
            // On failure configuredRate is cleared and the state stays idle, which feed checks
            // straight after the call.
            if (resampler->setup (devRate / rate, 2, filterHalfLength) != 0)
            {
                configuredRate = 0;
                return;
            }
            configuredRate = rate;
        }

        // Reset even when the rate is unchanged, so the previous stream's filter history does not
        // sound at the new start.
        resampler->reset();
        // Spread each ratio change over about 20 ms of output, so a step never shows as a kink.
        resampler->set_rrfilt (msToFrames (20.0, devRate));
        resampler->set_rratio (1.0);
        buffer.discardAll();
        loop.reset();
        streamEnded = false;
        currentRate = rate;
        shownFill = 0.0;
        shownDeviation = 0.0;
        // Released last: the callback sees priming only once the buffer is empty and the loop
        // reset.
        state.store (priming, std::memory_order_release);
    }

    void PlaybackEngine::feed (std::uint32_t rate, const float* interleaved, int frames)
    {
        const auto now = nowMs();

        // exchange clears the flag, so each starvation is counted once. silentMs is device time
        // since it: 24000 frames at 48 kHz is 500 ms.
        if (starvedPending.exchange (false))
        {
            const auto silentMs = (double) (deviceFrames.load() - starvedAtFrame.load()) * 1000.0 / devRate;
            if (silentMs < pauseAfterMs)
            {
                // A gap between packets shorter than half the target that still let the buffer run
                // dry points at the clocks, not the network: with a 40 ms target, a 10 ms gap
                // counts.
                lastGapMs = lastFeedMs > 0.0 ? now - lastFeedMs : 0.0;
                ++underruns;
                if (lastGapMs.load() < target / 2.0)
                    noteClockFault();
            }
            else
                ++pauses;
        }

        const auto st = state.load (std::memory_order_acquire);

        if (st == idle)
        {
            // While idle, a rate outside the supported range is ignored rather than configured.
            if (rate < kLowestStreamRate || rate > kHighestStreamRate)
                return;
            configure (rate);
            if (state.load (std::memory_order_acquire) == idle)
                return;
        }
        else if (rate != currentRate.load() || streamEnded.load())
        {
            // A new stream: the old one plays out and fades first; until then this one waits.
            streamEnded = true;
            return;
        }

        buffer.write (interleaved, frames);
        lastFeedMs = now;
    }

    void PlaybackEngine::endOfStream()
    {
        streamEnded = true;
    }

    void PlaybackEngine::render (float* left, float* right, int numFrames)
    {
        auto st = state.load (std::memory_order_acquire);

        if (st == priming)
        {
            // The target in stream frames: 40 ms at 48 kHz is 1920.
            const auto targetFrames = (int) std::lround (msToFrames (target, (double) currentRate.load()));
            const auto ready = buffer.framesReady();

            // Nothing has played yet, so the stream can go idle without a fade.
            if (streamEnded.load())
            {
                buffer.discardAll();
                state.store (idle, std::memory_order_release);
                st = idle;
            }
            else if (ready >= targetFrames)
            {
                // Start at the target fill exactly, and fade in.
                buffer.consume (ready - targetFrames);
                // Play starts at the nominal ratio; the deviation kept through a restart is where
                // the shown average starts.
                inputPerOutput = currentRate.load() / devRate;
                averageDeviation = loop.deviation();
                fadeInLeft = fadeFrames;
                fadeOutLeft = 0;
                state.store (playing, std::memory_order_release);
                st = playing;
            }
        }

        if (st == playing || st == fadingOut)
        {
            // Blocks beyond the size planned for are played in parts.
            for (int done = 0; done < numFrames;)
            {
                const auto n = std::min (maxBlock, numFrames - done);
                // Read again for each part, since finishFadeOut in an earlier part may have left
                // playing; the rest of the block is then silence.
                const auto current = state.load (std::memory_order_relaxed);

                if (plain)
                {
                    renderPlain (left + done, right + done, n);
                }
                else if (current == playing || current == fadingOut)
                {
                    renderPlaying (left + done, right + done, n);
                }
                else
                {
                    std::fill (left + done, left + done + n, 0.0f);
                    std::fill (right + done, right + done + n, 0.0f);
                }

                done += n;
            }
        }
        else
        {
            std::fill (left, left + numFrames, 0.0f);
            std::fill (right, right + numFrames, 0.0f);
        }

        // Counts every frame the device asked for, silent ones too: it is the clock for starvation
        // times and clock warnings.
        deviceFrames.fetch_add ((std::uint64_t) numFrames, std::memory_order_relaxed);
    }

    void PlaybackEngine::renderPlaying (float* left, float* right, int numFrames)
    {
        const auto rate = (double) currentRate.load (std::memory_order_relaxed);

        if (recentrePending)
        {
            recentrePending = false;
            // A fill below the target gives a negative count, which consume clamps to nothing.
            buffer.consume (buffer.framesReady() - (int) std::lround (msToFrames (target, rate)));
        }

        const auto fill = buffer.framesReady();
        // The resampler holds the frames its filter spans; they are part of the delay.
        const auto held = (int) resampler->inpsize() - 1;
        // Input frames this block will take, plus a margin of two; reserve is what a whole
        // fade-out takes, so a fade begun now still has audio under it.
        const auto need = (int) std::ceil (numFrames * inputPerOutput) + 2;
        const auto reserve = (int) std::ceil (fadeFrames * inputPerOutput) + 4;

        if (state.load (std::memory_order_relaxed) == playing)
        {
            // The filter's held frames count towards the overrun, as they do towards the fill
            // error.
            if (fill + held > msToFrames (overrunLimitMs(), rate))
            {
                ++overruns;
                noteClockFault();
                afterFade = After::recentre;
                fadeOutLeft = fadeFrames;
                state.store (fadingOut, std::memory_order_release);
            }
            else if (fill < need + reserve)
            {
                // Running dry: fade out on what is left rather than click when it ends.
                const auto ended = streamEnded.load();
                afterFade = ended ? After::idle : After::prime;
                if (! ended)
                {
                    starvedAtFrame = deviceFrames.load (std::memory_order_relaxed);
                    starvedPending = true;
                }
                fadeOutLeft = fadeFrames;
                state.store (fadingOut, std::memory_order_release);
            }
            else
            {
                // Fill error in seconds: 2000 frames against 1920 at 48 kHz is +1.67 ms; dt is the
                // block's length at the device rate.
                const auto deviation = loop.update ((fill + held - msToFrames (target, rate)) / rate, numFrames / devRate);
                inputPerOutput = rate / devRate * (1.0 + deviation);
                // A deviation of +100e-6 takes 0.01% more input per output frame, which drains a
                // stream whose clock runs fast.
                resampler->set_rratio (1.0 / (1.0 + deviation));

                shownFill.store (target + 1000.0 * loop.averageError(), std::memory_order_relaxed);
                // Shown averaged over about a second, as the fill is.
                averageDeviation += std::min (1.0, numFrames / devRate) * (deviation - averageDeviation);
                shownDeviation.store (averageDeviation, std::memory_order_relaxed);
                shownLocked.store (loop.isTracking(), std::memory_order_relaxed);
                shownOutOfRange.store (loop.isOutOfRange(), std::memory_order_relaxed);
            }
        }

        auto* out = scratch.data();
        const auto produced = resample (out, numFrames);

        for (int i = 0; i < numFrames; ++i)
        {
            // Frames past what the resampler produced stay silent.
            auto gain = i < produced ? 1.0f : 0.0f;

            if (fadeInLeft > 0)
            {
                gain *= (float) (fadeFrames - fadeInLeft) / (float) fadeFrames;
                --fadeInLeft;
            }

            if (state.load (std::memory_order_relaxed) == fadingOut)
            {
                if (fadeOutLeft > 0)
                {
                    // Decremented before use, so the last frame of the fade reaches zero.
                    --fadeOutLeft;
                    gain *= (float) fadeOutLeft / (float) fadeFrames;
                }
                else
                {
                    gain = 0.0f;
                }
            }

            left[i] = gain * out[2 * i];
            right[i] = gain * out[2 * i + 1];
        }

        // Acted on only after the whole block is written, so the state changes between blocks.
        if (state.load (std::memory_order_relaxed) == fadingOut && fadeOutLeft == 0)
            finishFadeOut();
    }

    void PlaybackEngine::renderPlain (float* left, float* right, int numFrames)
    {
        const auto rate = (double) currentRate.load (std::memory_order_relaxed);

        // With no resampler to steer, an overrun drops straight back to the target fill.
        if (buffer.framesReady() > msToFrames (overrunLimitMs(), rate))
        {
            ++overruns;
            buffer.consume (buffer.framesReady() - (int) std::lround (msToFrames (target, rate)));
        }

        const auto runs = buffer.peek (numFrames);

        for (int i = 0; i < numFrames; ++i)
        {
            const auto* frame = i < runs.firstFrames ? runs.first + 2 * i
                                : i < runs.total()   ? runs.second + 2 * (i - runs.firstFrames)
                                                     : nullptr;
            left[i] = frame != nullptr ? frame[0] : 0.0f;
            right[i] = frame != nullptr ? frame[1] : 0.0f;
        }

        buffer.consume (runs.total());

        // A short block ends play while the stream continues: prime again to rebuild the target
        // fill.
        if (runs.total() < numFrames && ! streamEnded.load())
        {
            ++underruns;
            state.store (priming, std::memory_order_release);
        }
    }

    int PlaybackEngine::resample (float* out, int frames)
    {
        resampler->out_data = out;
        resampler->out_count = (unsigned int) frames;

        // At most two runs: the end of the storage, then its start.
        for (int run = 0; run < 2 && resampler->out_count > 0; ++run)
        {
            // Each pass peeks the whole buffer: when the first pass used up the run to the
            // storage's end, the second starts at its beginning.
            const auto runs = buffer.peek (buffer.capacity());
            if (runs.firstFrames == 0)
                break;

            resampler->inp_data = const_cast<float*> (runs.first);
            resampler->inp_count = (unsigned int) runs.firstFrames;
            resampler->process();
            // The resampler leaves in inp_count what it did not take; only the frames it took are
            // consumed.
            buffer.consume (runs.firstFrames - (int) resampler->inp_count);
        }

        const auto produced = frames - (int) resampler->out_count;
        std::fill (out + 2 * produced, out + 2 * frames, 0.0f);
        return produced;
    }

    void PlaybackEngine::noteClockFault()
    {
        // Offset by one so that zero in lastClockFault means no fault yet.
        const auto now = deviceFrames.load (std::memory_order_relaxed) + 1;
        const auto previous = lastClockFault.exchange (now);
        // Two faults within 5 s of device time raise the warning for 10 s: 240000 frames at 48
        // kHz.
        if (previous != 0 && now - previous < (std::uint64_t) (5.0 * devRate))
            clockWarningUntil.store (now + (std::uint64_t) (10.0 * devRate));
    }

    void PlaybackEngine::finishFadeOut()
    {
        fadeOutLeft = 0;
        resampler->reset();

        // The found deviation carries over after an underrun or overrun; when going idle,
        // configure resets the loop for the next stream.
        if (afterFade != After::idle)
            loop.restart();

        switch (afterFade)
        {
            case After::idle:
                buffer.discardAll();
                state.store (idle, std::memory_order_release);
                break;

            case After::prime:
                buffer.discardAll();
                state.store (priming, std::memory_order_release);
                break;

            case After::recentre:
                // Down to the target at the start of the next block, as at a start.
                recentrePending = true;
                fadeInLeft = fadeFrames;
                state.store (playing, std::memory_order_release);
                break;
        }
    }

    PlaybackStatus PlaybackEngine::status() const
    {
        PlaybackStatus s;
        const auto st = state.load();
        s.playing = st == playing || st == fadingOut;
        s.streamRate = currentRate.load();
        s.fillMs = shownFill.load();
        s.targetMs = target;
        s.deviationPpm = shownDeviation.load() * 1e6;
        s.locked = shownLocked.load();
        // The warning shows while the loop is at its limit or while device time is inside the
        // window noteClockFault opened.
        s.outOfRange = shownOutOfRange.load() || deviceFrames.load() < clockWarningUntil.load();
        s.underruns = underruns.load();
        s.overruns = overruns.load();
        s.pauses = pauses.load();
        s.lastGapMs = lastGapMs.load();
        return s;
    }
}
