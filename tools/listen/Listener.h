#pragma once

#include "Recording.h"
#include "server/AudioPacket.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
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
        StreamPlayer* player = nullptr;   // --play: every packet's audio goes to it as well
    };

    // The stream as received so far, for the status line and the summary.
    struct StreamFigures
    {
        juce::int64 frames = 0;
        juce::int64 packets = 0;
        std::uint32_t rate = 0;
        bool playing = false;
        int latePackets = 0;
        double connectedAt = 0.0;
        double firstAudioMs = -1.0;
        double lastPacketAt = 0.0;
        double lastPacketDurationMs = 0.0;
        float peakLeft = 0.0f, peakRight = 0.0f;
        juce::int64 packetsAtLastStatus = 0;
        double lastStatusAt = 0.0;

        double seconds() const { return rate > 0 ? (double) frames / rate : 0.0; }
    };

    // The app's side of the link: connects, performs the client's handshake, reads and checks every
    // packet, records it, and with reconnect waits for the plug-in for as long as it takes.
    class Listener
    {
    public:
        Listener (const ListenOptions& options, Recording& recording, const std::atomic<bool>& interrupted);

        // The exit code of the whole run.
        int run();

    private:
        enum class Wait
        {
            ready,
            closed,
            timedOut,
            interrupted,
            broken
        };

        int session();
        int handshake();
        int readPackets();
        bool take (const PacketHeader& header, const std::uint8_t* frames);
        bool done() const;
        int finish (int code);
        void waitBeforeRetry (int why);

        Wait readFrame (std::uint8_t& opcode, std::vector<std::uint8_t>& payload);
        Wait readExactly (void* data, size_t size, double deadline);
        bool writeAll (const void* data, size_t size);
        void sendClientFrame (std::uint8_t opcode, const std::uint8_t* payload, size_t size);

        void showStatus (bool final);
        void printSummary();
        void note (const char* format, ...);

        const ListenOptions options;
        Recording& recording;
        const std::atomic<bool>& interrupted;
        std::unique_ptr<juce::StreamingSocket> socket;
        StreamFigures stream;
        std::vector<float> frameCopy;
        juce::Random random;
        bool waitingSaid = false;
        bool everConnected = false;
        const bool isTerminal;
    };
}
