/*
 * Works out what this process does with a TCP port by matching the kernel's socket tables against
 * its own open sockets. readRows collects the IPv4 and IPv6 rows whose local port matches,
 * ownSocketInodes lists the socket inodes behind this process's file descriptors, and
 * readLinkState combines the two into one LinkState. describeLinkState turns that state into a
 * console line. Off Linux the state is always unknown.
 */
#include "LinkWatch.h"

#include "editor/LinkStateWords.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <vector>
#include <sstream>

#if defined(__linux__)
 #include <dirent.h>
 #include <unistd.h>
#endif

namespace velmorine
{
    namespace
    {
        // The kernel's hex codes in the st column for a listening and for an established socket.
        constexpr const char* kListen = "0A";
        constexpr const char* kEstablished = "01";

        struct Row
        {
            int localPort = 0;
            std::string state;
            unsigned long inode = 0;
        };

#if defined(__linux__)
        std::set<unsigned long> ownSocketInodes()
        {
            std::set<unsigned long> inodes;

            if (auto* fds = ::opendir ("/proc/self/fd"))
            {
                while (auto* entry = ::readdir (fds))
                {
                    // The buffer is one byte longer than readlink may fill, so the link text stays
                    // terminated.
                    char target[64] = {};
                    const auto path = std::string ("/proc/self/fd/") + entry->d_name;
                    const auto length = ::readlink (path.c_str(), target, sizeof (target) - 1);

                    // A socket's link reads as socket:[inode]; the . and .. entries fail readlink
                    // and, like links to files, are skipped.
                    if (length > 0 && std::string (target, (size_t) length).rfind ("socket:[", 0) == 0)
                        inodes.insert (std::strtoul (target + 8, nullptr, 10));
                }

                ::closedir (fds);
            }

            return inodes;
        }
#endif

        // Rows of /proc/net/tcp and tcp6 on the port: "sl local remote st ... inode".
        bool readRows (int port, std::vector<Row>& rows)
        {
            bool any = false;

            for (const auto* table : { "/proc/net/tcp", "/proc/net/tcp6" })
            {
                std::ifstream in (table);

                if (! in)
                    continue;

                any = true;
                std::string line;
                // The first line is the column header.
                std::getline (in, line);

                while (std::getline (in, line))
                {
                    std::istringstream fields (line);
                    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
                    unsigned long inode = 0;

                    // Lines that do not parse all the way to the inode field are skipped.
                    if (! (fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                        continue;

                    const auto colon = local.rfind (':');

                    // The local address ends in the port, in hex, after its last colon: port 47800
                    // appears as BAB8.
                    if (colon == std::string::npos || std::strtol (local.c_str() + colon + 1, nullptr, 16) != port)
                        continue;

                    rows.push_back ({ port, state, inode });
                }
            }

            // True when at least one table could be opened, even with no matching row, so no rows
            // means notListening rather than unknown.
            return any;
        }
    }

    LinkState readLinkState (int port)
    {
#if defined(__linux__)
        std::vector<Row> rows;

        if (! readRows (port, rows))
            return LinkState::unknown;

        const auto own = ownSocketInodes();
        bool listening = false, connected = false, otherListens = false;

        for (const auto& row : rows)
        {
            // A row counts as ours only when its nonzero inode is one of this process's sockets;
            // established rows of other processes are ignored.
            const bool ours = row.inode != 0 && own.count (row.inode) > 0;

            if (row.state == kListen)
                (ours ? listening : otherListens) = true;
            else if (row.state == kEstablished && ours)
                connected = true;
        }

        // Checked in this order: a connection outranks listening, and this process's listener
        // outranks another program's.
        if (connected)
            return LinkState::connected;

        if (listening)
            return LinkState::waiting;

        return otherListens ? LinkState::portBusy : LinkState::notListening;
#else
        (void) port;
        return LinkState::unknown;
#endif
    }

    std::string describeLinkState (LinkState state, int port)
    {
        const std::string plugIn = "Velmorine Link: ";
        const auto address = linkWords::address (port);

        switch (state)
        {
            case LinkState::waiting: return plugIn + linkWords::kWaiting + " (" + address + ")";
            case LinkState::connected: return plugIn + linkWords::kConnected + " (" + address + ")";
            case LinkState::portBusy: return plugIn + linkWords::portBusy (port) + ": another program holds it; the plug-in tries again every second";
            case LinkState::notListening: return plugIn + "not listening on " + address + " yet";
            case LinkState::unknown: break;
        }

        // unknown gives an empty line.
        return {};
    }
}
