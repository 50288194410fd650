#pragma once

#include "common/WavFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmorine
{
    // The listener's --record file: made before connecting, so that a path that cannot be written
    // is found at once; begun at the stream's rate when audio arrives; continued in a file of its
    // own (FILE-<rate>Hz.wav) when the rate changes, since a WAV file has one rate, and when the
    // file is full, since a WAV file holds at most 4 GiB (a little over 3 hours at 48 kHz).
    class Recording
    {
    public:
        // A file this recording wrote, for the summary.
        struct File
        {
            std::string path;
            std::uint32_t rate = 0;
            long long frames = 0;
        };

        // framesPerFile: as many as a WAV file holds, or fewer, so that the change of file can be
        // tried quickly.
        explicit Recording (long long framesPerFile = FloatWavWriter::maxFrames) : writer (framesPerFile) {}

        // False, with the reason, when the file cannot be made (or exists, unless replaceExisting).
        bool create (const std::string& path, bool replaceExisting, std::string& error);

        bool isRequested() const { return ! requested.empty(); }

        // Writes frames at rate; the first call, every change of rate and a full file start a file.
        bool write (std::uint32_t rate, const float* interleavedStereo, int frames, std::string& error);

        bool finish (std::string& error);

        // Why the recording went on in another file, and which, when it did; else empty.
        std::string takeNewFileNotice();

        long long framesWritten() const { return frames; }

        // The files begun so far, in order.
        const std::vector<File>& files() const { return written; }

    private:
        std::string siblingFor (std::uint32_t rate) const;
        bool startFile (std::uint32_t rate, std::string& error);

        std::string requested;
        FloatWavWriter writer;
        std::uint32_t currentRate = 0;
        int filesBegun = 0;
        long long frames = 0;
        std::string notice;
        std::vector<File> written;
    };
}
