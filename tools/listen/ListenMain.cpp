// velmorine-listen: the companion app's side of the link, for checking a set-up without the app.
// It connects as the app does, validates every audio packet, shows what arrives, and can record it.

#include "Listener.h"
#include "StreamPlayer.h"
#include "common/CommandLine.h"
#include "server/WireFormat.h"

#include <csignal>
#include <cstdio>
#include <limits>

namespace
{
    // The text --help prints; the ranges it names match the bounds parse passes on, such as 1 to
    // 65535 for --port and 5 to 500 for --latency.
    const char* const kHelp =
        "velmorine-listen: connect to Velmorine Link as the Velmorine app does, and show or record the audio.\n"
        "\n"
        "Usage: velmorine-listen [options]\n"
        "  --port N           port on 127.0.0.1, 1 to 65535 (default 47800)\n"
        "  --record FILE.wav  write what arrives as 32-bit float stereo WAV at the stream's rate;\n"
        "                     a rate change mid-stream, or a full file (a WAV file holds 4 GiB,\n"
        "                     3 hours at 48 kHz), goes on in a new file named FILE-<rate>Hz.wav\n"
        "  --overwrite        let --record replace an existing file\n"
        "  --seconds N        stop after N seconds of audio\n"
        "  --reconnect        wait for the plug-in when it is not there yet or goes away (a DAW\n"
        "                     restarting, the plug-in moved to another track, another app being\n"
        "                     served), for as long as it takes, and connect again\n"
        "  --play [DEVICE]    play the stream on an audio device as well, at the device's own rate\n"
        "                     and block size (default: a running JACK server, else ALSA's default)\n"
        "  --list-devices     the devices --play can use, as TYPE: NAME, then exit\n"
        "  --latency MS       how much audio --play keeps in hand, 5 to 500 (default 20): more rides\n"
        "                     out longer stalls of the DAW or the computer without a dropout, and is\n"
        "                     heard that much later\n"
        "  --version          the version of this program\n"
        "  --help             this text\n"
        "\n"
        "The status line shows playing or stopped, the seconds received, the peak levels, \"late N\n"
        "(>10 ms)\" (packets that came more than 10 ms after the audio of the packet before them had\n"
        "ended; they lose nothing, but many of them point to a stalled DAW or a busy computer), the\n"
        "rate and packets per second. With --play it also shows the device and its rate, the buffer's\n"
        "fill against its target, \"clock +N ppm\": how far the stream's clock runs from the device's,\n"
        "in parts per million (the player resamples to follow it; \"locking on\" while it is still\n"
        "finding it, \"out of range\" past 1000 ppm), and the underruns and overruns, each also told\n"
        "when it happens. In a narrow terminal the least needed of these are shortened or left out;\n"
        "playing or stopped and the seconds always stay. The summary at the end names each file\n"
        "recorded, with its frames and seconds.\n"
        "\n"
        "Example: record 5 s as soon as the plug-in is there:\n"
        "  velmorine-listen --reconnect --record take.wav --seconds 5\n"
        "\n"
        "Ctrl-C (or SIGTERM) stops cleanly: it finishes the recording, prints the summary and exits 0.\n"
        "Exit codes: 0 done, 1 bad options, 2 nothing listening, 3 the port answered but not as the\n"
        "plug-in would, 4 connection lost, 5 a broken packet arrived, 6 the recording cannot be written,\n"
        "7 no answer (the plug-in serves another app), 8 the audio device cannot be opened (or, for\n"
        "--list-devices, none was found).\n";

    // Set only by the signal handler and read by the Listener through the reference main hands it;
    // being atomic, the handler's store is seen by the listening loop.
    std::atomic<bool> interrupted { false };

    // Only stores the flag; the Listener decides when and how to stop.
    void onInterrupt (int) { interrupted = true; }

    // What parse fills in: an empty record means no recording, and an empty device is passed as it
    // is to StreamPlayer::open.
    struct Options
    {
        velmorine::ListenOptions listen;
        std::string record;
        bool overwrite = false;
        bool play = false, listDevices = false;
        std::string device;
        double latencyMs = 20.0;
    };

