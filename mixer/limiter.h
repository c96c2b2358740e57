// The output stage: a look-ahead limiter over interleaved stereo frames.
//
// Every frame is delayed by latency() frames. While no sample within the
// look-ahead goes beyond full scale the gain is exactly 1, so the mix comes
// out unaltered. A louder frame lowers the gain smoothly before it arrives:
// the gain is the moving average of the sliding minimum of the gain each
// frame needs, which never exceeds what the frame in the middle needs, and it
// comes back slowly afterwards. No sample leaves beyond full scale, and none
// is clipped.
#pragma once

#include <cstdint>

namespace bankplay::mixer {

class Limiter {
public:
    static constexpr std::uint32_t kLookahead = 64;  // frames

    static constexpr std::uint32_t latency() { return kLookahead - 1; }

    Limiter() noexcept {
        for (float& b : box_) b = 1.0f;
    }

    // Frames per second, for the release time.
    void setRate(std::uint32_t rate) noexcept;
    // Processes frames in place.
    void process(float* stereo, std::uint32_t frames) noexcept;
    void reset() noexcept;

private:
    float needed(float left, float right) const noexcept;

    // The delay line of input frames.
    float delay_[2 * kLookahead] = {};
    // Gains each input frame needs, for the sliding minimum: a ring of
    // (time, gain) pairs with increasing gains.
    std::uint64_t minTime_[kLookahead] = {};
    float minGain_[kLookahead] = {};
    std::uint32_t minHead_ = 0;
    std::uint32_t minCount_ = 0;
    // The last kLookahead minima, for the moving average.
    float box_[kLookahead] = {};
    double boxSum_ = kLookahead;
    std::uint32_t boxBelowOne_ = 0;
    std::uint64_t time_ = 0;
    float gain_ = 1.0f;
    float release_ = 1.0f / 2400;
};

}  // namespace bankplay::mixer
