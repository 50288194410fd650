#pragma once

#include <cstddef>
#include <vector>

namespace velmorine::test
{
    // Interleaved stereo frames where frame n carries n on the left and -n on the right, so that any
    // loss, repeat or swap of frames or channels shows. Exact as floats up to 2^24 frames.
    inline std::vector<float> stereoRamp (int first, int count)
    {
        std::vector<float> v;
        v.reserve (2 * (std::size_t) count);
        for (int i = 0; i < count; ++i)
        {
            v.push_back ((float) (first + i));
            v.push_back ((float) -(first + i));
        }
        return v;
    }
}
