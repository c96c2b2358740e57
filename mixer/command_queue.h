// Commands from the control thread to the audio thread: a single-producer,
// single-consumer ring of fixed capacity, allocated once. Pushing and popping
// never lock, allocate or wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace bankplay::mixer {

struct SampleMemory;

struct Command {
    enum Type : std::uint8_t { bind, play, stop, seek, rate, release, retire };
    Type type = bind;
    bool looping = false;
    std::uint32_t voice = 0;
    std::uint32_t value = 0;         // seek: frame; rate: Hz
    SampleMemory* memory = nullptr;  // bind, retire
};

class CommandQueue {
public:
    explicit CommandQueue(std::uint32_t capacityPowerOfTwo)
        : mask_(capacityPowerOfTwo - 1), slots_(new Command[capacityPowerOfTwo]) {}

    // Control thread. False when the ring is full.
    bool push(const Command& c) noexcept {
        const std::uint32_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) > mask_) return false;
        slots_[w & mask_] = c;
        write_.store(w + 1, std::memory_order_release);
        return true;
    }

    // Audio thread. False when there is nothing to take.
    bool pop(Command& c) noexcept {
        const std::uint32_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return false;
        c = slots_[r & mask_];
        read_.store(r + 1, std::memory_order_release);
        return true;
    }

    // Either thread: whether every pushed command has been taken.
    bool drained() const noexcept {
        return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
    }

private:
    const std::uint32_t mask_;
    std::unique_ptr<Command[]> slots_;
    alignas(64) std::atomic<std::uint32_t> write_{0};
    alignas(64) std::atomic<std::uint32_t> read_{0};
};

}  // namespace bankplay::mixer
