#pragma once

#include <string>

namespace velmorine
{
    // The sample rates a stream may have, every rate a DAW runs at: velmorine-host plays at no
    // other, and the listener's player, whose buffer is sized for the highest, plays no other.
    constexpr double kLowestStreamRate = 8000.0;
    constexpr double kHighestStreamRate = 384000.0;

    // The range for a message, such as "8000 to 384000" with " to " between.
    inline std::string streamRateRange (const char* between)
    {
        return std::to_string ((int) kLowestStreamRate) + between + std::to_string ((int) kHighestStreamRate);
    }
}
