/*
 * Every global operator new passes through failsNow before taking memory from malloc or
 * posix_memalign, and every operator delete ends in release, which frees the block. failsNow
 * consults the calling thread's countdown first and then the process-wide one. The process-wide
 * countdown is armed either by failNth or, at the first allocation, from the environment. When an
 * allocation fails, the throwing forms throw std::bad_alloc and the nothrow forms return null.
 * Each thread also counts the blocks it allocates and frees.
 */
#include "tests/support/fail_alloc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace bankplay_test::fail_alloc {
namespace {

// Allocations left until the one that fails; 0 or below: none fails. All of
// it is constant-initialised, so allocations made before main see it.
std::atomic<std::int64_t> g_countdown{0};
// Set when the process-wide countdown makes an allocation fail and cleared by failNth; the
// per-thread countdown never sets it.
std::atomic<bool> g_hit{false};
// Once true, the environment is not consulted again.
std::atomic<bool> g_environmentRead{false};
// The same for the one thread that armed its own countdown, and that
// thread's blocks in use.
thread_local std::int64_t t_countdown = 0;
// Raised for each non-null block this thread allocates and lowered for each non-null block it
// deletes.
thread_local std::int64_t t_liveBlocks = 0;

// The environment is read at the first allocation, with no allocation of
// its own.
void readEnvironment() noexcept {
    // exchange lets only the first caller read the variable, even when threads race for it.
    if (g_environmentRead.exchange(true, std::memory_order_relaxed)) return;
    const char* n = std::getenv("BANKPLAY_FAIL_ALLOC");
    if (n == nullptr) return;
    const long long value = std::strtoll(n, nullptr, 10);
    // A value that is zero, negative or not a number leaves the seam disarmed.
    if (value > 0) g_countdown.store(value, std::memory_order_relaxed);
}

void markFile() noexcept {
    const char* path = std::getenv("BANKPLAY_FAIL_ALLOC_MARK");
    if (path == nullptr) return;
    // The file is only created, never written, and a failure to create it is ignored.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

bool failsNow() noexcept {
    // Example: failNthOnThisThread(2) passes the next allocation (2 to 1) and fails the one after
    // (1 to 0); the count then rests at 0 and fails nothing more. A per-thread failure returns
    // before the shared countdown, so it does not use up one of that countdown's allocations.
    if (t_countdown > 0) {
        --t_countdown;
        if (t_countdown == 0) return true;
    }
    readEnvironment();
    // A disarmed count is checked first so that it is not pushed further below zero by every
    // allocation.
    if (g_countdown.load(std::memory_order_relaxed) <= 0) return false;
    // fetch_sub returns the value before the decrement, so only the allocation that sees 1 fails:
    // failNth(3) lets two allocations through, fails the third and leaves the count at 0.
    if (g_countdown.fetch_sub(1, std::memory_order_relaxed) != 1) return false;
    g_hit.store(true, std::memory_order_relaxed);
    markFile();
    return true;
}

void* counted(void* block) noexcept {
    if (block != nullptr) ++t_liveBlocks;
    return block;
}

void* allocate(std::size_t bytes) noexcept {
    if (failsNow()) return nullptr;
    // A zero-byte request gets one byte, so it still returns a distinct, non-null block.
    return counted(std::malloc(bytes == 0 ? 1 : bytes));
}

void* allocateAligned(std::size_t bytes, std::align_val_t alignment) noexcept {
    if (failsNow()) return nullptr;
    // posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller ones are
    // raised, for instance 4 to 8 where pointers take 8 bytes.
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    void* block = nullptr;
    // A failed posix_memalign gives null, which counted leaves uncounted.
    return counted(::posix_memalign(&block, align, bytes == 0 ? 1 : bytes) == 0 ? block : nullptr);
}

void release(void* block) noexcept {
    // Deleting null changes no count, and free accepts null.
    if (block != nullptr) --t_liveBlocks;
    std::free(block);
}

void* allocateOrThrow(std::size_t bytes) {
    void* block = allocate(bytes);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void* allocateAlignedOrThrow(std::size_t bytes, std::align_val_t alignment) {
    void* block = allocateAligned(bytes, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

// Marking the environment as read first keeps a later first allocation from replacing this count
// with the variable's value; 0 disarms, because failsNow ignores counts of 0 or below.
void failNth(std::uint64_t n) noexcept {
    g_environmentRead.store(true, std::memory_order_relaxed);
    g_hit.store(false, std::memory_order_relaxed);
    g_countdown.store(static_cast<std::int64_t>(n), std::memory_order_relaxed);
}

bool hit() noexcept { return g_hit.load(std::memory_order_relaxed); }

// Only the calling thread's countdown changes; the process-wide countdown and hit are left alone.
void failNthOnThisThread(std::uint64_t n) noexcept { t_countdown = static_cast<std::int64_t>(n); }

std::int64_t liveBlocksOnThisThread() noexcept { return t_liveBlocks; }

}  // namespace bankplay_test::fail_alloc

using bankplay_test::fail_alloc::allocate;
using bankplay_test::fail_alloc::allocateAligned;
using bankplay_test::fail_alloc::allocateAlignedOrThrow;
using bankplay_test::fail_alloc::allocateOrThrow;
using bankplay_test::fail_alloc::release;

// The replaceable allocation functions, by the standard's signatures.
void* operator new(std::size_t bytes) { return allocateOrThrow(bytes); }
void* operator new[](std::size_t bytes) { return allocateOrThrow(bytes); }
// The nothrow forms hand the seam's null back to the caller instead of throwing.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes); }
// The aligned forms take the posix_memalign path, with the alignment raised as in allocateAligned.
void* operator new(std::size_t bytes, std::align_val_t a) { return allocateAlignedOrThrow(bytes, a); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return allocateAlignedOrThrow(bytes, a); }
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(bytes, a);
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(bytes, a);
}

// Every form, whether sized, aligned or nothrow, ends in release, because blocks from malloc and
// from posix_memalign are both given back with free.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
