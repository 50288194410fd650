/*
 * Tests Recording and FloatWavWriter by writing stereo ramps in blocks to files in a private
 * temporary directory and reading them back. A frame limit of 1000 makes the change to a new file
 * come quickly. The tests check which file names are chosen and that the files, joined in the
 * order begun, hold the ramp exactly. They also check the notices that explain each new file and
 * the writer's refusal of frames past its limit. readBack checks each file's RIFF size against its
 * length before parsing it with readWav.
 */
#include "Recording.h"

#include "support/StereoRamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using velmorine::FloatWavWriter;
using velmorine::Recording;

namespace
{
    namespace fs = std::filesystem;

    // A directory of its own for each test, removed afterwards.
    struct WorkDir
    {
        WorkDir()
        {
            // mkdtemp replaces the XXXXXX in the buffer in place and creates the directory, so
            // pattern becomes the path; on failure path is left empty.
            std::string pattern = (fs::temp_directory_path() / "velmorine-recording-XXXXXX").string();
            path = ::mkdtemp (pattern.data()) != nullptr ? pattern : std::string();
        }
        ~WorkDir() { fs::remove_all (path); }

        // Builds the path of a name inside the directory as a string, the form Recording and
        // readWav take.
        std::string operator/ (const std::string& name) const { return (fs::path (path) / name).string(); }

        std::vector<std::string> files() const
        {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator (path))
                names.push_back (entry.path().filename().string());
            // Directory order is unspecified, so names are sorted to compare with expected lists,
            // which are written in sorted order.
            std::sort (names.begin(), names.end());
            return names;
        }

        std::string path;
    };

    using velmorine::test::stereoRamp;

    // The file as a reader finds it, after checking that its RIFF size counts exactly its bytes.
    velmorine::WavData readBack (const std::string& path)
    {
        std::ifstream in (path, std::ios::binary);
        const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
        EXPECT_GE (bytes.size(), 8u) << path;
        // The guard keeps a short file from being indexed past its end; EXPECT_GE reports it
        // without stopping the read.
        if (bytes.size() >= 8)
        {
            // Bytes 4 to 7 hold the little-endian RIFF size, which counts everything after the
            // first 8 bytes, hence the + 8.
            const auto riffSize = (std::uint32_t) bytes[4] | (std::uint32_t) bytes[5] << 8 | (std::uint32_t) bytes[6] << 16 | (std::uint32_t) bytes[7] << 24;
            EXPECT_EQ ((size_t) riffSize + 8, bytes.size()) << path;
        }

        velmorine::WavData data;
        std::string error;
        EXPECT_TRUE (velmorine::readWav (path, data, error)) << error;
        return data;
    }

    // Writes total frames of the ramp in blocks of the given size at one rate.
    void writeRamp (Recording& recording, std::uint32_t rate, int first, int total, int block)
    {
        for (int done = 0; done < total; done += block)
        {
            // The last block may be shorter: 2500 frames in blocks of 300 are eight of 300 and one
            // of 100.
            const auto n = std::min (block, total - done);
            const auto v = stereoRamp (first + done, n);
            std::string error;
            // An ASSERT in a void helper returns only from the helper; the calling test goes on.
            ASSERT_TRUE (recording.write (rate, v.data(), n, error)) << error;
        }
    }
}

