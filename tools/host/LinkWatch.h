#pragma once

#include <string>

namespace velmorine
{
    // What the hosted plug-in is doing with the link's port. The host cannot ask the plug-in
    // (it has no parameters), so it reads the system's table of sockets for its own ones.
    enum class LinkState
    {
        unknown,        // the table cannot be read here
        notListening,   // nobody listens on the port yet
        waiting,        // this process listens: the plug-in waits for the app
        connected,      // this process holds a connection on the port: an app is served
        portBusy        // another program listens on the port
    };

    LinkState readLinkState (int port);

    // One line for the console, in the words of the plug-in's own window.
    std::string describeLinkState (LinkState state, int port);
}
