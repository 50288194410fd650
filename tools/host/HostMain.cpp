// velmorine-host: a headless DAW stand-in. It loads the Velmorine Link bundle through JUCE's VST3
// hosting and feeds it a WAV file or a test signal in real time on an audio thread of its own,
// with a play head, so that the link can be seen working without a DAW.

#include "BundleDescription.h"
#include "HostClock.h"
#include "LinkWatch.h"
#include "common/CommandLine.h"
#include "common/StreamRates.h"
#include "common/WavFile.h"
#include "server/WireFormat.h"

#include <juce_audio_processors/juce_audio_processors.h>

#if JUCE_LINUX
 #include <X11/Xlib.h>
#endif

#include <atomic>
#include <cmath>
#include <csignal>
#include <limits>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace
{
    enum ExitCode
    {
        exitOk = 0,
        exitUsage = 1,
        exitCannotLoad = 2,
        exitBadInput = 3,
        exitCannotRecord = 4,
        exitNoJack = 5
    };

    const char* const kHelp =
        "velmorine-host: play audio into Velmorine Link without a DAW.\n"
        "\n"
        "Usage: velmorine-host [options] [PLUGIN.vst3]\n"
        "  PLUGIN.vst3          the bundle to load (default: the installed one beside this program,\n"
        "                       else the one this build made)\n"
        "  --rate HZ            sample rate, 8000 to 384000 (default: the input file's own rate, or\n"
        "                       48000); a file played at another rate than its own plays faster or\n"
        "                       slower, and the host says so\n"
        "  --block N            block size in frames, 1 to 16384 (default 256)\n"
        "  --input FILE.wav     play a mono or stereo WAV file instead of the built-in test signal\n"
        "                       (a tone sequence, different on left and right)\n"
        "  --signal ramp        instead of the tones, a ramp in which every sample differs (up to\n"
        "                       8 million frames) and right is -0.5 times left: any lost, repeated\n"
        "                       or altered sample shows in a bit-for-bit comparison\n"
        "  --seconds N          stop after N seconds (default: the file's length, or 5 s)\n"
        "  --mono               run the plug-in mono in, mono out (a mono file does this by itself;\n"
        "                       a stereo file is then mixed to mono)\n"
        "  --stopped            the play head reports stopped instead of playing\n"
        "  --pause-at S[,S...]  toggle playing / stopped at these times in seconds, each later than\n"
        "                       the one before\n"
        "  --record-input FILE.wav  write what was fed, as 32-bit float stereo (mono doubled)\n"
        "  --overwrite          let --record-input replace an existing file\n"
        "  --show-editor        open the plug-in's window (needs a display; without one, run\n"
        "                       xvfb-run -a velmorine-host --show-editor ...)\n"
        "  --clock wall|jack    pace the blocks by the wall clock (default) or by the frame clock of\n"
        "                       a running JACK server, as a DAW on JACK is paced\n"
        "  --clock-ppm P[,S:P...]  run that clock P ppm fast (negative: slow); from second S on, P\n"
        "  --halt-at S:D[,...]  stop processing at second S of the stream for D seconds, as a DAW\n"
        "                       that stops its audio does\n"
        "  --version            the version of this program\n"
        "  --help               this text\n"
        "\n"
        "The console shows the progress and each change of the plug-in's link: waiting for the app,\n"
        "connected, or the port busy.\n"
        "\n"
        "Example, with velmorine-listen waiting for the plug-in to come:\n"
        "  velmorine-host --seconds 10 &\n"
        "  velmorine-listen --reconnect --seconds 5\n"
        "\n"
        "Ctrl-C (or SIGTERM) ends the run early; it still finishes --record-input and exits 0.\n"
        "Exit codes: 0 done, 1 bad options (or no display for --show-editor), 2 the plug-in could not\n"
        "be loaded, 3 bad input file, 4 --record-input cannot be written, 5 no JACK server for\n"
        "--clock jack, or it stopped running.\n";

    constexpr double kMinSeconds = std::numeric_limits<double>::min(), kMaxSeconds = 1.0e6;

    std::atomic<bool> interrupted { false };
    void onInterrupt (int) { interrupted = true; }

#if JUCE_LINUX
    // A console host has no X error handler of its own, and Xlib's default one ends the process on
    // the first harmless error from a window-manager-less display.
    int reportXError (Display*, XErrorEvent*) { return 0; }
#endif

    // The bundle this program finds by itself: an installed one beside it (bin/../lib/vst3), else
    // the one its build tree made.
    juce::File defaultBundle()
    {
        const auto installed = juce::File::getSpecialLocation (juce::File::currentExecutableFile)
                                   .getParentDirectory()
                                   .getSiblingFile ("lib")
                                   .getChildFile ("vst3")
                                   .getChildFile ("Velmorine Link.vst3");
        return installed.exists() ? installed : juce::File (VELMORINE_DEFAULT_BUNDLE);
    }

    struct Options
    {
        juce::File plugin;
        double rate = 0.0;   // 0: the input file's rate, else 48000
        int block = 256;
        juce::File input;
        double seconds = -1.0;
        bool mono = false;
        bool playing = true;
        std::vector<double> toggles;
        juce::File recordInput;
        bool overwrite = false;
        bool showEditor = false;
        bool ramp = false;
        bool jackClock = false;
        velmorine::HostClock::Plan clockPlan;
    };

    // The built-in signal: a rising arpeggio on the left, the same a fifth lower on the right,
    // each note faded in and out, with a slow level drift so that no stretch of it repeats.
    struct TestSignal
    {
        double rate;

        void fill (juce::int64 frame, float& left, float& right) const
        {
            static const double notes[] = { 523.25, 659.25, 783.99, 1046.50 };
            const auto t = (double) frame / rate;
            const auto noteIndex = (int) std::fmod (t * 4.0, 4.0);
            const auto inNote = std::fmod (t, 0.25) / 0.25;
            const auto envelope = std::sin (juce::MathConstants<double>::pi * inNote);
            const auto drift = 0.8 + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * t / 7.31);
            left = (float) (0.5 * drift * envelope * std::sin (2.0 * juce::MathConstants<double>::pi * notes[noteIndex] * t));
            right = (float) (0.4 * drift * envelope * std::sin (2.0 * juce::MathConstants<double>::pi * notes[noteIndex] * (2.0 / 3.0) * t));
        }
    };

    // Every sample distinct and exact in float32, left different from right.
    void rampSample (juce::int64 frame, float& left, float& right)
    {
        left = (float) ((frame % 8000000) + 1) * (1.0f / 8388608.0f);
        right = -0.5f * left;
    }

    struct ScriptedPlayHead : juce::AudioPlayHead
    {
        std::atomic<bool> playing { true };
        std::atomic<juce::int64> position { 0 };

        juce::Optional<PositionInfo> getPosition() const override
        {
            PositionInfo info;
            info.setIsPlaying (playing.load());
            info.setTimeInSamples (position.load());
            return info;
        }
    };

    juce::File fileArgument (const std::string& text)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (text.c_str()));
    }

    // -1 to go on, else the exit code.
    int parse (velmorine::CommandLine& args, Options& o)
    {
        bool pluginGiven = false;

        while (! args.atEnd())
        {
            const auto arg = args.take();
            std::string text;
            long long whole = 0;
            bool ok = true;

            if (arg == "--help" || arg == "-h")
            {
                std::fputs (kHelp, stdout);
                return exitOk;
            }

            if (arg == "--version")
            {
                std::printf ("velmorine-host %s\n", VELMORINE_VERSION);
                return exitOk;
            }

            if (arg == "--mono")
                o.mono = true;
            else if (arg == "--stopped")
                o.playing = false;
            else if (arg == "--show-editor")
                o.showEditor = true;
            else if (arg == "--overwrite")
                o.overwrite = true;
            else if (arg == "--rate")
                ok = args.number (velmorine::kLowestStreamRate, velmorine::kHighestStreamRate, "a sample rate in hertz from " + velmorine::streamRateRange (" to "), o.rate);
            else if (arg == "--block")
            {
                ok = args.wholeNumber (1, 16384, "a whole number of frames from 1 to 16384", whole);
                o.block = (int) whole;
            }
            else if (arg == "--seconds")
                ok = args.number (kMinSeconds, kMaxSeconds, "a number of seconds above 0", o.seconds);
            else if (arg == "--input")
            {
                ok = args.value ("a WAV file", text);
                o.input = fileArgument (text);
            }
            else if (arg == "--record-input")
            {
                ok = args.value ("a WAV file to write", text);
                o.recordInput = fileArgument (text);
            }
            else if (arg == "--pause-at")
                ok = args.increasingNumbers (0.0, kMaxSeconds, "times in seconds, such as 2,4.5", o.toggles);
            else if (arg == "--clock")
            {
                ok = args.value ("wall or jack", text);
                if (ok && text != "wall" && text != "jack")
                    ok = args.fail ("--clock takes wall or jack, not '" + text + "'");
                o.jackClock = text == "jack";
            }
            else if (arg == "--clock-ppm" || arg == "--halt-at")
            {
                ok = args.value (arg == "--halt-at" ? "S:D pairs, such as 5:1.5" : "ppm, such as 300 or 300,30:-300", text);
                const auto parsed = arg == "--halt-at" ? velmorine::HostClock::parseHalts (text, o.clockPlan)
                                                       : velmorine::HostClock::parseDeviation (text, o.clockPlan);
                if (ok && ! parsed)
                    ok = args.fail (arg + " cannot read '" + text + "'");
            }
            else if (arg == "--signal")
            {
                ok = args.value ("ramp or tones", text);
                if (ok && text != "ramp" && text != "tones")
                    ok = args.fail ("--signal takes ramp or tones, not '" + text + "'");
                o.ramp = text == "ramp";
            }
            else if (! velmorine::looksLikeOption (arg) && ! pluginGiven)
            {
                o.plugin = fileArgument (arg);
                pluginGiven = true;
            }
            else if (! velmorine::looksLikeOption (arg))
                ok = args.fail ("one plug-in bundle at a time: '" + arg + "' follows '" + o.plugin.getFullPathName().toStdString() + "'");
            else
                ok = args.fail ("unknown option '" + arg + "'");

            if (! ok)
                return exitUsage;
        }

        if (! pluginGiven)
            o.plugin = defaultBundle();

        if (o.input != juce::File() && o.ramp)
        {
            args.fail ("--input and --signal ramp each choose what is played; give one of them");
            return exitUsage;
        }

        if (o.input != juce::File() && o.recordInput != juce::File()
            && (o.input == o.recordInput || velmorine::isSameFile (o.input.getFullPathName().toStdString(), o.recordInput.getFullPathName().toStdString())))
        {
            args.fail ("--record-input names the file that --input reads (" + o.input.getFullPathName().toStdString()
                       + "); writing it would destroy the input");
            return exitUsage;
        }

        return -1;
    }

    bool hasDisplay()
    {
#if JUCE_LINUX
        auto* display = XOpenDisplay (nullptr);

        if (display == nullptr)
            return false;

        XCloseDisplay (display);
#endif
        return true;
    }

    // The console: progress and the plug-in's link state, printed from the message thread so that
    // the audio thread never waits on output.
    class Console : private juce::Timer
    {
    public:
        Console (double totalSeconds, const std::atomic<juce::int64>& framesDone, double rate)
            : total (totalSeconds), done (framesDone), sampleRate (rate)
        {
            startTimer (100);
        }

        ~Console() override { stopTimer(); }

        void finish (bool early)
        {
            stopTimer();
            timerCallback();
            const auto played = elapsed();

            if (terminal)
                std::printf ("\r\033[K");

            if (early)
                std::printf ("stopped after %.1f s of %.1f s\n", played, total);
            else
                std::printf ("played %.1f / %.1f s\n", played, total);

            std::fflush (stdout);
        }

        double elapsed() const { return (double) done.load() / sampleRate; }

    private:
        void timerCallback() override
        {
            const auto state = velmorine::readLinkState (velmorine::wire::kDefaultPort);

            if (state != shownState && state != velmorine::LinkState::unknown)
            {
                // A plug-in that has not listened yet is the normal start; say it only after a second.
                if (state != velmorine::LinkState::notListening || shownState != velmorine::LinkState::unknown || ++ticksNotListening > 10)
                {
                    line (velmorine::describeLinkState (state, velmorine::wire::kDefaultPort));
                    shownState = state;
                }
            }

            const auto now = elapsed();

            if (terminal)
            {
                const auto cells = (int) std::round (juce::jlimit (0.0, 1.0, now / total) * 30.0);
                std::printf ("\r[%s%s] %.1f / %.1f s", juce::String::repeatedString ("#", cells).toRawUTF8(),
                             juce::String::repeatedString (".", 30 - cells).toRawUTF8(), now, total);
                std::fflush (stdout);
            }
            else if (now - lastShown >= 1.0 || lastShown < 0.0)
            {
                std::printf ("played %.1f / %.1f s\n", now, total);
                std::fflush (stdout);
                lastShown = now;
            }
        }

        void line (const std::string& text)
        {
            std::printf ("%s%s\n", terminal ? "\r\033[K" : "", text.c_str());
            std::fflush (stdout);
        }

        const double total;
        const std::atomic<juce::int64>& done;
        const double sampleRate;
        const bool terminal = isatty (STDOUT_FILENO) != 0;
        velmorine::LinkState shownState = velmorine::LinkState::unknown;
        int ticksNotListening = 0;
        double lastShown = -1.0;
    };

    // What the audio thread feeds: the file, the ramp or the tones, as left and right.
    struct Source
    {
        const Options& options;
        const velmorine::WavData& wav;
        TestSignal signal;

        void frame (juce::int64 index, float& l, float& r) const
        {
            if (options.input != juce::File())
            {
                const auto i = (size_t) index;
                const auto channels = (size_t) wav.channels;
                const bool inside = index < wav.numFrames();
                l = inside ? wav.interleaved[i * channels] : 0.0f;
                r = inside ? wav.interleaved[i * channels + channels - 1] : 0.0f;
            }
            else if (options.ramp)
            {
                rampSample (index, l, r);
            }
            else
            {
                signal.fill (index, l, r);
            }

            // Mono: a stereo file is mixed down; the generated signals give their left channel.
            if (options.mono)
                l = r = options.input != juce::File() && wav.channels == 2 ? 0.5f * (l + r) : l;
        }
    };
}

