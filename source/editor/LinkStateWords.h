#pragma once

#include "server/WireFormat.h"

#include <string>

// The words for the link's states, as the plug-in's window says them; velmorine-host says the
// same of the plug-in it hosts. Plain C++, for the plug-in and the tools, which link different
// builds of JUCE.
namespace velmorine::linkWords
{
    constexpr const char* kConnected = "Connected to Velmorine";
    constexpr const char* kWaiting = "Waiting for Velmorine...";

    inline std::string portBusy (int port)
    {
        return "Port " + std::to_string (port) + " is busy";
    }

    // Where the app connects: ws://127.0.0.1:47800 for the default port.
    inline std::string address (int port)
    {
        return std::string ("ws://") + wire::kLoopbackAddress + ":" + std::to_string (port);
    }
}
