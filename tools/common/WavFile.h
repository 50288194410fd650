#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Just enough of RIFF WAVE for the tools: reading PCM (16, 24, 32 bit) and 32-bit float files of
// one or two channels, and writing 32-bit float stereo, so that samples keep every bit. Plain C++,
// so that the listener and the host, which link different builds of JUCE, can share it.
namespace velmorine
{
    struct WavData
    {
        double sampleRate = 0.0;
        int channels = 0;
        std::vector<float> interleaved;   // channels samples per frame

        long long numFrames() const { return channels > 0 ? (long long) (interleaved.size() / (size_t) channels) : 0; }
    };

    bool readWav (const std::string& path, WavData& out, std::string& error);

    // Writes a 32-bit float stereo WAV file as the frames arrive. The file is made at once, so that
    // a path that cannot be written is found before any work starts; the header is kept current
    // about once a second of audio, so that a run that is killed still leaves a readable file.
    class FloatWavWriter
    {
    public:
        // The most frames one file can hold: a WAV file counts its bytes in 32 bits, so past 4 GiB
        // its sizes would wrap and readers would see a short or broken file.
        static const long long maxFrames;

        // frameLimit: maxFrames, or fewer, so that what happens at the limit can be tried quickly.
        explicit FloatWavWriter (long long frameLimit = maxFrames);
        FloatWavWriter (const FloatWavWriter&) = delete;
        FloatWavWriter& operator= (const FloatWavWriter&) = delete;
        ~FloatWavWriter();

        // Makes the file: an existing file is refused unless replaceExisting, and is then emptied
        // only when the recording begins. On failure, error holds the reason in the system's words.
        bool create (const std::string& path, bool replaceExisting, std::string& error);

        // Writes the header for this rate; from here on the file is a valid WAV file.
        bool begin (int sampleRate, std::string& error);

        // Refuses, with the reason, frames that would take the file past its frame limit.
        bool write (const float* interleavedStereo, int frames, std::string& error);

        // Completes the header and closes the file. A file that this writer made but never began
        // holds no audio and is removed; a file it was to replace is left as it was.
        bool finish (std::string& error);

        bool isOpen() const { return file != nullptr; }
        bool hasBegun() const { return rate > 0; }
        long long framesWritten() const { return frames; }
        long long framesLeft() const { return limit - frames; }
        const std::string& path() const { return filePath; }

    private:
        bool updateHeader (std::string& error);
        bool failed (const std::string& what, std::string& error);

        long long limit;
        std::FILE* file = nullptr;
        std::string filePath;
        int rate = 0;
        long long frames = 0;
        long long framesInHeader = 0;
        bool madeHere = false;
    };

    // Whether two paths name the same existing file (the same inode, whatever links lead to it).
    bool isSameFile (const std::string& a, const std::string& b);
}
