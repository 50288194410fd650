#pragma once

#include "HostClock.h"
#include "common/CommandLine.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace velmorine
{
    enum HostExitCode
    {
        exitOk = 0,
        exitUsage = 1,
        exitCannotLoad = 2,
        exitBadInput = 3,
        exitCannotRecord = 4,
        exitNoJack = 5
    };

    struct HostOptions
    {
        juce::File plugin;
        double rate = 0.0;   // 0: the input file's rate, else 48000
        int block = 256;
        juce::File input;
        double seconds = -1.0;   // below 0: the input file's length, else 5 s
        bool mono = false;
        bool playing = true;
        std::vector<double> toggles;
        juce::File recordInput;
        bool overwrite = false;
        bool showEditor = false;
        bool ramp = false;
        bool jackClock = false;
        HostClock::Plan clockPlan;
    };

    // Reads the command line into options: -1 to go on, else the exit code (after --help,
    // --version, or the message of a refusal).
    int parseHostOptions (CommandLine& args, HostOptions& options);
}