int main (int argc, char** argv)
{
    velmorine::CommandLine args ("velmorine-host", argc, argv);
    Options options;

    if (const auto code = parse (args, options); code >= 0)
        return code;

    velmorine::WavData wav;

    if (options.input != juce::File())
    {
        std::string error;

        if (! velmorine::readWav (options.input.getFullPathName().toStdString(), wav, error))
        {
            std::fprintf (stderr, "velmorine-host: %s\n", error.c_str());
            return exitBadInput;
        }

        const auto name = options.input.getFileName().toStdString();

        if (options.rate <= 0.0)
        {
            if (wav.sampleRate < velmorine::kLowestStreamRate || wav.sampleRate > velmorine::kHighestStreamRate)
            {
                std::fprintf (stderr, "velmorine-host: %s is at %.0f Hz, outside %s; give --rate to play it at another rate\n",
                              name.c_str(), wav.sampleRate, velmorine::streamRateRange ("..").c_str());
                return exitBadInput;
            }

            options.rate = wav.sampleRate;
        }
        else if (std::abs (options.rate - wav.sampleRate) > 0.5)
        {
            std::printf ("Note: %s is at %.0f Hz; played at %.0f Hz (--rate) it runs %.1f %% %s, and its pitch with it.\n",
                         name.c_str(), wav.sampleRate, options.rate, std::abs (options.rate / wav.sampleRate - 1.0) * 100.0,
                         options.rate > wav.sampleRate ? "fast" : "slow");
        }

        if (options.mono && wav.channels == 2)
            std::printf ("Note: --mono: %s is stereo; its two channels are mixed to one.\n", name.c_str());

        options.mono = options.mono || wav.channels == 1;

        if (options.seconds < 0.0)
            options.seconds = (double) wav.numFrames() / options.rate;
    }

    if (options.rate <= 0.0)
        options.rate = 48000.0;

    if (options.seconds < 0.0)
        options.seconds = 5.0;

    if (options.seconds <= 0.0)
    {
        std::fprintf (stderr, "velmorine-host: %s holds no audio\n", options.input.getFileName().toRawUTF8());
        return exitBadInput;
    }

    // The destination is checked before anything runs: a run must not end in a write error.
    velmorine::FloatWavWriter fedWriter;

    if (options.recordInput != juce::File())
    {
        std::string error;

        if (! fedWriter.create (options.recordInput.getFullPathName().toStdString(), options.overwrite, error)
            || ! fedWriter.begin (juce::roundToInt (options.rate), error))
        {
            std::fprintf (stderr, "velmorine-host: %s%s\n", error.c_str(),
                          options.recordInput.exists() && ! options.overwrite ? " (--overwrite replaces it)" : "");
            return exitCannotRecord;
        }
    }

    if (options.showEditor && ! hasDisplay())
    {
        std::fprintf (stderr, "velmorine-host: --show-editor needs an X display, and there is none (DISPLAY is %s).\n"
                              "Run it with a display, or in a virtual one: xvfb-run -a velmorine-host --show-editor ...\n",
                      std::getenv ("DISPLAY") != nullptr && *std::getenv ("DISPLAY") != 0 ? std::getenv ("DISPLAY") : "not set");
        return exitUsage;
    }

    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);

