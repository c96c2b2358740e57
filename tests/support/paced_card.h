// The paced virtual sound card (tests/pacedcard) from the test's side: the
// ALSA configuration that makes it the default device, the environment that
// sends a program's sound there, and a reader of what it recorded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bankplay_test {

struct CardOptions {
    std::string recordPath;             // where the card records; empty: nowhere
    std::uint64_t failAfterFrames = 0;  // the card fails after so many frames played; 0: never
    std::string absentFile;             // opens fail while it exists; a failure creates it
    // An underrun stops the stream, as on a card (true), or the card waits
    // for the client's next write (false), so that the recording stays whole
    // whatever the machine's load: for tests of the sound, not of timing.
    bool xruns = false;
};

// The text of an asound.conf whose default device is the card.
std::string asoundConf(const CardOptions& options);
// Writes it to `path` (for ALSA_CONFIG_PATH); false when it cannot.
bool writeAsoundConf(const std::string& path, const CardOptions& options);

// NAME=value entries that make the player's audio, whichever engine it is
// built on, open the default ALSA device of the configuration at confPath.
std::vector<std::string> alsaEnvironment(const std::string& confPath);

// One stream of the card: from a prepare to the next.
struct Stream {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    std::uint32_t periodFrames = 0;
    std::uint32_t bufferFrames = 0;
    std::vector<float> samples;  // interleaved, at their frame numbers
    // Frame syncFrames[i] plays at syncNs[i] (CLOCK_MONOTONIC); empty when
    // the stream never started.
    std::vector<std::int64_t> syncNs;
    std::vector<std::uint64_t> syncFrames;
    std::vector<std::int64_t> writeNs;  // of each chunk written
    int xruns = 0;
    int stalls = 0;

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
    // When `frame` plays; -1 when the stream did not start by then.
    std::int64_t playNs(std::uint64_t frame) const;
    std::vector<float> channel(unsigned which) const;
};

struct Recording {
    bool readable = false;  // the file was there
    std::vector<Stream> streams;
    int lost = 0;  // failures on purpose
    int xruns() const;
    // A line per stream (rate, frames, starts, stalls, xruns), for failure
    // messages.
    std::string describe() const;
    // One channel of every stream on one timeline at `rate`: each stream
    // from where it started, its frames one after another (a stall of the
    // card moves none of them, so the sound stays as the client wrote it);
    // silence between streams. Streams at another rate are left out.
    std::vector<float> timeline(unsigned channel, std::uint32_t rate) const;
    // The play time of the first frame of any stream louder than threshold
    // and played at or after afterNs; -1 when there is none.
    std::int64_t firstSoundNs(float threshold, std::int64_t afterNs = 0) const;
};

Recording readRecording(const std::string& path);

// Follows a recording while the card writes it, to time a sound: the first
// frame louder than a threshold among the frames written from a given moment
// on, when it was written and when it played.
class SoundWatcher {
public:
    explicit SoundWatcher(std::string path) : path_(std::move(path)) {}
    // Looks for sound written at or after afterNs (CLOCK_MONOTONIC).
    void arm(std::int64_t afterNs, float threshold);
    // Reads what the card has added since; true once the sound has been
    // found and its play time is known.
    bool poll();
    std::int64_t writeNs() const { return writeNs_; }
    std::int64_t playNs() const { return playNs_; }
    int xruns() const { return xruns_; }
    int stalls() const { return stalls_; }

private:
    void timeFound();

    std::string path_;
    std::size_t offset_ = 0;
    std::string unparsed_;
    std::uint32_t rate_ = 0;
    std::uint32_t channels_ = 0;
    std::int64_t syncNs_ = -1;
    std::uint64_t syncFrame_ = 0;
    bool armed_ = false;
    std::int64_t afterNs_ = 0;
    float threshold_ = 0;
    std::int64_t foundFrame_ = -1;
    std::int64_t writeNs_ = -1;
    std::int64_t playNs_ = -1;
    int xruns_ = 0;
    int stalls_ = 0;
};

}  // namespace bankplay_test
