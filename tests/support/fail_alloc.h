// An allocation-failure seam: a replacement of the global operator new and
// operator new[] (plain, nothrow and aligned) that can fail one chosen
// allocation, so tests reach the paths a program takes when memory runs out.
//
// Linked into a test program (the fail_alloc object library), it counts every
// allocation through operator new in the process, on every thread, or on one
// thread. Armed, the nth allocation from then on fails once: the throwing forms throw
// std::bad_alloc, the nothrow forms return null; every other allocation
// succeeds. malloc and calloc are not replaced: the sanitizers own them.
//
// A program that never calls the functions below is armed from its
// environment, for running a real program under the seam:
//   BANKPLAY_FAIL_ALLOC=N       the Nth allocation of the process fails;
//   BANKPLAY_FAIL_ALLOC_MARK=P  the file P is created when it does, so the
//                               caller learns whether the run got that far.
#pragma once

#include <cstdint>

namespace bankplay_test::fail_alloc {

// The nth allocation from now fails (1: the next one); 0 disarms.
void failNth(std::uint64_t n) noexcept;
// Whether the failure armed last has happened.
bool hit() noexcept;

// The same for the calling thread alone: its nth allocation from now fails,
// whatever other threads allocate; 0 disarms.
void failNthOnThisThread(std::uint64_t n) noexcept;
// The blocks the calling thread has allocated less those it has freed, for
// telling whether a failed step left anything behind.
std::int64_t liveBlocksOnThisThread() noexcept;

// Fails the nth allocation for the life of the object, and disarms after.
class Scope {
public:
    explicit Scope(std::uint64_t n) noexcept { failNth(n); }
    ~Scope() { failNth(0); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace bankplay_test::fail_alloc
