/*
 * Opens an audio output device through JUCE, runs a PlaybackEngine from its callback, and turns
 * the engine's status into status-line fields and event sentences. open resolves the user's device
 * string to a type and a name, opens at most two outputs at a preferred rate, builds the engine
 * and the spare channel for the larger of the device block and 4096 frames, and only then starts
 * the device. close stops and closes the device before it drops the engine. feed and endOfStream
 * reach the engine only while one exists; takeEvents reports changes against the counters it saw
 * last.
 */
#include "StreamPlayer.h"

#include "common/DefaultDevice.h"

namespace velmorine
{
    namespace
    {
        void addTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
        {
#if JUCE_LINUX
            // JACK first: where a JACK server (or PipeWire's JACK layer) runs, that is where
            // sound goes; its library is loaded only if present.
            types.add (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
            types.add (juce::AudioIODeviceType::createAudioIODeviceType_ALSA());
#elif JUCE_WINDOWS
            types.add (juce::AudioIODeviceType::createAudioIODeviceType_WASAPI (juce::WASAPIDeviceMode::shared));
#endif
            // A type whose creation returned null is removed, so the scan below and every later
            // loop over types never dereference null.
            types.removeObject (nullptr);

            for (auto* type : types)
                type->scanForDevices();
        }

        // The largest device block played in one part: a device may change its block size while it
        // runs (a JACK server's buffer size can), and the engine's buffers are allocated once, here.
        // Larger blocks are played in parts of this size.
        constexpr int largestPlannedBlock = 4096;

        // 48 kHz wins over 44.1 kHz when both are offered, then the last listed rate, then 48 kHz
        // if the list is empty: {44100, 96000} gives 44100, {88200, 96000} gives 96000.
        double pickRate (juce::AudioIODevice& device)
        {
            const auto rates = device.getAvailableSampleRates();
            for (const auto preferred : { 48000.0, 44100.0 })
                if (rates.contains (preferred))
                    return preferred;
            return rates.isEmpty() ? 48000.0 : rates.getLast();
        }
    }

    StreamPlayer::StreamPlayer() = default;

    StreamPlayer::~StreamPlayer()
    {
        // close stops the device before it resets the engine, so the callback cannot run against a
        // destroyed engine.
        close();
    }

    juce::StringArray StreamPlayer::listDevices()
    {
        juce::OwnedArray<juce::AudioIODeviceType> types;
        addTypes (types);

        juce::StringArray names;
        for (auto* type : types)
        {
            const auto devices = type->getDeviceNames (false);
            const auto preferred = type->getDefaultDeviceIndex (false);
            const auto groupStart = names.size();

            // Each type's default is inserted at its group's start: devices {A, B, C} with default
            // index 2 list as C, A, B; an index of -1 matches no device and leaves the listed
            // order.
            for (int i = 0; i < devices.size(); ++i)
                names.insert (i == preferred ? groupStart : names.size(), type->getTypeName() + ": " + devices[i]);
        }
        return names;
    }

    bool StreamPlayer::open (const juce::String& wanted, double latencyMs, juce::String& error)
    {
        // Closing first makes a second open replace the running device rather than leave two
        // callbacks on one engine.
        close();
        juce::MessageManager::getInstance();
        addTypes (types);

        juce::AudioIODeviceType* chosenType = nullptr;
        juce::String chosenName;
        // Without a colon, wantedType and wantedName are both the whole string: "JACK: system"
        // gives type JACK and name system, while "system" gives both as system.
        const auto wantedType = wanted.upToFirstOccurrenceOf (":", false, false).trim();
        const auto wantedName = wanted.containsChar (':') ? wanted.fromFirstOccurrenceOf (":", false, false).trim() : wanted.trim();

        for (auto* type : types)
        {
            const auto devices = type->getDeviceNames (false);
            if (devices.isEmpty())
                continue;

            const auto typeMatches = type->getTypeName().equalsIgnoreCase (wantedType);
            const auto defaultName = defaultOutputDevice (*type, devices);

            // Empty input takes the first type with devices and its default; a bare word naming a
            // type takes that type's default before any name lookup; a bare word otherwise matches
            // a device name, case ignored, in the first type that has it; "TYPE: NAME" needs both
            // to match.
            if (wanted.isEmpty() || (typeMatches && ! wanted.containsChar (':')))
                chosenName = defaultName;
            else if ((typeMatches || ! wanted.containsChar (':')) && devices.contains (wantedName, true))
                chosenName = devices[devices.indexOf (wantedName, true)];
            else
                continue;

            chosenType = type;
            break;
        }

        if (chosenType == nullptr)
        {
            error = wanted.isEmpty() ? juce::String ("no audio output device found")
                                     : "no audio output device \"" + wanted + "\" (see --list-devices)";
            return false;
        }

        device.reset (chosenType->createDevice (chosenName, {}));
        if (device == nullptr)
        {
            error = "cannot use " + chosenType->getTypeName() + ": " + chosenName;
            return false;
        }

        juce::BigInteger outputs;
        // Only the first two outputs are enabled, or one on a mono device; the callback mixes down
        // to one channel itself.
        outputs.setRange (0, juce::jmin (2, device->getOutputChannelNames().size()), true);
        const auto problem = device->open ({}, outputs, pickRate (*device), device->getDefaultBufferSize());

        // An open that reports no error but leaves no output active still fails, and the device is
        // dropped so neither close nor a callback sees it.
        if (problem.isNotEmpty() || device->getActiveOutputChannels().isZero())
        {
            error = "cannot open " + chosenType->getTypeName() + ": " + chosenName
                    + (problem.isNotEmpty() ? ": " + problem : juce::String (": it has no output channels"));
            device.reset();
            return false;
        }

        const auto rate = device->getCurrentSampleRate();
        const auto block = device->getCurrentBufferSizeSamples();
        // The benchmark's baseline only: the plain FIFO in place of the resampling player.
        const auto plainFifo = juce::SystemStats::getEnvironmentVariable ("VELMORINE_PLAYER_PLAIN_FIFO", {}) == "1";
        // The engine must exist before start, since the callback only renders when it does; its
        // block size is at least 4096 so a device that grows its block needs no new allocation.
        engine = std::make_unique<PlaybackEngine> (rate, juce::jmax (block, largestPlannedBlock), latencyMs, plainFifo);
        // The spare channel's size also sets the part length the callback renders in.
        spareChannel.assign ((size_t) juce::jmax (block, largestPlannedBlock), 0.0f);
        description = chosenType->getTypeName() + ": " + chosenName + " " + juce::String (juce::roundToInt (rate)) + " Hz";
        device->start (this);
        return true;
    }