#if JUCE_LINUX
    XSetErrorHandler (reportXError);
#endif

    juce::ScopedJuceInitialiser_GUI juceRuntime;

    juce::PluginDescription description;
    juce::String error;

    if (! velmorine::describeBundle (options.plugin, description, error))
    {
        std::fprintf (stderr, "velmorine-host: cannot load %s: %s\n", options.plugin.getFullPathName().toRawUTF8(), error.toRawUTF8());
        return exitCannotLoad;
    }

    juce::VST3PluginFormat format;
    std::unique_ptr<juce::AudioPluginInstance> plugin (format.createInstanceFromDescription (description, options.rate, options.block, error));

    if (plugin == nullptr)
    {
        std::fprintf (stderr, "velmorine-host: cannot load %s: %s\n", options.plugin.getFullPathName().toRawUTF8(), error.toRawUTF8());
        return exitCannotLoad;
    }

    const auto channels = options.mono ? 1 : 2;
    const auto set = options.mono ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);

    if (! plugin->setBusesLayout (layout))
    {
        std::fprintf (stderr, "velmorine-host: the plug-in refused the %s layout\n", options.mono ? "mono" : "stereo");
        return exitCannotLoad;
    }

    ScriptedPlayHead playHead;
    playHead.playing = options.playing;
    plugin->setPlayHead (&playHead);
    plugin->prepareToPlay (options.rate, options.block);

    std::unique_ptr<juce::DocumentWindow> window;
    if (options.showEditor)
    {
        window = std::make_unique<juce::DocumentWindow> (description.name, juce::Colours::black, juce::DocumentWindow::closeButton);
        window->setUsingNativeTitleBar (true);
        window->setContentOwned (plugin->createEditorIfNeeded(), true);
        window->setVisible (true);
    }

    juce::String clockError;
    auto clock = options.jackClock ? velmorine::HostClock::jack (options.clockPlan, clockError)
                                   : velmorine::HostClock::wall (options.clockPlan);
    if (clock == nullptr)
    {
        std::fprintf (stderr, "velmorine-host: --clock jack: %s\n", clockError.toRawUTF8());
        return exitNoJack;
    }

    std::printf ("Playing %s into %s at %.0f Hz, %d-frame blocks, %s, %s, for %.1f s\n",
                 options.input != juce::File() ? options.input.getFileName().toRawUTF8() : (options.ramp ? "the ramp" : "the test signal"),
                 description.name.toRawUTF8(), options.rate, options.block, options.mono ? "mono" : "stereo",
                 options.playing ? "playing" : "stopped", options.seconds);
    std::fflush (stdout);

    std::atomic<juce::int64> framesDone { 0 };
    std::atomic<bool> recordFailed { false };
    std::atomic<bool> clockStopped { false };
    std::string recordError;
    Console console (options.seconds, framesDone, options.rate);
    const Source source { options, wav, TestSignal { options.rate } };

    // The audio thread, as in a DAW: blocks at their real-time due times; the main thread stays
    // JUCE's message thread for the plug-in's window and the console.
    std::thread audio ([&] {
        const auto totalFrames = (juce::int64) std::llround (options.seconds * options.rate);
        juce::AudioBuffer<float> buffer (channels, options.block);
        std::vector<float> fed ((size_t) options.block * 2);
        juce::MidiBuffer midi;
        size_t nextToggle = 0;

        for (juce::int64 done = 0; done < totalFrames && ! interrupted;)
        {
            const auto n = (int) juce::jmin ((juce::int64) options.block, totalFrames - done);
            buffer.setSize (channels, n, false, false, true);

            for (int i = 0; i < n; ++i)
            {
                float l, r;
                source.frame (done + i, l, r);
                buffer.setSample (0, i, l);
                if (channels > 1)
                    buffer.setSample (1, i, r);
                fed[(size_t) (2 * i)] = l;
                fed[(size_t) (2 * i + 1)] = r;
            }

            const auto elapsed = (double) done / options.rate;
            while (nextToggle < options.toggles.size() && options.toggles[nextToggle] <= elapsed)
            {
                playHead.playing = ! playHead.playing.load();
                ++nextToggle;
            }

            if (! clock->waitUntil (elapsed, interrupted))
            {
                clockStopped = ! interrupted;
                break;
            }
            playHead.position = done;
            plugin->processBlock (buffer, midi);

            if (fedWriter.isOpen() && ! fedWriter.write (fed.data(), n, recordError))
            {
                recordFailed = true;
                break;
            }

            done += n;
            framesDone = done;
        }

        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    audio.join();

    const auto planned = (juce::int64) std::llround (options.seconds * options.rate);
    console.finish (framesDone.load() < planned);

    std::string finishError;
    const bool recorded = ! recordFailed && fedWriter.finish (finishError);

    window.reset();
    plugin->releaseResources();
    plugin->setPlayHead (nullptr);
    plugin.reset();

    if (! recorded)
    {
        std::fprintf (stderr, "velmorine-host: %s\n", (recordFailed ? recordError : finishError).c_str());
        return exitCannotRecord;
    }

    // The feed ended early because its clock did: a run that did not happen is not a success.
    if (clockStopped)
    {
        std::fprintf (stderr, "velmorine-host: --clock jack: the JACK server stopped running its cycles\n");
        return exitNoJack;
    }

    return exitOk;
}
