/*
 * Runs the plug-in's processor one block at a time and checks what reaches the host and the
 * server. processBlock must leave the audio bit for bit as it came and, with a client connected,
 * put the same frames into the server's capture ring, which drainRing empties. Further tests cover
 * the mono path, clearing outputs that have no input, the empty block, prepareToPlay's single
 * effect on the server, the table of accepted bus layouts and how hostPlaying follows the play
 * head. Samples are compared with memcmp throughout, so NaN payloads and negative zero are checked
 * as well.
 */
#include "support/QuietProcessor.h"
#include "support/RingReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

using velmorine::test::drainRing;
using velmorine::test::QuietProcessor;

namespace
{
    // Signals with distinct left and right sides, including values whose bits a careless copy
    // or any arithmetic would change: denormals, negative zero, NaN payloads, extremes.
    juce::AudioBuffer<float> makeSignal (int channels, int samples, unsigned seed)
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> dist (-1.0f, 1.0f);

        // Scaling each channel by its index plus one keeps the sides apart: channel 0 lies in [-1,
        // 1) and channel 1 in [-2, 2).
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, dist (rng) * (float) (c + 1));

        // Copied through memcpy so no float conversion can touch the bit patterns; only channel 0
        // gets them, and only as many as the block holds, so a one-sample block takes just the
        // first.
        const uint32_t specials[] = { 0x00000001u, 0x80000000u, 0x7fc12345u, 0x7f7fffffu, 0x00800000u };
        for (int i = 0; i < 5 && i < samples; ++i)
            std::memcpy (buffer.getWritePointer (0, i), &specials[i], sizeof (float));

        return buffer;
    }

    bool sameBits (const juce::AudioBuffer<float>& a, int channelA, const juce::AudioBuffer<float>& b, int channelB)
    {
        // Compares as many samples as a holds, so b must have at least that many; being bitwise, a
        // NaN equals itself and -0 differs from +0, unlike with ==.
        return std::memcmp (a.getReadPointer (channelA), b.getReadPointer (channelB),
                            sizeof (float) * (size_t) a.getNumSamples())
               == 0;
    }

    // A fresh processor per test, with no client connected, and an empty MIDI buffer that
    // processBlock must leave empty.
    struct Processor : ::testing::Test
    {
        QuietProcessor processor;
        juce::MidiBuffer midi;
    };
}

TEST_F (Processor, PassesStereoThroughBitExactAndQueuesTheSameFrames)
{
    processor.server.clientConnected = true;

    // Sizes from 1 to 1000 frames; the seed follows the size so each block holds different data.
    for (const int blockSize : { 1, 32, 256, 1000 })
    {
        SCOPED_TRACE (blockSize);
        const auto input = makeSignal (2, blockSize, (unsigned) blockSize);
        // processBlock works in place, so input stays as the untouched reference.
        auto buffer = input;
        processor.processBlock (buffer, midi);

        EXPECT_TRUE (sameBits (buffer, 0, input, 0));
        EXPECT_TRUE (sameBits (buffer, 1, input, 1));
        EXPECT_TRUE (midi.isEmpty());

        // Drained after each block, so the next size starts on an empty ring.
        const auto frames = drainRing (processor.server);
        ASSERT_EQ ((int) frames.size(), blockSize);
        for (int i = 0; i < blockSize; ++i)
        {
            // Four bytes, one float, compared raw because EXPECT_EQ on floats fails for NaN.
            EXPECT_EQ (std::memcmp (&frames[(size_t) i].first, input.getReadPointer (0, i), 4), 0) << i;
            EXPECT_EQ (std::memcmp (&frames[(size_t) i].second, input.getReadPointer (1, i), 4), 0) << i;
        }
    }
}

TEST_F (Processor, QueuesNothingWithoutAClientAndStillPassesAudio)
{
    const auto input = makeSignal (2, 512, 7);
    auto buffer = input;
    processor.processBlock (buffer, midi);
    EXPECT_TRUE (sameBits (buffer, 0, input, 0));
    EXPECT_TRUE (sameBits (buffer, 1, input, 1));
    EXPECT_EQ (processor.server.captureFifo.getNumReady(), 0);
}

