#pragma once

#include "Recording.h"
#include "StreamFigures.h"
#include "common/StatusLine.h"

namespace velmorine
{
    class StreamPlayer;

    // What velmorine-listen shows: the live status line on stdout (what has come, the levels, and
    // the player's part with --play), messages on stderr, and the summary at the end.
    class ListenStatus
    {
    public:
        // player: null without --play.
        explicit ListenStatus (StreamPlayer* player);

        // A message, on a line of its own in place of a status line drawn in place.
        void say (const char* format, ...);

        // The levels of frames that came, shown by the next status line.
        void measureLevels (const float* interleavedStereo, int frames);

        // The status line when one is due (4 times a second on a terminal, once a second
        // elsewhere), after any news from the player.
        void update (const StreamFigures& figures);

        // The stream's last status line, left for the summary to end.
        void showLast (const StreamFigures& figures);

        // What came, the files recorded and the player's underruns and overruns, on lines of their
        // own; interrupted: after a Ctrl-C, which the terminal has echoed where the cursor stood.
        void summary (const StreamFigures& figures, const Recording& recording, bool interrupted);

    private:
        void show (const StreamFigures& figures, double nowMs);

        StreamPlayer* const player;
        StatusLine line { stdout };
        float peakLeft = 0.0f, peakRight = 0.0f;
        long long packetsAtLastLine = 0;
        double lastLineAt = 0.0;
    };
}
