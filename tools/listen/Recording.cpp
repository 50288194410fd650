#include "Recording.h"

#include <sys/stat.h>

namespace velmorine
{
    namespace
    {
        bool exists (const std::string& path)
        {
            struct stat info;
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
        const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        const auto stem = hasExtension ? requested.substr (0, dot) : requested;
        const auto extension = hasExtension ? requested.substr (dot) : std::string (".wav");
        const auto base = stem + "-" + std::to_string (rate) + "Hz";

        // Never over an existing file: the recording of an earlier run may stand there.
        auto candidate = base + extension;
        for (int n = 2; exists (candidate) && n < 1000; ++n)
            candidate = base + "-" + std::to_string (n) + extension;

        return candidate;
    }

    bool Recording::write (std::uint32_t rate, const float* interleavedStereo, int count, std::string& error)
    {
        if (! isRequested())
            return true;

        if (rate != currentRate)
        {
            if (filesBegun > 0)
            {
                if (! writer.finish (error))
                    return false;

                notice = siblingFor (rate);

                if (! writer.create (notice, false, error))
                    return false;
            }

            if (! writer.begin ((int) rate, error))
                return false;

            currentRate = rate;
            ++filesBegun;
        }

        if (! writer.write (interleavedStereo, count, error))
            return false;

        frames += count;
        return true;
    }

    bool Recording::finish (std::string& error)
    {
        return writer.finish (error);
    }

    std::string Recording::takeNewFileNotice()
    {
        auto text = std::move (notice);
        notice.clear();
        return text;
    }
}