    // -1 to go on, else the exit code.
    int parse (velmorine::CommandLine& args, Options& options)
    {
        // Set before the loop, so a later --port replaces it.
        options.listen.port = velmorine::wire::kDefaultPort;

        while (! args.atEnd())
        {
            const auto arg = args.take();
            // Fresh for each argument; wholeNumber writes into a long long.
            long long port = 0;
            bool ok = true;

            if (arg == "--help" || arg == "-h")
            {
                std::fputs (kHelp, stdout);
                return velmorine::exitOk;
            }

            if (arg == "--version")
            {
                std::printf ("velmorine-listen %s\n", VELMORINE_VERSION);
                return velmorine::exitOk;
            }

            if (arg == "--reconnect")
                options.listen.reconnect = true;
            else if (arg == "--overwrite")
                options.overwrite = true;
            else if (arg == "--port")
            {
                ok = args.wholeNumber (1, 65535, "a port from 1 to 65535", port);
                // The cast keeps the value, since wholeNumber bounds it to 1..65535; when ok is
                // false the return below drops it.
                options.listen.port = (int) port;
            }
            else if (arg == "--record")
                ok = args.value ("a WAV file to write", options.record);
            else if (arg == "--play")
            {
                options.play = true;
                // The device name is optional: the next argument is taken only when valueFollows
                // says a value comes next, otherwise --play stays on with no device named.
                ok = ! args.valueFollows() || args.value ("an audio device", options.device);
            }
            else if (arg == "--list-devices")
                options.listDevices = true;
            else if (arg == "--latency")
                ok = args.number (5.0, 500.0, "a number of milliseconds from 5 to 500", options.latencyMs);
            else if (arg == "--seconds")
                ok = args.number (std::numeric_limits<double>::min(), 1.0e6, "a number of seconds above 0", options.listen.seconds);
            else
                ok = args.unknown (arg);

            // The first refused option ends parsing; the options read before it are never used.
            if (! ok)
                return velmorine::exitUsage;
        }

        // Every argument was accepted.
        return -1;
    }
}

int main (int argc, char** argv)
{
    velmorine::CommandLine args ("velmorine-listen", argc, argv);
    Options options;

    // Any code of 0 or more comes from --help, --version or a refused option and ends the program
    // at once.
    if (const auto code = parse (args, options); code >= 0)
        return code;

    // The destination is checked before connecting: a stream must not be met by a file error.
    velmorine::Recording recording;

    if (! options.record.empty())
    {
        // A relative path is made absolute against the working directory before the file is
        // created, so the error and the later recording name the same full path.
        const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (options.record.c_str())).getFullPathName().toStdString();
        std::string error;

        if (! recording.create (path, options.overwrite, error))
        {
            // The hint is added only when the file exists and --overwrite was not given.
            std::fprintf (stderr, "velmorine-listen: cannot record: %s%s\n", error.c_str(),
                          juce::File (path).existsAsFile() && ! options.overwrite ? " (--overwrite replaces it)" : "");
            return velmorine::exitCannotRecord;
        }
    }

    if (options.listDevices)
    {
        // The JUCE runtime lives only for this block, long enough to enumerate the devices.
        juce::ScopedJuceInitialiser_GUI juce;
        const auto devices = velmorine::StreamPlayer::listDevices();

        if (devices.isEmpty())
        {
            std::fprintf (stderr, "velmorine-listen: no audio output device was found. Check that a JACK server is running "
                                  "(or PipeWire's JACK layer, pipewire-jack), or that ALSA sees a sound card (aplay -l).\n");
            return velmorine::exitCannotPlay;
        }

        for (const auto& device : devices)
            std::printf ("%s\n", device.toRawUTF8());
        return velmorine::exitOk;
    }

    // Created only for --play; declared before player, so it is destroyed after the player.
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceRuntime;
    velmorine::StreamPlayer player;

    if (options.play)
    {
        juceRuntime = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
        juce::String error;

        // On failure nothing has been connected yet, and the error text comes from the player.
        if (! player.open (juce::String::fromUTF8 (options.device.c_str()), options.latencyMs, error))
        {
            std::fprintf (stderr, "velmorine-listen: cannot play: %s\n", error.toRawUTF8());
            return velmorine::exitCannotPlay;
        }

        std::fprintf (stderr, "Playing on %s, keeping %.0f ms in hand: heard that much after it arrives\n",
                      player.deviceDescription().toRawUTF8(), options.latencyMs);
    }

    // Our own process: a server that goes away must end the session, not this program.
    std::signal (SIGPIPE, SIG_IGN);
    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);

    // With --play off the Listener gets a null player; recording is passed either way, created or
    // not.
    velmorine::Listener listener (options.listen, recording, options.play ? &player : nullptr, interrupted);
    const auto code = listener.run();

    // What is buffered plays out and fades before the device closes.
    if (options.play)
    {
        // Polls every 10 ms until the player stops playing, giving up after about 100 polls, then
        // closes the device.
        player.endOfStream();
        for (int waited = 0; waited < 1000 && player.status().playing; waited += 10)
            juce::Thread::sleep (10);
        player.close();
    }

    // The Listener's code is the program's exit code.
    return code;
}
