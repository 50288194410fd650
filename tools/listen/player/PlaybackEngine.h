#pragma once

#include "DriftLoop.h"
#include "JitterBuffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class VResampler;

namespace velmorine
{
    // What the status line shows about playback, read from any thread.
    struct PlaybackStatus
    {
        bool playing = false;   // sound is coming out (not priming, not idle)
        std::uint32_t streamRate = 0;
        double fillMs = 0.0;   // averaged over about two seconds
        double targetMs = 0.0;
        double deviationPpm = 0.0;   // the stream's clock against the device's
        bool locked = false;         // the drift loop holds the ratio in its narrow band
        bool outOfRange = false;     // the clocks differ by more than the loop corrects
        int underruns = 0, overruns = 0, pauses = 0;
        double lastGapMs = 0.0;   // how long nothing arrived before the last underrun
    };

    // Between the stream and the device: the jitter buffer, the resampler from the stream's rate to
    // the device's, the drift loop that steers it, and the fades at every start and stop.
    //
    // Threads: feed and endOfStream run on the network thread, render on the device callback, and
    // status anywhere. Render never allocates, locks, waits or calls the system; whatever needs
    // any of that (setting the resampler up for a new rate) happens on the network thread while
    // the callback keeps away from it, in the idle state.
    class PlaybackEngine
    {
    public:
        // plainFifo: the simplest player, kept as the benchmark's baseline: frames go out as they
        // came, one for one, with no resampler, no drift loop and no fades.
        PlaybackEngine (double deviceRate, int maxBlockFrames, double targetMs, bool plainFifo = false);
        ~PlaybackEngine();

        // Network thread: one packet's interleaved stereo frames at the stream's rate.
        void feed (std::uint32_t streamRate, const float* interleaved, int frames);

        // Network thread: the stream stopped (connection lost or closed). What is buffered plays
        // out and fades; the next feed starts a new stream.
        void endOfStream();

        // Device callback: fills both channels with numFrames frames.
        void render (float* left, float* right, int numFrames);

        PlaybackStatus status() const;

        // The fade at every start and stop, and the margin of input kept to play it.
        static constexpr double fadeMs = 4.0;
        // A gap in the stream longer than this after the buffer ran dry is a pause, not an underrun.
        static constexpr double pauseAfterMs = 250.0;

        double deviceRate() const { return devRate; }

        // Stream frames the engine may hold at most; more is an overrun. Twice the target: a stall
        // that held back as much as the target and then let it through at once is not one; and the
        // fill's own step, a whole packet at once (at most 1024 frames, 21 ms at 48 kHz).
        double overrunLimitMs() const { return 2.0 * target + packetStepMs; }
        static constexpr double packetStepMs = 20.0;

    private:
        enum State : int
        {
            idle,
            priming,
            playing,
            fadingOut
        };
        enum class After : int
        {
            idle,
            prime,
            recentre
        };

        void configure (std::uint32_t rate);
        void renderPlaying (float* left, float* right, int numFrames);
        void renderPlain (float* left, float* right, int numFrames);
        int resample (float* interleavedOut, int frames);
        void finishFadeOut();

        const double devRate, target;
        const bool plain;
        const int maxBlock;
        JitterBuffer buffer;
        std::unique_ptr<VResampler> resampler;
        std::vector<float> scratch;
        DriftLoop loop;

        // Shared between the threads.
        std::atomic<int> state { idle };
        std::atomic<bool> streamEnded { false };
        std::atomic<std::uint32_t> currentRate { 0 };
        std::atomic<std::uint64_t> deviceFrames { 0 };
        std::atomic<std::uint64_t> starvedAtFrame { 0 };
        std::atomic<bool> starvedPending { false };
        std::atomic<double> shownFill { 0.0 }, shownDeviation { 0.0 };
        std::atomic<bool> shownLocked { false }, shownOutOfRange { false };
        std::atomic<int> underruns { 0 }, overruns { 0 }, pauses { 0 };
        std::atomic<double> lastGapMs { 0.0 };
        // Overruns, and underruns with the stream arriving on time, come from the clocks; two
        // within seconds mean clocks further apart than the loop corrects.
        std::atomic<std::uint64_t> lastClockFault { 0 }, clockWarningUntil { 0 };
        void noteClockFault();

        // Network thread only.
        std::uint32_t configuredRate = 0;
        double lastFeedMs = 0.0;

        // Device callback only.
        After afterFade = After::idle;
        int fadeInLeft = 0, fadeOutLeft = 0, fadeFrames = 1;
        bool recentrePending = false;
        double inputPerOutput = 1.0, averageDeviation = 0.0;
    };
}