    void StreamPlayer::close()
    {
        if (device != nullptr)
        {
            device->stop();
            device->close();
            device.reset();
        }
        engine.reset();
        types.clear();
    }

    void StreamPlayer::feed (std::uint32_t sampleRate, const float* interleaved, int frames)
    {
        // Stopped or playing, what comes is what the DAW processes: it all plays.
        if (engine != nullptr)
            engine->feed (sampleRate, interleaved, frames);
    }

    void StreamPlayer::endOfStream()
    {
        if (engine != nullptr)
            engine->endOfStream();
    }

    PlaybackStatus StreamPlayer::status() const
    {
        return engine != nullptr ? engine->status() : PlaybackStatus {};
    }

    std::vector<StatusField> StreamPlayer::statusText() const
    {
        const auto s = status();
        std::vector<StatusField> fields { { ("play " + description).toStdString(), 6 } };

        if (s.playing)
        {
            // A plus sign is added for zero and above: 12.34 ppm shows as clock +12.3 ppm, and the
            // out-of-range note takes precedence over locking on.
            const auto clock = "clock " + juce::String (s.deviationPpm >= 0.0 ? "+" : "") + juce::String (s.deviationPpm, 1) + " ppm";
            fields.push_back ({ ("fill " + juce::String (s.fillMs, 1) + "/" + juce::String (s.targetMs, 0) + " ms").toStdString(), 1 });
            fields.push_back ({ (clock + (s.outOfRange ? " (out of range)" : (s.locked ? "" : " (locking on)"))).toStdString(), 5, clock.toStdString() });
        }
        else
        {
            fields.push_back ({ "silent", 1 });
        }

        fields.push_back ({ "underruns " + std::to_string (s.underruns), 2, "under " + std::to_string (s.underruns) });
        fields.push_back ({ "overruns " + std::to_string (s.overruns), 2, "over " + std::to_string (s.overruns) });
        return fields;
    }

    juce::StringArray StreamPlayer::takeEvents()
    {
        juce::StringArray events;
        const auto s = status();
        const auto target = juce::String (s.targetMs, 0) + " ms";

        // Several underruns since the last call still give one sentence, carrying only the latest
        // gap.
        if (s.underruns > underrunsSaid)
            events.add ("Underrun: nothing arrived for " + juce::String (juce::roundToInt (s.lastGapMs))
                        + " ms; the sound faded out and starts again at the " + target + " target.");

        if (s.overruns > overrunsSaid)
            events.add ("Overrun: more than " + juce::String (engine->overrunLimitMs(), 0)
                        + " ms had gathered; re-centred to the " + target + " target.");

        // The warning is said once when out of range becomes true, and again only after it has
        // cleared and returned.
        if (s.outOfRange && ! outOfRangeSaid)
            events.add ("The stream's clock and the device's differ by more than the player corrects (1000 ppm): "
                        "it re-centres whenever the buffer runs over or dry.");

        // The counts are stored after every call, so each event is reported once.
        underrunsSaid = s.underruns;
        overrunsSaid = s.overruns;
        outOfRangeSaid = s.outOfRange;
        return events;
    }

    void StreamPlayer::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                                         int numSamples, const juce::AudioIODeviceCallbackContext&)
    {
        if (numOutputs <= 0 || engine == nullptr)
            return;

        // More frames than planned for (a device that changed its block): play in parts.
        const auto chunk = (int) spareChannel.size();

        // A block longer than the spare channel is rendered in parts: 8192 frames with 4096 spare
        // become two renders of 4096.
        for (int done = 0; done < numSamples;)
        {
            const auto n = juce::jmin (chunk, numSamples - done);
            auto* left = outputs[0] + done;
            // On a mono device the right channel is rendered into the spare buffer, then averaged
            // into the left.
            auto* right = numOutputs > 1 ? outputs[1] + done : spareChannel.data();
            engine->render (left, right, n);

            if (numOutputs == 1)
                for (int i = 0; i < n; ++i)
                    left[i] = 0.5f * (left[i] + right[i]);

            done += n;
        }

        // Outputs past the second are silenced, since the engine fills only two.
        for (int c = 2; c < numOutputs; ++c)
            std::fill (outputs[c], outputs[c] + numSamples, 0.0f);
    }
}
