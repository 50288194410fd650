#include "DriftLoop.h"

#include <algorithm>
#include <cmath>

namespace velmorine
{
    DriftLoop::DriftLoop (double limit) : maxDeviation (limit) { reset(); }

    void DriftLoop::reset()
    {
        deviationNow = clock = 0.0;
        outOfRange = false;
        saturatedSeconds = 0.0;
        time = applied = 0.0;
        binNext = binCount = fitBins = 0;
        fitSlope = fitVariance = 0.0;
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
        envelopeAge = 0.0;
        envelopeLast = std::nan ("");
        quietSeconds = 0.0;
        referencing = true;

        // The fill starts again, so the sum the fit follows jumps: what comes now is fitted as a
        // line of its own, with the slope shared with the lines before it.
        ++segment;
        binTime = binSum = binSpan = 0.0;
    }

    void DriftLoop::startFinding()
    {
        tracking = false;
        quietSeconds = 0.0;
        clock = deviationNow;
        fitBins = std::min (binCount, (int) std::lround (refitBackSeconds / binSeconds));
        refit();
    }

    double DriftLoop::envelope (double error, double dt)
    {
        // Highest over the current span; each span's value holds until the next span ends.
        envelopeMax = envelopeAge == 0.0 ? error : std::max (envelopeMax, error);
        if (std::isnan (envelopeLast))
            envelopeLast = error;
        envelopeAge += dt;

        if (envelopeAge >= envelopeSeconds)
        {
            envelopeLast = envelopeMax;
            envelopeAge = 0.0;
        }

        return envelopeLast;
    }

    void DriftLoop::addToFit (double sum, double dt)
    {
        binTime += time * dt;
        binSum += sum * dt;
        binSpan += dt;

        if (binSpan < binSeconds)
            return;

        const auto t = binTime / binSpan, value = binSum / binSpan;

        // A bin far off the fitted line is not the clocks, which move the fill by a fraction of
        // a millisecond a second: packets held up by the machine and then let through at once.
        // The steps of a stream's blocks stay within the line's own spread; a burst leaves it.
        // What follows is fitted as a line of its own, so the burst does not bend the slope.
        double slope = 0.0;
        if (fittedDeviation (shortestFindingFitSeconds, slope)
            && std::abs (value - (lastMeanSum + slope * (t - lastMeanTime))) > std::max (jumpSeconds, 4.0 * fitSpread))
            ++segment;

        binSegments[(size_t) binNext] = segment;
        binTimes[(size_t) binNext] = t;
        binSums[(size_t) binNext] = value;
        binNext = (binNext + 1) % maxBins;
        binCount = std::min (binCount + 1, maxBins);
        fitBins = std::min (fitBins + 1, maxBins);
        binTime = binSum = binSpan = 0.0;
        refit();
    }

    void DriftLoop::refit()
    {
        // Least squares with one slope and an intercept for each stretch between re-centrings.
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

    double DriftLoop::update (double rawError, double dt)
    {
        const auto limit = maxDeviation;
        const auto error = envelope (rawError, dt);

        if (referencing)
        {
            referenceSum += error * dt;
            referenceTime += dt;

            if (referenceTime >= referenceSeconds)
            {
                reference = std::clamp (referenceSum / referenceTime, -largestReferenceSeconds, largestReferenceSeconds);
                referencing = false;
            }

            return deviationNow;
        }

        const auto e = error - reference;
        fastError += std::min (1.0, dt / fastFilterSeconds) * (e - fastError);
        slowError += std::min (1.0, dt / slowFilterSeconds) * (e - slowError);

        // The fill changes at the stream's deviation minus the one applied: with all that was
        // applied added back, what remains rises at the stream's deviation alone.
        time += dt;
        addToFit (e + applied, dt);

        if (tracking && std::abs (slowError) > widenAboveSeconds)
            startFinding();

        if (! tracking)
        {
            quietSeconds = std::abs (slowError) < narrowBelowSeconds ? quietSeconds + dt : 0.0;
            if (quietSeconds >= holdAfterSeconds)
                tracking = true;
        }

        double wanted = 0.0;
        if (tracking)
        {
            // Holding: the clock is the fit over the stretch since the clocks last changed (when
            // long enough; else what the finding loop settled on).
            double slope = 0.0;
            if (fittedDeviation (shortestHoldFitSeconds, slope))
                clock = std::clamp (slope, -limit, limit);
            wanted = clock + holdingGain * slowError;
        }
        else
        {
            // Finding: the fit over the seconds since the fill ran off, once they are enough to
            // trust, and a strong pull of the fill back to its target.
            double slope = 0.0;
            if (fittedDeviation (shortestFindingFitSeconds, slope))
                clock = std::clamp (slope, -limit, limit);
            wanted = clock + findingGain * fastError;
        }

        wanted = std::clamp (wanted, -limit, limit);
        const auto slew = (tracking ? holdingSlewPerSecond : findingSlewPerSecond) * dt;
        deviationNow = std::clamp (wanted, deviationNow - slew, deviationNow + slew);
        applied += deviationNow * dt;

        // At the limit with the fill still running away for seconds: out of range.
        const auto atLimit = std::abs (deviationNow) >= limit && slowError * deviationNow > 0.0
                             && (slowError - previousSlowError) * deviationNow > 0.0
                             && std::abs (slowError) > widenAboveSeconds;
        previousSlowError = slowError;
        saturatedSeconds = atLimit ? saturatedSeconds + dt : 0.0;

        if (saturatedSeconds >= 3.0)
            outOfRange = true;
        else if (tracking && std::abs (deviationNow) < 0.9 * limit)
            outOfRange = false;

        return deviationNow;
    }
}
