/*
 * Reads and writes RIFF WAVE files with plain byte handling and POSIX file calls. readWav loads
 * the whole file into memory, walks its chunks to the first data chunk after a fmt chunk, and
 * converts the samples to floats, scaling integers by their full range. FloatWavWriter expects
 * create, begin, write and finish in that order: create opens the file without emptying it, begin
 * empties it and writes a header for zero frames, write appends frames and rewrites the header
 * after each second of audio, and finish writes the final header and closes. Every header comes
 * from floatStereoHeader, whose sizes all follow from the frame count.
 */
#include "WavFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmorine
{
    namespace
    {
        // WAVE format tags, the fmt chunk's first field; an extensible file keeps its real tag at
        // the start of its sub-format.
        constexpr int kFormatPcm = 1;
        constexpr int kFormatFloat = 3;
        constexpr int kFormatExtensible = 0xfffe;

        // Little-endian read of 1 to 4 bytes: the last byte is shifted in first, so the bytes
        // 0x01, 0x02 give 0x0201.
        std::uint32_t le (const unsigned char* p, int bytes)
        {
            std::uint32_t v = 0;
            for (int i = bytes - 1; i >= 0; --i)
                v = (v << 8) | p[i];
            return v;
        }

        // Appends value's low bytes, least significant first, the mirror of le.
        void put (std::string& out, std::uint32_t value, int bytes)
        {
            for (int i = 0; i < bytes; ++i)
                out += (char) ((value >> (8 * i)) & 0xff);
        }

        // What the RIFF size counts besides the samples: "WAVE", the format, fact and data chunk heads.
        constexpr long long kRiffOverhead = 4 + (8 + 18) + (8 + 4) + 8;

        // A float WAV as readers expect one: an 18-byte format chunk (with its extension size, 0)
        // and a fact chunk with the frame count, as every format other than PCM has.
        std::string floatStereoHeader (int sampleRate, long long frames)
        {
            // Eight bytes a frame, two 32-bit floats: 1000 frames give 8000 data bytes and a RIFF
            // size of 8000 + 50.
            const auto dataBytes = (std::uint32_t) (frames * 8);
            std::string h = "RIFF";
            put (h, (std::uint32_t) kRiffOverhead + dataBytes, 4);
            h += "WAVEfmt ";
            put (h, 18, 4);
            put (h, kFormatFloat, 2);
            put (h, 2, 2);
            put (h, (std::uint32_t) sampleRate, 4);
            // Byte rate, then block align: the rate times 8 bytes a second and 8 bytes a frame,
            // followed by 32 bits a sample and the extension size 0.
            put (h, (std::uint32_t) sampleRate * 8, 4);
            put (h, 8, 2);
            put (h, 32, 2);
            put (h, 0, 2);
            h += "fact";
            put (h, 4, 4);
            put (h, (std::uint32_t) frames, 4);
            h += "data";
            put (h, dataBytes, 4);
            return h;
        }
    }

    bool readWav (const std::string& path, WavData& out, std::string& error)
    {
        std::ifstream in (path, std::ios::binary);
        // The whole file is read into memory at once.
        const std::vector<unsigned char> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());

        if (! in.is_open() || (! in.good() && ! in.eof()))
        {
            error = "cannot read " + path + ": " + std::strerror (errno);
            return false;
        }

        // At least the 12-byte RIFF head is needed: "RIFF", a 32-bit size that is not checked, and
        // "WAVE".
        if (bytes.size() < 12 || std::memcmp (bytes.data(), "RIFF", 4) != 0 || std::memcmp (bytes.data() + 8, "WAVE", 4) != 0)
        {
            error = path + " is not a WAV file";
            return false;
        }

        int format = 0, bits = 0;
        bool haveFormat = false;
        size_t pos = 12;

        // Each chunk is an 8-byte head, a four-letter id and a 32-bit little-endian size, then its
        // body; the loop ends when no whole head is left.
        while (pos + 8 <= bytes.size())
        {
            const auto* chunk = bytes.data() + pos;
            const size_t size = le (chunk + 4, 4);
            const auto* body = chunk + 8;
            // A size past the end of the file is cut to the bytes actually present, so a truncated
            // file still yields the samples it holds.
            const size_t available = std::min (size, bytes.size() - pos - 8);

            // A fmt body needs 16 bytes: tag, channels, rate, byte rate, block align and bits per
            // sample, the bits at offset 14.
            if (std::memcmp (chunk, "fmt ", 4) == 0 && available >= 16)
            {
                format = (int) le (body, 2);
                out.channels = (int) le (body + 2, 2);
                out.sampleRate = (double) le (body + 4, 4);
                bits = (int) le (body + 14, 2);

                // The extension's sub-format begins at byte 24 of the body, so 26 bytes must be
                // present to read its tag.
                if (format == kFormatExtensible && available >= 26)
                    format = (int) le (body + 24, 2);   // the sub-format's first two bytes

                haveFormat = true;
            }
            else if (std::memcmp (chunk, "data", 4) == 0 && haveFormat)
            {
                // A data chunk before any fmt chunk is skipped like an unknown one; the first data
                // chunk after one ends the read, whether it is supported or not.
                const bool supported = (format == kFormatFloat && bits == 32)
                                       || (format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32));

                if (out.channels < 1 || out.channels > 2 || ! supported)
                {
                    error = "unsupported WAV (use mono or stereo, 16, 24 or 32-bit PCM or 32-bit float)";
                    return false;
                }

                // Samples are counted from the bytes present and cut to whole frames: 10 bytes of
                // 16-bit stereo make 5 samples, of which 4, two frames, are kept.
                const auto bytesPerSample = (size_t) bits / 8;
                const auto samples = available / bytesPerSample;
                out.interleaved.resize (samples - samples % (size_t) out.channels);
                const auto* p = body;

                for (size_t i = 0; i < out.interleaved.size(); ++i, p += bytesPerSample)
                {
                    const auto raw = le (p, (int) bytesPerSample);

                    // Float samples keep their bit pattern. 16-bit ones are sign-extended by the
                    // cast and divided by 2^15; 24-bit ones are shifted up and arithmetically back
                    // down, so 0xFFFFFF becomes -1, then divided by 2^23; 32-bit ones are divided
                    // in double before narrowing.
                    if (format == kFormatFloat)
                        std::memcpy (&out.interleaved[i], &raw, 4);
                    else if (bits == 16)
                        out.interleaved[i] = (float) (std::int16_t) raw / 32768.0f;
                    else if (bits == 24)
                        out.interleaved[i] = (float) ((std::int32_t) (raw << 8) >> 8) / 8388608.0f;
                    else
                        out.interleaved[i] = (float) ((double) (std::int32_t) raw / 2147483648.0);
                }

                return true;
            }

            // Chunk bodies are padded to an even length: a size of 3 moves pos on by 8 + 3 + 1 =
            // 12.
            pos += 8 + size + (size & 1);
        }

        // Reached when no data chunk follows a fmt chunk, including a file with no fmt chunk at
        // all.
        error = path + " has no audio data";
        return false;
    }

    // The largest count whose RIFF size, 50 + 8 per frame, still fits 32 bits: (4294967295 - 50) /
    // 8 = 536870905 frames.
    const long long FloatWavWriter::maxFrames = (0xffffffffLL - kRiffOverhead) / 8;

    // The limit is kept between 1 and maxFrames, whatever is asked.
    FloatWavWriter::FloatWavWriter (long long frameLimit) : limit (std::clamp (frameLimit, 1LL, maxFrames)) {}

    FloatWavWriter::~FloatWavWriter()
    {
        std::string ignored;
        // finish does nothing when no file is open; its error is dropped, as a destructor has no
        // way to report it.
        finish (ignored);
    }

    bool FloatWavWriter::failed (const std::string& what, std::string& error)
    {
        // The message takes errno, so this must run straight after the call that failed.
        error = what + " " + filePath + ": " + std::strerror (errno);
        return false;
    }

    bool FloatWavWriter::create (const std::string& path, bool replaceExisting, std::string& error)
    {
        std::string ignored;
        // A file still open from an earlier create is finished first, its header completed.
        finish (ignored);
        filePath = path;
        rate = 0;
        frames = framesInHeader = 0;

        struct stat existing;
        // madeHere is true only when nothing existed at the path; finish removes only such a file,
        // and only if it never began.
        madeHere = ::stat (path.c_str(), &existing) != 0;

        // Refused whatever replaceExisting says: a folder is never replaced by a recording.
        if (! madeHere && S_ISDIR (existing.st_mode))
        {
            error = path + " is a folder; give a file name inside it";
            return false;
        }

        if (! madeHere && ! replaceExisting)
        {
            error = path + " already exists";
            return false;
        }

        // No O_TRUNC: a file to be replaced keeps its contents until audio arrives.
        const auto fd = ::open (path.c_str(), O_WRONLY | O_CREAT | (replaceExisting ? 0 : O_EXCL), 0666);

        // Without replaceExisting, O_EXCL also makes the open fail for a file made since the stat
        // above.
        if (fd < 0)
            return failed ("cannot write", error);

        // The FILE takes over the descriptor, so fclose in finish closes it; only when fdopen
        // fails is it closed by hand.
        file = ::fdopen (fd, "wb");

        if (file == nullptr)
        {
            ::close (fd);
            return failed ("cannot write", error);
        }

        return true;
    }

    bool FloatWavWriter::begin (int sampleRate, std::string& error)
    {
        if (file == nullptr || sampleRate <= 0)
            return false;

        struct stat info;
        // Only a regular file is emptied, and only here, so a file to be replaced loses its
        // contents once the rate is known.
        if (::fstat (::fileno (file), &info) == 0 && S_ISREG (info.st_mode) && ::ftruncate (::fileno (file), 0) != 0)
            return failed ("cannot write", error);

        // A rate above 0 marks the writer as begun; write refuses frames until then.
        rate = sampleRate;
        frames = framesInHeader = 0;
        const auto header = floatStereoHeader (rate, 0);

        if (std::fwrite (header.data(), 1, header.size(), file) != header.size() || std::fflush (file) != 0)
            return failed ("cannot write", error);

        return true;
    }

    bool FloatWavWriter::write (const float* interleavedStereo, int count, std::string& error)
    {
        if (file == nullptr || rate <= 0)
            return false;

        // A count of zero or less writes nothing and succeeds.
        if (count <= 0)
            return true;

        // A block that would cross the limit is refused whole, never written in part.
        if (count > framesLeft())
        {
            error = filePath + " is full: a WAV file holds at most 4 GiB";
            return false;
        }

        if (std::fwrite (interleavedStereo, 8, (size_t) count, file) != (size_t) count)
            return failed ("cannot write", error);

        frames += count;
        // The header is rewritten once a second of frames has gathered since the last update: at
        // 48000 Hz in 512-frame blocks, after the 94th block, 48128 frames.
        return frames - framesInHeader < rate || updateHeader (error);
    }

    bool FloatWavWriter::updateHeader (std::string& error)
    {
        // The whole header again, then back to the end: the frames written so far become readable
        // even if this program never gets to finish.
        const auto header = floatStereoHeader (rate, frames);

        // Flushing first puts the buffered frames on disk before the seek; seeking back to the end
        // lets the next fwrite append.
        if (std::fflush (file) != 0 || std::fseek (file, 0, SEEK_SET) != 0
            || std::fwrite (header.data(), 1, header.size(), file) != header.size()
            || std::fseek (file, 0, SEEK_END) != 0 || std::fflush (file) != 0)
            return failed ("cannot write", error);

        // framesInHeader advances only when the whole rewrite succeeded.
        framesInHeader = frames;
        return true;
    }

    bool FloatWavWriter::finish (std::string& error)
    {
        if (file == nullptr)
            return true;

        // A writer that never began has no header to complete and counts as ok.
        const bool ok = rate <= 0 || updateHeader (error);

        // A close failure is reported only when the header update worked, so the first error is
        // the one kept; file is cleared either way, as fclose releases the stream even when it
        // fails.
        if (std::fclose (file) != 0 && ok)
        {
            file = nullptr;
            return failed ("cannot write", error);
        }

        file = nullptr;

        // A file that existed before is left in place, untouched, since only begin empties it.
        if (rate <= 0 && madeHere)
            std::remove (filePath.c_str());

        return ok;
    }

    bool isSameFile (const std::string& a, const std::string& b)
    {
        struct stat first, second;
        // Both paths must exist; equal device and inode numbers mean the same file through any
        // link or spelling of the path.
        return ::stat (a.c_str(), &first) == 0 && ::stat (b.c_str(), &second) == 0
               && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }
}
