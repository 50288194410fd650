/*
 * Writes the --record audio through a FloatWavWriter and spreads it across files. create makes the
 * requested file before any audio arrives. write starts a file on the first audio, at each change
 * of sample rate, and whenever the writer has no frames left. startFile finishes the previous file
 * and creates a sibling named from the requested path and the new rate. Each file begun is listed
 * with its path, rate and frame count. The reason for the latest change of file waits until
 * takeNewFileNotice collects it.
 */
#include "Recording.h"

#include <algorithm>

#include <sys/stat.h>

namespace velmorine
{
    namespace
    {
        bool exists (const std::string& path)
        {
            struct stat info;
            // A successful stat means something already stands at the path.
            return ::stat (path.c_str(), &info) == 0;
        }
    }

    bool Recording::create (const std::string& path, bool replaceExisting, std::string& error)
    {
        requested = path;
        return writer.create (path, replaceExisting, error);
    }

    std::string Recording::siblingFor (std::uint32_t rate) const
    {
        const auto slash = requested.find_last_of ('/');
        const auto dot = requested.find_last_of ('.');
        // A dot counts as an extension only after the last slash. For example, "takes/run.wav" at
        // 44100 Hz gives "takes/run-44100Hz.wav", while "out.d/take" gives
        // "out.d/take-44100Hz.wav".
        const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        const auto stem = hasExtension ? requested.substr (0, dot) : requested;
        const auto extension = hasExtension ? requested.substr (dot) : std::string (".wav");
        const auto base = stem + "-" + std::to_string (rate) + "Hz";

        // Never over an existing file: the recording of an earlier run may stand there.
        auto candidate = base + extension;
        // Taken names get numbers from 2 upward, as in "run-44100Hz-2.wav".
        for (int n = 2; exists (candidate) && n < 1000; ++n)
            candidate = base + "-" + std::to_string (n) + extension;

        return candidate;
    }

    bool Recording::startFile (std::uint32_t rate, std::string& error)
    {
        // The first file was already made by create. Later files finish the current one and create
        // a sibling that never replaces an existing file.
        if (filesBegun > 0)
        {
            // The reason is worked out before finish, while writer.path() still names the file
            // that was full.
            const auto reason = rate != currentRate ? "The sample rate changed to " + std::to_string (rate) + " Hz"
                                                    : writer.path() + " is full (a WAV file holds at most 4 GiB)";

            if (! writer.finish (error))
                return false;

            const auto next = siblingFor (rate);

            if (! writer.create (next, false, error))
                return false;

            notice = reason + ": recording continues in " + next;
        }

        if (! writer.begin ((int) rate, error))
            return false;

        currentRate = rate;
        ++filesBegun;
        written.push_back ({ writer.path(), rate, 0 });
        return true;
    }

    bool Recording::write (std::uint32_t rate, const float* interleavedStereo, int count, std::string& error)
    {
        if (! isRequested())
            return true;

        // currentRate starts at 0, so the first audio always starts a file here.
        if (rate != currentRate && ! startFile (rate, error))
            return false;

        while (count > 0)
        {
            if (writer.framesLeft() == 0 && ! startFile (rate, error))
                return false;

            // Limited to the frames the writer has left, so a full file splits a block: the rest
            // goes on in the next file on the loop's next turn.
            const auto part = (int) std::min<long long> (count, writer.framesLeft());

            if (! writer.write (interleavedStereo, part, error))
                return false;

            interleavedStereo += 2 * part;
            count -= part;
            frames += part;
            written.back().frames += part;
        }

        return true;
    }

    bool Recording::finish (std::string& error)
    {
        return writer.finish (error);
    }

    std::string Recording::takeNewFileNotice()
    {
        // Cleared after the move, so each notice is returned once and later calls return empty.
        auto text = std::move (notice);
        notice.clear();
        return text;
    }
}
