/*
 * Runs the input through the hosted plug-in, block by block, on a thread of its own. run fills
 * each block from HostInput, flips the play head at each due toggle time, waits on HostClock until
 * the block is due, sets the position, processes it and appends the fed frames to the recorder
 * when open. It leaves early on the stop flag, a halted clock or a failed write, and calls onDone
 * whenever the loop ends.
 */
#include "FeedThread.h"

#include <cmath>

namespace velmorine
{
    // totalFrames rounds seconds times rate: 2.5 s at 48000 Hz gives 120000 frames.
    FeedThread::FeedThread (const HostOptions& o, const HostInput& i, HostedPlugin& p, HostClock& c,
                            FloatWavWriter& r, const std::atomic<bool>& s)
        : options (o),
          input (i),
          plugin (p),
          clock (c),
          record (r),
          stop (s),
          totalFrames ((juce::int64) std::llround (o.seconds * o.rate))
    {
        plugin.playHead().playing = options.playing;
    }

    FeedThread::~FeedThread()
    {
        join();
    }

    void FeedThread::start (std::function<void()> whenDone)
    {
        onDone = std::move (whenDone);
        thread = std::thread ([this] { run(); });
    }

    void FeedThread::join()
    {
        if (thread.joinable())
            thread.join();
    }

    void FeedThread::run()
    {
        const auto channels = options.mono ? 1 : 2;
        juce::AudioBuffer<float> buffer (channels, options.block);
        std::vector<float> fed ((size_t) options.block * 2);
        juce::MidiBuffer midi;
        auto& playHead = plugin.playHead();
        size_t nextToggle = 0;

        for (juce::int64 frame = 0; frame < totalFrames && ! stop;)
        {
            const auto n = (int) juce::jmin ((juce::int64) options.block, totalFrames - frame);
            // The last block may be shorter; setSize with avoidReallocating keeps the memory of a
            // full block.
            buffer.setSize (channels, n, false, false, true);
            fillBlock (buffer, fed, frame, n);

            const auto elapsed = (double) frame / options.rate;
            // Toggles are taken in order; each one due by this block's start flips playing, so two
            // at the same time cancel out.
            while (nextToggle < options.toggles.size() && options.toggles[nextToggle] <= elapsed)
            {
                playHead.playing = ! playHead.playing.load();
                ++nextToggle;
            }

            if (! clock.waitUntil (elapsed, stop))
            {
                // A failed wait while stop is set is an ordinary stop, not a halted clock.
                clockHalted = ! stop;
                break;
            }

            playHead.position = frame;
            plugin.processor().processBlock (buffer, midi);

            if (record.isOpen() && ! record.write (fed.data(), n, recordProblem))
            {
                recordBroken = true;
                break;
            }

            frame += n;
            // done is set only after the block is processed and recorded, so framesDone never
            // counts a block in progress.
            done = frame;
        }

        onDone();
    }

    // The block for the plug-in, mono or stereo, and the same frames as stereo for --record-input.
    void FeedThread::fillBlock (juce::AudioBuffer<float>& buffer, std::vector<float>& fed, juce::int64 first, int frames) const
    {
        for (int i = 0; i < frames; ++i)
        {
            float left, right;
            input.frame (first + i, left, right);
            buffer.setSample (0, i, left);
            if (buffer.getNumChannels() > 1)
                buffer.setSample (1, i, right);
            fed[(size_t) (2 * i)] = left;
            fed[(size_t) (2 * i + 1)] = right;
        }
    }
}