TEST_F (Processor, MonoLayoutHandsOneChannelThatArrivesDoubled)
{
    // The ASSERT stops the test if setBusesLayout refuses, rather than processing a layout it did
    // not get.
    ASSERT_TRUE (processor.setBusesLayout ({ { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::mono() } }));
    processor.server.clientConnected = true;

    const auto input = makeSignal (1, 128, 3);
    auto buffer = input;
    processor.processBlock (buffer, midi);
    EXPECT_TRUE (sameBits (buffer, 0, input, 0));

    const auto frames = drainRing (processor.server);
    ASSERT_EQ (frames.size(), 128u);
    for (int i = 0; i < 128; ++i)
    {
        EXPECT_EQ (std::memcmp (&frames[(size_t) i].first, input.getReadPointer (0, i), 4), 0);
        // The right side of each frame holds the same bits as the single mono input.
        EXPECT_EQ (std::memcmp (&frames[(size_t) i].second, input.getReadPointer (0, i), 4), 0);
    }
}

TEST_F (Processor, ClearsOutputsThatHaveNoInput)
{
    // Hosts can hand a buffer with more outputs than inputs; the processor itself never offers
    // such a layout, so a subclass forces one.
    struct MonoToStereo : QuietProcessor
    {
        // Accepting every layout lets setBusesLayout take the mono-in, stereo-out pairing.
        bool isBusesLayoutSupported (const BusesLayout&) const override { return true; }
    } forced;

    ASSERT_TRUE (forced.setBusesLayout ({ { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::stereo() } }));
    ASSERT_EQ (forced.getTotalNumInputChannels(), 1);
    ASSERT_EQ (forced.getTotalNumOutputChannels(), 2);
    forced.server.clientConnected = true;

    // Two channels of signal, so the second output starts with non-zero data that processBlock
    // must clear to zero.
    const auto input = makeSignal (2, 64, 11);
    auto buffer = input;
    forced.processBlock (buffer, midi);

    EXPECT_TRUE (sameBits (buffer, 0, input, 0));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (buffer.getSample (1, i), 0.0f) << i;

    // Only the real input reaches the ring, doubled; not the stale second channel.
    for (const auto& [l, r] : drainRing (forced.server))
        EXPECT_EQ (std::memcmp (&l, &r, 4), 0);
}

TEST_F (Processor, EmptyBlockQueuesNothingButUpdatesThePlayingState)
{
    struct Playing : juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (true);
            return info;
        }
    } playHead;

    processor.server.clientConnected = true;
    // The play head reports playing, so hostPlaying must turn true even though the block holds no
    // samples.
    processor.setPlayHead (&playHead);
    juce::AudioBuffer<float> empty (2, 0);
    processor.processBlock (empty, midi);
    EXPECT_TRUE (processor.server.hostPlaying.load());
    EXPECT_EQ (processor.server.captureFifo.getNumReady(), 0);
    // playHead is a local of the test body while the fixture's processor outlives it, so the
    // pointer is cleared before it would dangle.
    processor.setPlayHead (nullptr);
}

TEST_F (Processor, PrepareToPlayOnlySetsTheSampleRate)
{
    processor.server.clientConnected = true;
    auto buffer = makeSignal (2, 100, 1);
    processor.processBlock (buffer, midi);

    // Neither call nor releaseResources empties the ring or drops the client: the 100 frames
    // queued above are still waiting afterwards.
    processor.prepareToPlay (44100.0, 512);
    EXPECT_EQ (processor.server.sampleRate.load(), 44100.0);
    processor.prepareToPlay (96000.0, 64);
    EXPECT_EQ (processor.server.sampleRate.load(), 96000.0);
    processor.releaseResources();

    EXPECT_EQ (processor.server.captureFifo.getNumReady(), 100);
    EXPECT_TRUE (processor.server.clientConnected.load());
}

