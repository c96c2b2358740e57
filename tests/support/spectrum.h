// Spectral measurements of rendered sound for tests and benchmarks: how far
// below a tone everything else that is not noise lies.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace bankplay_test {

// Magnitudes of the first half of the spectrum of x (its size a power of
// two), under a Kaiser window whose side lobes lie far below 120 dB.
inline std::vector<double> spectrum(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> a(n);
    const double beta = 20.0;
    auto i0 = [](double v) {
        double sum = 1, term = 1;
        for (int k = 1; k < 200; ++k) {
            term *= (v / (2.0 * k)) * (v / (2.0 * k));
            sum += term;
            if (term < 1e-18 * sum) break;
        }
        return sum;
    };
    const double norm = i0(beta);
    for (std::size_t i = 0; i < n; ++i) {
        const double r = 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) - 1.0;
        a[i] = x[i] * i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / norm;
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * M_PI / static_cast<double>(len);
        const std::complex<double> w(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wk(1);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k];
                const auto v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wk *= w;
            }
        }
    }
    std::vector<double> mag(n / 2);
    for (std::size_t i = 0; i < n / 2; ++i) mag[i] = std::abs(a[i]);
    return mag;
}

// How many dB the strongest component away from the tone (more than
// `guardHz` from it, and above 20 Hz) lies below the tone.
inline double spurRejectionDb(const std::vector<float>& x, double rate, double toneHz, double guardHz = 40.0) {
    const auto mag = spectrum(x);
    const double binHz = rate / static_cast<double>(x.size());
    double tone = 0, spur = 0;
    for (std::size_t i = 0; i < mag.size(); ++i) {
        const double hz = static_cast<double>(i) * binHz;
        if (std::fabs(hz - toneHz) <= guardHz) tone = std::max(tone, mag[i]);
        else if (hz > 20.0) spur = std::max(spur, mag[i]);
    }
    return 20.0 * std::log10(tone / std::max(spur, 1e-300));
}

}  // namespace bankplay_test
