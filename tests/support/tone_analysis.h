// Measurements of rendered sound for tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bankplay_test {

// The frequency of a periodic signal, from the time between its first and last
// rising zero crossing (linearly interpolated); 0 when fewer than two.
inline double frequency(const std::vector<float>& x, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

// The frequency of a periodic signal from the median time between rising
// zero crossings: a dropped or repeated block breaks only the one or two
// periods around it, which the median ignores. 0 when fewer than minPeriods
// whole periods are found.
inline double frequencyByMedianPeriod(const std::vector<float>& x, double rate, std::size_t minPeriods = 2) {
    std::vector<double> periods;
    double previous = -1;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (previous >= 0) periods.push_back(t - previous);
            previous = t;
        }
    }
    if (periods.empty() || periods.size() < minPeriods) return 0;
    std::nth_element(periods.begin(), periods.begin() + static_cast<long>(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

inline double cents(double measured, double expected) { return 1200.0 * std::log2(measured / expected); }

inline float peak(const std::vector<float>& x) {
    float p = 0;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

// One channel of interleaved stereo frames.
inline std::vector<float> channel(const std::vector<float>& stereo, int which) {
    std::vector<float> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + static_cast<std::size_t>(which)];
    return out;
}

// Index of the last frame louder than threshold, or -1.
inline long lastSounding(const std::vector<float>& x, float threshold = 1e-4f) {
    for (std::size_t i = x.size(); i-- > 0;)
        if (std::fabs(x[i]) > threshold) return static_cast<long>(i);
    return -1;
}

// The amplitude of the component of x at hz (Hann-windowed), for telling the
// tones of a chord apart.
inline double amplitudeAt(const std::vector<float>& x, double hz, double rate) {
    double re = 0, im = 0, window = 0;
    const double n = static_cast<double>(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i);
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * t / n);
        re += w * x[i] * std::cos(2 * M_PI * hz * t / rate);
        im -= w * x[i] * std::sin(2 * M_PI * hz * t / rate);
        window += w;
    }
    return 2 * std::sqrt(re * re + im * im) / window;
}

}  // namespace bankplay_test