namespace
{
    struct LayoutCase
    {
        const char* name;
        std::optional<juce::AudioChannelSet> input, output;   // nullopt: no bus at all
        bool accepted;
    };

    void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.name; }

    class ProcessorLayout : public ::testing::TestWithParam<LayoutCase>
    {};
}

TEST_P (ProcessorLayout, AcceptsOnlyMatchingMonoOrStereo)
{
    const auto& c = GetParam();
    QuietProcessor processor;
    juce::AudioProcessor::BusesLayout layout;
    if (c.input)
        layout.inputBuses.add (*c.input);
    if (c.output)
        layout.outputBuses.add (*c.output);

    EXPECT_EQ (processor.isBusesLayoutSupported (layout), c.accepted);
    // JUCE's own path to the same answer.
    EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted);
}

// Only mono in with mono out and stereo in with stereo out are accepted; disabled buses, a missing
// output bus, mismatched widths and wider sets are all refused.
INSTANTIATE_TEST_SUITE_P (Table, ProcessorLayout, ::testing::Values (LayoutCase { "mono_mono", juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true }, LayoutCase { "stereo_stereo", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true }, LayoutCase { "stereo_mono", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono(), false }, LayoutCase { "mono_stereo", juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false }, LayoutCase { "disabled_in_stereo_out", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo(), false }, LayoutCase { "stereo_in_disabled_out", juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled(), false }, LayoutCase { "disabled_both", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::disabled(), false }, LayoutCase { "no_output_bus", juce::AudioChannelSet::stereo(), std::nullopt, false }, LayoutCase { "surround_5_1", juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1(), false }, LayoutCase { "quadraphonic", juce::AudioChannelSet::quadraphonic(), juce::AudioChannelSet::quadraphonic(), false }, LayoutCase { "lcr", juce::AudioChannelSet::createLCR(), juce::AudioChannelSet::createLCR(), false }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

namespace
{
    struct PlayHeadCase
    {
        const char* name;
        bool hasPlayHead;
        bool hasPosition;
        bool playing;
        bool expected;
    };

    void PrintTo (const PlayHeadCase& c, std::ostream* os) { *os << c.name; }

    struct ScriptedPlayHead : juce::AudioPlayHead
    {
        bool hasPosition = true, playing = false;

        juce::Optional<PositionInfo> getPosition() const override
        {
            // An empty Optional stands for a play head that has no position to give.
            if (! hasPosition)
                return {};

            PositionInfo info;
            info.setIsPlaying (playing);
            info.setBpm (120.0);   // other fields must not matter
            return info;
        }
    };

    class ProcessorPlayHead : public ::testing::TestWithParam<PlayHeadCase>
    {};
}

TEST_P (ProcessorPlayHead, DerivesThePlayingState)
{
    const auto& c = GetParam();
    QuietProcessor processor;
    ScriptedPlayHead playHead;
    playHead.hasPosition = c.hasPosition;
    playHead.playing = c.playing;
    processor.setPlayHead (c.hasPlayHead ? &playHead : nullptr);

    juce::MidiBuffer midi;
    // Three blocks check that the state is derived again on every call, not just the first.
    for (int block = 0; block < 3; ++block)
    {
        // Seed the opposite value so that a stale state cannot pass.
        processor.server.hostPlaying = ! c.expected;
        juce::AudioBuffer<float> buffer (2, 64);
        buffer.clear();
        processor.processBlock (buffer, midi);
        EXPECT_EQ (processor.server.hostPlaying.load(), c.expected);
    }

    // playHead is declared after processor and so is destroyed first; clearing the pointer keeps
    // the processor from holding it past that.
    processor.setPlayHead (nullptr);
}

// The playing flag counts only when a play head exists and gives a position: no_position sets
// playing yet expects false.
INSTANTIATE_TEST_SUITE_P (Table, ProcessorPlayHead, ::testing::Values (PlayHeadCase { "no_play_head", false, false, false, false }, PlayHeadCase { "no_position", true, false, true, false }, PlayHeadCase { "stopped", true, true, false, false }, PlayHeadCase { "playing", true, true, true, true }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });
