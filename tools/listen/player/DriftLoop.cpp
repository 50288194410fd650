#include "DriftLoop.h"

#include <algorithm>
#include <cmath>

namespace velmorine
{
    namespace
    {
        // The value two thirds of the way up the first count values; reorders them.
        double upperThird (double* values, int count)
        {
            const auto at = values + (count * 2) / 3;
            std::nth_element (values, at, values + count);
            return *at;
        }
    }

    DriftLoop::DriftLoop (double limit) : maxDeviation (limit) { reset(); }

    void DriftLoop::reset()
    {
        deviationNow = foundDeviation = wanted = 0.0;
        outOfRange = false;
        saturatedSeconds = 0.0;
        time = applied = 0.0;
        binNext = binCount = fitBins = 0;
        fitSlope = fitVariance = fitSpread = 0.0;
        // Most clocks agree within a few ppm: hold the ratio still until the fill says otherwise.
        tracking = true;
        restart();
    }

    void DriftLoop::restart()
    {
        // Re-centred while correcting all it may: the clocks are further apart than it reaches.
        if (std::abs (deviationNow) >= maxDeviation)
            outOfRange = true;

        fastError = slowError = previousSlowError = 0.0;
        reference = referenceSum = referenceTime = 0.0;
        quietSeconds = 0.0;
        referencing = true;
        wanted = deviationNow;
        binBlocks = 0;
        binTime = binSpan = 0.0;

        // The fill starts again, so the sum the fit follows jumps: what comes now is fitted as a
        // line of its own, with the slope shared with the lines before it.
        ++segment;
    }

    void DriftLoop::startFinding()
    {
        tracking = false;
        quietSeconds = 0.0;
        foundDeviation = deviationNow;
        fitBins = std::min (binCount, (int) std::lround (refitBackSeconds / binSeconds));
        refit();
    }

    void DriftLoop::addToFit (double t, double sum)
    {
        // A bin far off the fitted line is not the clocks, which move the fill by a fraction of
        // a millisecond a second: packets held up by the machine and then let through at once.
        // The steps of a stream's blocks stay within the line's own spread; a burst leaves it.
        // What follows is fitted as a line of its own, so the burst does not bend the slope.
        double slope = 0.0;
        if (fittedDeviation (shortestFindingFitSeconds, slope)
            && std::abs (sum - (lastMeanSum + slope * (t - lastMeanTime))) > std::max (jumpSeconds, 4.0 * fitSpread))
            ++segment;

        binSegments[(size_t) binNext] = segment;
        binTimes[(size_t) binNext] = t;
        binSums[(size_t) binNext] = sum;
        binNext = (binNext + 1) % maxBins;
        binCount = std::min (binCount + 1, maxBins);
        fitBins = std::min (fitBins + 1, maxBins);
        refit();
    }

    void DriftLoop::refit()
    {
        // Least squares with one slope and an intercept for each stretch (re-centrings and bursts
        // start a new one).
        const auto at = [this] (int i) { return (size_t) ((binNext - fitBins + i + maxBins) % maxBins); };
        double covariance = 0.0, variance = 0.0, spread = 0.0;

        for (int first = 0; first < fitBins;)
        {
            int end = first + 1;
            while (end < fitBins && binSegments[at (end)] == binSegments[at (first)])
                ++end;

            double meanTime = 0.0, meanSum = 0.0;
            for (int i = first; i < end; ++i)
            {
                meanTime += binTimes[at (i)];
                meanSum += binSums[at (i)];
            }
            meanTime /= end - first;
            meanSum /= end - first;

            for (int i = first; i < end; ++i)
            {
                const auto t = binTimes[at (i)] - meanTime;
                const auto v = binSums[at (i)] - meanSum;
                covariance += t * v;
                variance += t * t;
                spread += v * v;
            }

            lastMeanTime = meanTime;
            lastMeanSum = meanSum;
            first = end;
        }

        fitVariance = variance;
        fitSlope = variance > 0.0 ? covariance / variance : 0.0;
        // The bins' spread about the line (root mean square).
        fitSpread = fitBins > 0 ? std::sqrt (std::max (0.0, spread - fitSlope * covariance) / fitBins) : 0.0;
    }

    bool DriftLoop::fittedDeviation (double shortestSeconds, double& slope) const
    {
        // As much spread in time as one unbroken stretch of the shortest length has.
        const auto bins = shortestSeconds / binSeconds;
        if (fitVariance <= 0.0 || fitVariance < bins * shortestSeconds * shortestSeconds / 12.0 * 0.99)
            return false;

        slope = fitSlope;
        return true;
    }

    void DriftLoop::closeBin()
    {
        const auto span = binSpan;
        const auto t = binTime / binBlocks;
        const auto error = upperThird (blockErrors.data(), binBlocks);
        const auto sum = upperThird (blockSums.data(), binBlocks);
        binBlocks = 0;
        binTime = binSpan = 0.0;

        if (referencing)
        {
            referenceSum += error * span;
            referenceTime += span;

            if (referenceTime >= referenceSeconds - 1e-9)
            {
                reference = std::clamp (referenceSum / referenceTime, -largestReferenceSeconds, largestReferenceSeconds);
                referencing = false;
            }

            return;
        }

        const auto limit = maxDeviation;
        const auto e = error - reference;
        fastError += std::min (1.0, span / fastFilterSeconds) * (e - fastError);
        slowError += std::min (1.0, span / slowFilterSeconds) * (e - slowError);

        // The fill changes at the stream's deviation minus the one applied: with all that was
        // applied added back, what remains rises at the stream's deviation alone.
        addToFit (t, sum);

        if (tracking && std::abs (slowError) > widenAboveSeconds)
            startFinding();

        if (! tracking)
        {
            quietSeconds = std::abs (slowError) < narrowBelowSeconds ? quietSeconds + span : 0.0;
            if (quietSeconds >= holdAfterSeconds)
                tracking = true;
        }

        // The clock is the fit over the stretch since the clocks last changed, once it is long
        // enough to trust (until then what was found before); the fill is pulled to its target
        // gently while holding, strongly while finding.
        double slope = 0.0;
        if (fittedDeviation (tracking ? shortestHoldFitSeconds : shortestFindingFitSeconds, slope))
            foundDeviation = std::clamp (slope, -limit, limit);
        wanted = std::clamp (foundDeviation + (tracking ? holdingGain * slowError : findingGain * fastError), -limit, limit);

        // At the limit with the fill still running away for seconds: out of range.
        const auto atLimit = std::abs (deviationNow) >= limit && slowError * deviationNow > 0.0
                             && (slowError - previousSlowError) * deviationNow > 0.0
                             && std::abs (slowError) > widenAboveSeconds;
        previousSlowError = slowError;
        saturatedSeconds = atLimit ? saturatedSeconds + span : 0.0;

        if (saturatedSeconds >= outOfRangeAfterSeconds)
            outOfRange = true;
        else if (tracking && std::abs (deviationNow) < backInRangeBelow * limit)
            outOfRange = false;
    }

    double DriftLoop::update (double fillError, double dt)
    {
        blockErrors[(size_t) binBlocks] = fillError;
        blockSums[(size_t) binBlocks] = fillError + applied;
        ++binBlocks;
        binTime += time;
        binSpan += dt;

        if (binSpan >= binSeconds - 1e-9 || binBlocks == maxBinBlocks)
            closeBin();

        // The ratio moves towards what the loop wants no faster than the slew allows.
        const auto slew = (tracking ? holdingSlewPerSecond : findingSlewPerSecond) * dt;
        deviationNow = std::clamp (wanted, deviationNow - slew, deviationNow + slew);
        applied += deviationNow * dt;
        time += dt;
        return deviationNow;
    }
}
