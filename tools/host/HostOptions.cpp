/*
 * Reads velmorine-host's command line into HostOptions in one pass. It returns an exit code when
 * the run should end now (help, version or a usage error), or -1 to go on. Each option writes its
 * own field; numbers and values are read through CommandLine, which reports their errors. After
 * the loop, a missing bundle is replaced by the default one and the options that interact are
 * checked. File arguments are resolved against the working directory.
 */
#include "HostOptions.h"

#include "common/StreamRates.h"
#include "common/WavFile.h"

#include <cstdio>
#include <limits>

namespace velmorine
{
    namespace
    {
        const std::string& helpText()
        {
            // Built once, on the first call. The rate range is inserted at run time, which is why
            // std::string concatenation is used from that point on.
            static const std::string text =
                "velmorine-host: play audio into Velmorine Link without a DAW.\n"
                "\n"
                "Usage: velmorine-host [options] [PLUGIN.vst3]\n"
                "  PLUGIN.vst3          the bundle to load; by default the first found of\n"
                "                       /usr/lib/vst3/" VELMORINE_PRODUCT_NAME ".vst3 (the Debian package's),\n"
                "                       ~/.vst3/" VELMORINE_PRODUCT_NAME ".vst3 (the archive's, unpacked) and the one\n"
                "                       this program's build made; it says which it loaded\n"
                "  --rate HZ            sample rate, "
                + streamRateRange (" to ")
                + " (default: the input file's own rate, or\n"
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
                  "It first says which bundle it loaded, with the plug-in's version. The console then shows\n"
                  "the progress and each change of the plug-in's link: waiting for the app, connected, or the\n"
                  "port busy.\n"
                  "\n"
                  "Example, with velmorine-listen waiting for the plug-in to come:\n"
                  "  velmorine-host --seconds 10 &\n"
                  "  velmorine-listen --reconnect --seconds 5\n"
                  "\n"
                  "Ctrl-C (or SIGTERM) ends the run early; it still finishes --record-input and exits 0.\n"
                  "Exit codes: 0 done, 1 bad options (or no display for --show-editor), 2 the plug-in could not\n"
                  "be loaded, 3 bad input file, 4 --record-input cannot be written, 5 no JACK server for\n"
                  "--clock jack, or it stopped running.\n";
            return text;
        }

        // The smallest positive normal double, so a range starting here takes any positive number
        // of seconds but rejects 0.
        constexpr double kMinSeconds = std::numeric_limits<double>::min(), kMaxSeconds = 1.0e6;

        // The bundle this program finds by itself, where each way of installing it puts it: the
        // Debian package, the archive unpacked as the README says, and this build's own tree.
        juce::File defaultBundle()
        {
            const juce::String name (VELMORINE_PRODUCT_NAME ".vst3");

            // The system folder is searched before ~/.vst3, and the first match wins. A bundle is
            // a directory, hence isDirectory.
            for (const auto& folder : { juce::File ("/usr/lib/vst3"), juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3") })
                if (folder.getChildFile (name).isDirectory())
                    return folder.getChildFile (name);

            // The build tree's path is returned without checking that it exists.
            return juce::File (VELMORINE_DEFAULT_BUNDLE);
        }

        juce::File fileArgument (const std::string& text)
        {
            // An absolute argument stays as given; a relative one is joined to the working
            // directory.
            return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (text.c_str()));
        }

        // The choices that only make sense together; false after saying why.
        bool consistent (CommandLine& args, const HostOptions& o)
        {
            // A default-constructed File here means the option was not given.
            if (o.input != juce::File() && o.ramp)
                return args.fail ("--input and --signal ramp each choose what is played; give one of them");

            // The check catches equal paths, and also different paths that isSameFile matches for
            // the same file.
            if (o.input != juce::File() && o.recordInput != juce::File()
                && (o.input == o.recordInput || isSameFile (o.input.getFullPathName().toStdString(), o.recordInput.getFullPathName().toStdString())))
                return args.fail ("--record-input names the file that --input reads (" + o.input.getFullPathName().toStdString()
                                  + "); writing it would destroy the input");

            return true;
        }
    }

    int parseHostOptions (CommandLine& args, HostOptions& o)
    {
        // Tells the first positional argument, which names the bundle, apart from any later one.
        bool pluginGiven = false;

        while (! args.atEnd())
        {
            const auto arg = args.take();
            std::string text;
            long long whole = 0;
            bool ok = true;

            // Help and version end the parse at once. Arguments after them are not read at all, so
            // even malformed ones after them do not matter.
            if (arg == "--help" || arg == "-h")
            {
                std::fputs (helpText().c_str(), stdout);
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
                ok = args.number (kLowestStreamRate, kHighestStreamRate, "a sample rate in hertz from " + streamRateRange (" to "), o.rate);
            else if (arg == "--block")
            {
                // On failure the loop returns exitUsage just below, so the assigned block size is
                // never used.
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
                // Each --clock sets the flag again, so the last one given wins.
                o.jackClock = text == "jack";
            }
            else if (arg == "--clock-ppm" || arg == "--halt-at")
            {
                ok = args.value (arg == "--halt-at" ? "S:D pairs, such as 5:1.5" : "ppm, such as 300 or 300,30:-300", text);
                // Both parsers clear their own list first. A repeated option therefore replaces
                // the earlier one, while --clock-ppm and --halt-at leave each other's list
                // untouched. Halts are sorted, so "12:0.5,5:1.5" becomes the halt at 5 s first.
                const auto parsed = arg == "--halt-at" ? HostClock::parseHalts (text, o.clockPlan)
                                                       : HostClock::parseDeviation (text, o.clockPlan);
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
            else if (! looksLikeOption (arg) && ! pluginGiven)
            {
                // Relative to the working directory, as the other file arguments are.
                o.plugin = fileArgument (arg);
                pluginGiven = true;
            }
            else if (! looksLikeOption (arg))
                ok = args.fail ("one plug-in bundle at a time: '" + arg + "' follows '" + o.plugin.getFullPathName().toStdString() + "'");
            else
                ok = args.fail ("unknown option '" + arg + "'");

            // The first failing argument ends the parse; its message has already been printed
            // through args.
            if (! ok)
                return exitUsage;
        }

        // Looked up only after all the arguments, so the file system is not searched when a bundle
        // is named.
        if (! pluginGiven)
            o.plugin = defaultBundle();

        // Checked last, so the order of options on the command line does not matter; -1 tells main
        // to go on.
        return consistent (args, o) ? -1 : exitUsage;
    }
}
