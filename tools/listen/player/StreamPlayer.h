#pragma once

#include "PlaybackEngine.h"
#include "common/StatusLine.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace velmorine
{
    // The listener's player: the stream out of an audio device (JACK or ALSA here; WASAPI on
    // Windows), stereo, at the device's own rate and block size. The listener feeds it every valid
    // packet and tells it when the stream ended; the rest happens in the PlaybackEngine.
    class StreamPlayer : private juce::AudioIODeviceCallback
    {
    public:
        StreamPlayer();
        ~StreamPlayer() override;

        // "TYPE: NAME" for every output device found, the default first.
        static juce::StringArray listDevices();

        // device: "TYPE: NAME", a NAME, a TYPE ("JACK", "ALSA") or empty for the default.
        bool open (const juce::String& device, double latencyMs, juce::String& error);
        void close();

        void feed (std::uint32_t sampleRate, const float* interleaved, int frames);
        void endOfStream();

        PlaybackStatus status() const;
        juce::String deviceDescription() const { return description; }

        // The status line's part: device and rate, fill against target, the clocks' deviation,
        // under/overruns; each field ranked for a narrow terminal.
        std::vector<StatusField> statusText() const;

        // Network thread: a sentence for each underrun, overrun or clock warning since the last call.
        juce::StringArray takeEvents();

    private:
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                               int numSamples, const juce::AudioIODeviceCallbackContext&) override;
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}

        juce::OwnedArray<juce::AudioIODeviceType> types;
        std::unique_ptr<juce::AudioIODevice> device;
        std::unique_ptr<PlaybackEngine> engine;
        std::vector<float> spareChannel;
        juce::String description;
        int underrunsSaid = 0, overrunsSaid = 0;
        bool outOfRangeSaid = false;
    };
}