TEST (Recording, AFullFileGoesOnInTheNextWithNoFrameLostOrRepeated)
{
    struct Case
    {
        int block, total;
        std::vector<std::pair<std::string, int>> files;   // name, frames
    };

    // Files of 1000 frames: blocks that cross the end, that land on it (no empty file follows), and
    // one block bigger than two files.
    const std::vector<Case> cases {
        { 300, 2500, { { "take-48000Hz-2.wav", 500 }, { "take-48000Hz.wav", 1000 }, { "take.wav", 1000 } } },
        { 500, 1000, { { "take.wav", 1000 } } },
        { 500, 2000, { { "take-48000Hz.wav", 1000 }, { "take.wav", 1000 } } },
        { 2500, 2500, { { "take-48000Hz-2.wav", 500 }, { "take-48000Hz.wav", 1000 }, { "take.wav", 1000 } } },
        { 999, 1001, { { "take-48000Hz.wav", 1 }, { "take.wav", 1000 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ("blocks of " + std::to_string (c.block) + ", " + std::to_string (c.total) + " frames");
        WorkDir dir;
        {
            Recording recording (1000);
            std::string error;
            ASSERT_TRUE (recording.create (dir / "take.wav", false, error)) << error;
            writeRamp (recording, 48000, 0, c.total, c.block);
            EXPECT_EQ (recording.framesWritten(), c.total);
            ASSERT_TRUE (recording.finish (error)) << error;
        }

        std::vector<std::string> expectedNames;
        for (const auto& f : c.files)
            expectedNames.push_back (f.first);
        ASSERT_EQ (dir.files(), expectedNames);

        // In the order they were begun, the files hold the ramp once, frame after frame.
        std::vector<float> joined;
        // Sorted names list the files opposite to the order begun: take.wav, then
        // take-48000Hz.wav, then take-48000Hz-2.wav. Walking in reverse therefore joins frames 0
        // to 999, 1000 to 1999, then 2000 onwards.
        for (auto f = c.files.rbegin(); f != c.files.rend(); ++f)
        {
            const auto data = readBack (dir / f->first);
            EXPECT_EQ (data.sampleRate, 48000.0) << f->first;
            EXPECT_EQ (data.numFrames(), f->second) << f->first;
            joined.insert (joined.end(), data.interleaved.begin(), data.interleaved.end());
        }
        EXPECT_EQ (joined, stereoRamp (0, c.total));
    }
}

TEST (Recording, TellsWhyItWentOnInAnotherFile)
{
    WorkDir dir;
    Recording recording (1000);
    std::string error;
    ASSERT_TRUE (recording.create (dir / "take.wav", false, error)) << error;

    writeRamp (recording, 48000, 0, 800, 800);
    // No new file yet gives an empty notice. The second call after the last notice is also empty,
    // which shows a notice is handed out only once.
    EXPECT_EQ (recording.takeNewFileNotice(), "");

    // The change from 48000 to 44100 starts a new file named after the rate, although take.wav
    // still had room for 200 frames.
    writeRamp (recording, 44100, 800, 400, 400);
    EXPECT_EQ (recording.takeNewFileNotice(), "The sample rate changed to 44100 Hz: recording continues in " + (dir / "take-44100Hz.wav"));

    // The file begun at the new rate fills in its turn.
    writeRamp (recording, 44100, 1200, 700, 700);
    EXPECT_EQ (recording.takeNewFileNotice(),
               (dir / "take-44100Hz.wav") + " is full (a WAV file holds at most 4 GiB): recording continues in " + (dir / "take-44100Hz-2.wav"));
    EXPECT_EQ (recording.takeNewFileNotice(), "");
    ASSERT_TRUE (recording.finish (error)) << error;

    EXPECT_EQ (readBack (dir / "take.wav").interleaved, stereoRamp (0, 800));
    EXPECT_EQ (readBack (dir / "take-44100Hz.wav").interleaved, stereoRamp (800, 1000));
    EXPECT_EQ (readBack (dir / "take-44100Hz-2.wav").interleaved, stereoRamp (1800, 100));
}

TEST (FloatWavWriter, RefusesFramesPastItsLimitAndKeepsTheFileWhole)
{
    WorkDir dir;
    FloatWavWriter writer (1000);
    std::string error;
    ASSERT_TRUE (writer.create (dir / "full.wav", false, error)) << error;
    ASSERT_TRUE (writer.begin (48000, error)) << error;

    const auto v = stereoRamp (0, 1001);
    ASSERT_TRUE (writer.write (v.data(), 600, error)) << error;
    // 600 + 401 is one frame over the limit of 1000, so the whole block is refused. The 400 that
    // follow fit exactly and leave framesLeft at 0.
    EXPECT_FALSE (writer.write (v.data() + 2 * 600, 401, error));
    EXPECT_EQ (error, (dir / "full.wav") + " is full: a WAV file holds at most 4 GiB");
    ASSERT_TRUE (writer.write (v.data() + 2 * 600, 400, error)) << error;
    EXPECT_EQ (writer.framesLeft(), 0);
    ASSERT_TRUE (writer.finish (error)) << error;

    EXPECT_EQ (readBack (dir / "full.wav").interleaved, stereoRamp (0, 1000));
}

TEST (FloatWavWriter, HoldsAtMostWhatItsHeaderCanCount)
{
    // What the RIFF size counts besides the samples, read off a file this writer made.
    WorkDir dir;
    {
        FloatWavWriter writer;
        std::string error;
        const auto v = stereoRamp (0, 3);
        ASSERT_TRUE (writer.create (dir / "small.wav", false, error) && writer.begin (48000, error) && writer.write (v.data(), 3, error)
                     && writer.finish (error))
            << error;
    }
    const auto bytes = (long long) fs::file_size (dir / "small.wav");
    // File size less the 8-byte RIFF header and 3 frames of two 4-byte floats gives what the RIFF
    // size counts besides the samples.
    const auto overhead = bytes - 8 - 3 * 8;

    // The last frame that fits leaves the 32-bit size whole; one more would wrap it.
    EXPECT_LE (overhead + 8 * FloatWavWriter::maxFrames, 0xffffffffLL);
    EXPECT_GT (overhead + 8 * (FloatWavWriter::maxFrames + 1), 0xffffffffLL);
    EXPECT_EQ (FloatWavWriter().framesLeft(), FloatWavWriter::maxFrames);
    // A limit above maxFrames is cut down to maxFrames.
    EXPECT_EQ (FloatWavWriter (FloatWavWriter::maxFrames + 5).framesLeft(), FloatWavWriter::maxFrames);
}
