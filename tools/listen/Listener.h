#pragma once

#include "LinkConnection.h"
#include "ListenStatus.h"
#include "Recording.h"
#include "StreamFigures.h"

#include <atomic>
#include <vector>

namespace velmorine
{
    class StreamPlayer;

    enum ListenExitCode
    {
        exitOk = 0,
        exitUsage = 1,
        exitNothingListening = 2,
        exitHandshakeRefused = 3,
        exitConnectionLost = 4,
        exitBrokenPacket = 5,
        exitCannotRecord = 6,
        exitNoAnswer = 7,
        exitCannotPlay = 8
    };

    struct ListenOptions
    {
        int port = 0;
        double seconds = 0.0;   // 0: no limit
        bool reconnect = false;
    };

    // The app's side of a run: connects, checks every packet, records it and plays it, shows what
    // comes, and with reconnect waits for the plug-in for as long as it takes.
    class Listener
    {
    public:
        // player: null without --play; with it, every packet's audio goes to it as well.
        Listener (const ListenOptions& options, Recording& recording, StreamPlayer* player, const std::atomic<bool>& interrupted);

        // The exit code of the whole run.
        int run();

    private:
        int session();
        int handshake (LinkConnection& connection);
        int awaitAnswer (LinkConnection& connection);
        int readPackets (LinkConnection& connection);
        bool keepPacket (const PacketHeader& header, const std::uint8_t* frameBytes);
        bool done() const;
        int finish (int code);
        void waitBeforeRetry (int why);

        const ListenOptions options;
        Recording& recording;
        StreamPlayer* const player;
        const std::atomic<bool>& interrupted;
        StreamFigures figures;
        ListenStatus status;
        std::vector<float> frameCopy;
        bool waitingSaid = false;
        bool everConnected = false;
    };
}
