// The recording the paced card writes: a sequence of records, each an 8-byte
// header (a four-letter tag and the payload's length in bytes) and its
// payload, in the machine's byte order. Times are CLOCK_MONOTONIC
// nanoseconds, which every process on the machine shares, so a test can set
// them against the moment it typed a key.
//
//   PREP  the stream was (re)prepared: frame numbers start again at 0.
//   STRT  frame `frame` of the stream plays at `ns`; written at the start
//         and again on a resume after a pause.
//   DATA  frames written by the client: the time of the write, the number of
//         the chunk's first frame in the stream, and the samples as float,
//         interleaved.
//   XRUN  the client did not write in time: the stream stopped empty.
//   STAL  the same, on a card set to wait for the client: its clock stopped
//         and starts again (a new STRT) at the next write.
//   STOP  the stream was stopped (drop or drain) after `frame` frames played.
//   LOST  the card failed on purpose (the fail_after_frames setting).
#pragma once

#include <cstdint>

namespace pacedcard {

struct RecordHeader {
    char tag[4];
    std::uint32_t bytes;  // of the payload that follows
};

struct PrepRecord {
    std::uint32_t rate;
    std::uint32_t channels;
    std::uint32_t periodFrames;
    std::uint32_t bufferFrames;
};

struct StartRecord {
    std::int64_t ns;
    std::uint64_t frame;
};

// Followed by frames * channels floats.
struct DataRecord {
    std::int64_t writeNs;
    std::uint64_t frame;
    std::uint32_t frames;
    std::uint32_t channels;
};

struct EventRecord {
    std::int64_t ns;
    std::uint64_t frame;
};

}  // namespace pacedcard
