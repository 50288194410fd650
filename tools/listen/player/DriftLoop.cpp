#include "DriftLoop.h"

#include <algorithm>
#include <cmath>

namespace velmorine
{
    namespace
    {
        // Critically damped: the fastest settling without overshoot of the fill.
        constexpr double damping = 1.0;

        double proportionalGain (double omega) { return 2.0 * damping * omega; }
        double integralGain (double omega) { return omega * omega; }
    }

    DriftLoop::DriftLoop (double limit) : maxDeviation (limit) {}

    void DriftLoop::reset()
    {
        deviationNow = 0.0;
        outOfRange = false;
        saturatedSeconds = 0.0;
        restart();
    }

    void DriftLoop::restart()
    {
        // Re-centred while correcting all it may: the clocks are further apart than it reaches.
        if (std::abs (deviationNow) >= maxDeviation)
            outOfRange = true;

        fastError = slowError = 0.0;
        reference = referenceSum = referenceTime = 0.0;
        envelopeAge = 0.0;
        envelopeLast = std::nan ("");
        quietSeconds = quietDeviationSum = 0.0;
        referencing = true;
        tracking = true;
        integral = deviationNow;
    }

    void DriftLoop::switchTo (bool narrow)
    {
        tracking = narrow;

        // Into the narrow band with the deviation of the quiet spell: the wide band's last value
        // carries the ripple of the packets; the average over the spell, plus what the fill did
        // meanwhile, carries the clock. Either way the integral starts at the clock found, and
        // the slew limit below carries the ratio smoothly to where the new band wants it.
        if (narrow && quietSeconds > 0.0)
            integral = quietDeviationSum / quietSeconds + (slowError - quietStartError) / quietSeconds;
        else
            integral = deviationNow;

        integral = std::clamp (integral, -maxDeviation, maxDeviation);
        quietSeconds = quietDeviationSum = 0.0;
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
        fastError += std::min (1.0, dt / wideFilterSeconds) * (e - fastError);
        slowError += std::min (1.0, dt / narrowFilterSeconds) * (e - slowError);

        if (tracking && std::abs (slowError) > widenAboveSeconds)
            switchTo (false);

        if (! tracking)
        {
            if (std::abs (slowError) < narrowBelowSeconds)
            {
                if (quietSeconds == 0.0)
                    quietStartError = slowError;
                quietSeconds += dt;
                quietDeviationSum += deviationNow * dt;
            }
            else
            {
                quietSeconds = quietDeviationSum = 0.0;
            }

            if (quietSeconds >= narrowAfterSeconds)
                switchTo (true);
        }

        const auto omega = tracking ? narrowOmega : wideOmega;
        const auto used = tracking ? slowError : fastError;

        const auto nextIntegral = std::clamp (integral + integralGain (omega) * used * dt, -limit, limit);
        const auto wanted = std::clamp (nextIntegral + proportionalGain (omega) * used, -limit, limit);
        const auto slew = (tracking ? narrowSlewPerSecond : wideSlewPerSecond) * dt;
        const auto applied = std::clamp (wanted, deviationNow - slew, deviationNow + slew);

        // While the slew holds the ratio back, the integral (the clock found) waits: it never runs
        // ahead and overshoots once the slew lets go.
        if (applied == wanted)
            integral = nextIntegral;

        deviationNow = applied;

        // At the limit with the fill still running away for seconds: out of range.
        const auto atLimit = std::abs (deviationNow) >= limit && used * deviationNow > 0.0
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
