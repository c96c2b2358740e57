/*
 * Sets up and reads back the paced test sound card. asoundConf writes an ALSA configuration whose
 * default device is the card's plugin, with only the options that are set, and alsaEnvironment
 * points a child process at that file. The recording is a file of records, each a header with a
 * four-letter tag and a byte count. PREP opens a stream, STRT ties a frame to a monotonic time,
 * DATA holds interleaved float samples at a frame, and XRUN, STAL and LOST count events.
 * readRecording parses a finished file, while SoundWatcher reads a growing one piece by piece to
 * learn when the first sound played.
 */
#include "tests/support/paced_card.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/pacedcard/record_format.h"

namespace bankplay_test {

std::string asoundConf(const CardOptions& options) {
    std::ostringstream out;
    out << "pcm_type.bankplay_paced { lib \"" << PACED_CARD_MODULE << "\" }\n"
        << "pcm.!default {\n    type bankplay_paced\n";
    // The record path, frame limit and absent file are written only when set; the underrun mode is
    // always written.
    if (!options.recordPath.empty()) out << "    record \"" << options.recordPath << "\"\n";
    if (options.failAfterFrames > 0) out << "    fail_after_frames " << options.failAfterFrames << "\n";
    if (!options.absentFile.empty()) out << "    absent_file \"" << options.absentFile << "\"\n";
    out << "    underrun \"" << (options.xruns ? "xrun" : "stall") << "\"\n";
    out << "}\n";
    return out.str();
}

bool writeAsoundConf(const std::string& path, const CardOptions& options) {
    std::ofstream out(path, std::ios::trunc);
    out << asoundConf(options);
    // The stream's state after the write tells whether the whole text reached the file.
    return static_cast<bool>(out);
}

std::vector<std::string> alsaEnvironment(const std::string& confPath) {
    return {"ALSA_CONFIG_PATH=" + confPath, "SDL_AUDIODRIVER=alsa"};
}

// A frame's time comes from the last start record at or before it, plus the frames since then at
// the stream's rate. Example at 48000 Hz, with starts at frame 0 at 1 000 000 000 ns and at frame
// 48000 at 3 000 000 000 ns: frame 24000 maps to 1.5 s and frame 60000 to 3.25 s.
std::int64_t Stream::playNs(std::uint64_t frame) const {
    std::int64_t at = -1;
    for (std::size_t i = 0; i < syncNs.size(); ++i) {
        // The first start is always used, so a frame before it is extrapolated backwards; with no
        // start at all the result is -1.
        if (syncFrames[i] > frame && i > 0) break;
        const auto offset = static_cast<double>(frame) - static_cast<double>(syncFrames[i]);
        at = syncNs[i] + static_cast<std::int64_t>(std::llround(offset * 1e9 / rate));
    }
    return at;
}

std::vector<float> Stream::channel(unsigned which) const {
    std::vector<float> out(frames());
    // Samples are interleaved, so frame i of channel `which` sits at i * channels + which.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = samples[i * channels + which];
    return out;
}

int Recording::xruns() const {
    int n = 0;
    for (const auto& s : streams) n += s.xruns;
    return n;
}

std::string Recording::describe() const {
    std::ostringstream out;
    // readable tells a missing file apart from one with no records.
    out << (readable ? "" : "no recording; ") << streams.size() << " streams, " << lost << " lost\n";
    for (const auto& s : streams) {
        float peak = 0;
        for (float v : s.samples) peak = std::max(peak, std::fabs(v));
        out << "  " << s.rate << " Hz x" << s.channels << ", period " << s.periodFrames << ", buffer " << s.bufferFrames
            << ": " << s.frames() << " frames in " << s.writeNs.size() << " writes, peak " << peak << ", "
            << s.syncNs.size() << " starts, " << s.stalls << " stalls, " << s.xruns << " xruns\n";
    }
    return out.str();
}

std::vector<float> Recording::timeline(unsigned channel, std::uint32_t rate) const {
    std::int64_t origin = -1;
    // The origin is the earliest first start among the streams of this rate; streams of other
    // rates are left out of both passes.
    for (const auto& s : streams)
        if (s.rate == rate && !s.syncNs.empty() && (origin < 0 || s.syncNs.front() < origin)) origin = s.syncNs.front();
    std::vector<float> out;
    if (origin < 0) return out;
    for (const auto& s : streams) {
        if (s.rate != rate || s.syncNs.empty() || channel >= s.channels) continue;
        // Each stream is placed by the time of its first start: one that starts 0.5 s after the
        // origin at 48000 Hz begins at frame 24000. Gaps stay silent, and where streams overlap,
        // the later one in the list wins.
        const auto start = static_cast<std::size_t>(
            std::llround(static_cast<double>(s.syncNs.front() - origin) * rate / 1e9));
        if (out.size() < start + s.frames()) out.resize(start + s.frames(), 0.0f);
        for (std::size_t f = 0; f < s.frames(); ++f) out[start + f] = s.samples[f * s.channels + channel];
    }
    return out;
}

std::int64_t Recording::firstSoundNs(float threshold, std::int64_t afterNs) const {
    std::int64_t first = -1;
    for (const auto& s : streams) {
        // Streams that never started have no play times and are skipped.
        if (s.syncNs.empty()) continue;
        for (std::size_t i = 0; i < s.samples.size(); ++i) {
            if (std::fabs(s.samples[i]) <= threshold) continue;
            const std::int64_t ns = s.playNs(i / s.channels);
            // Loud samples played before afterNs are passed over. The first loud sample at or
            // after afterNs ends this stream's search, the earliest over all streams wins, and the
            // result is -1 if there is none.
            if (ns < afterNs) continue;
            if (first < 0 || ns < first) first = ns;
            break;
        }
    }
    return first;
}

Recording readRecording(const std::string& path) {
    Recording r;
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives a Recording with readable false and no streams.
    if (!in) return r;
    r.readable = true;
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::size_t at = 0;
    Stream* s = nullptr;
    // Parsing walks the bytes header by header, and at moves past a record's body before the body
    // is examined, so a record that is skipped needs no extra step.
    while (at + sizeof(pacedcard::RecordHeader) <= bytes.size()) {
        pacedcard::RecordHeader h{};
        std::memcpy(&h, bytes.data() + at, sizeof h);
        at += sizeof h;
        if (at + h.bytes > bytes.size()) break;  // cut short by a killed writer
        const char* p = bytes.data() + at;
        at += h.bytes;
        const std::string tag(h.tag, 4);
        // Each tag's body size is checked against its record type before the copy, so a short
        // record is skipped rather than read past.
        if (tag == "PREP" && h.bytes >= sizeof(pacedcard::PrepRecord)) {
            pacedcard::PrepRecord prep{};
            std::memcpy(&prep, p, sizeof prep);
            r.streams.emplace_back();
            // s points at the newest stream. Records before the first PREP have nowhere to go and
            // are dropped, except LOST, which counts for the whole recording.
            s = &r.streams.back();
            s->rate = prep.rate;
            s->channels = prep.channels;
            s->periodFrames = prep.periodFrames;
            s->bufferFrames = prep.bufferFrames;
        } else if (tag == "STRT" && s != nullptr && h.bytes >= sizeof(pacedcard::StartRecord)) {
            pacedcard::StartRecord start{};
            std::memcpy(&start, p, sizeof start);
            s->syncNs.push_back(start.ns);
            s->syncFrames.push_back(start.frame);
        } else if (tag == "DATA" && s != nullptr && h.bytes >= sizeof(pacedcard::DataRecord)) {
            pacedcard::DataRecord d{};
            std::memcpy(&d, p, sizeof d);
            // A DATA record whose channel count differs from its stream's, or whose size is not
            // its header plus frames times channels floats, is skipped.
            if (d.channels != s->channels || h.bytes != sizeof d + std::size_t{d.frames} * d.channels * sizeof(float))
                continue;
            // Samples land at their frame rather than at the end, so the vector grows to cover
            // frame plus frames, and any gap in between reads as silence.
            const std::size_t first = static_cast<std::size_t>(d.frame) * d.channels;
            const std::size_t count = std::size_t{d.frames} * d.channels;
            if (s->samples.size() < first + count) s->samples.resize(first + count, 0.0f);
            std::memcpy(s->samples.data() + first, p + sizeof d, count * sizeof(float));
            s->writeNs.push_back(d.writeNs);
        } else if (tag == "XRUN" && s != nullptr) {
            ++s->xruns;
        } else if (tag == "STAL" && s != nullptr) {
            ++s->stalls;
        } else if (tag == "LOST") {
            ++r.lost;
        }
    }
    return r;
}

// Arming restarts the search: the found frame and its times are cleared, while the file offset,
// the unparsed bytes and the event counts carry on.
void SoundWatcher::arm(std::int64_t afterNs, float threshold) {
    armed_ = true;
    afterNs_ = afterNs;
    threshold_ = threshold;
    foundFrame_ = -1;
    writeNs_ = -1;
    playNs_ = -1;
}

void SoundWatcher::timeFound() {
    // Needs a found frame, a start record and a rate; the time is worked out as in Stream::playNs,
    // from the latest start.
    if (foundFrame_ < 0 || syncNs_ < 0 || rate_ == 0) return;
    const double frames = static_cast<double>(foundFrame_) - static_cast<double>(syncFrame_);
    playNs_ = syncNs_ + static_cast<std::int64_t>(std::llround(frames * 1e9 / rate_));
}

bool SoundWatcher::poll() {
    // Only the bytes added since the last poll are read, from offset_, and they are joined to any
    // partial record left over.
    std::ifstream in(path_, std::ios::binary);
    if (in) {
        in.seekg(static_cast<std::streamoff>(offset_));
        const std::string more{std::istreambuf_iterator<char>(in), {}};
        offset_ += more.size();
        unparsed_ += more;
    }
    std::size_t at = 0;
    while (at + sizeof(pacedcard::RecordHeader) <= unparsed_.size()) {
        pacedcard::RecordHeader h{};
        std::memcpy(&h, unparsed_.data() + at, sizeof h);
        // A record that is not wholly there yet stays in unparsed_ for the next poll.
        if (at + sizeof h + h.bytes > unparsed_.size()) break;
        const char* p = unparsed_.data() + at + sizeof h;
        at += sizeof h + h.bytes;
        const std::string tag(h.tag, 4);
        if (tag == "PREP" && h.bytes >= sizeof(pacedcard::PrepRecord)) {
            pacedcard::PrepRecord prep{};
            std::memcpy(&prep, p, sizeof prep);
            rate_ = prep.rate;
            channels_ = prep.channels;
            syncNs_ = -1;
            // A new stream drops the latest start. A frame that was found but never timed belonged
            // to a stream that never started, so it is forgotten, while a play time already worked
            // out is kept.
            if (playNs_ < 0) foundFrame_ = -1;  // never played
        } else if (tag == "STRT" && h.bytes >= sizeof(pacedcard::StartRecord)) {
            pacedcard::StartRecord start{};
            std::memcpy(&start, p, sizeof start);
            syncNs_ = start.ns;
            syncFrame_ = start.frame;
            // A frame found before its stream started is timed as soon as the start arrives.
            if (playNs_ < 0) timeFound();
        } else if (tag == "DATA" && h.bytes >= sizeof(pacedcard::DataRecord)) {
            pacedcard::DataRecord d{};
            std::memcpy(&d, p, sizeof d);
            // DATA is examined only while armed, before anything is found, when written at or
            // after afterNs and with at least one channel; the first sample louder than the
            // threshold gives the frame.
            if (!armed_ || foundFrame_ >= 0 || d.writeNs < afterNs_ || d.channels == 0) continue;
            std::vector<float> samples(std::size_t{d.frames} * d.channels);
            // A body shorter than the samples its header claims is skipped.
            if (h.bytes < sizeof d + samples.size() * sizeof(float)) continue;
            std::memcpy(samples.data(), p + sizeof d, samples.size() * sizeof(float));
            for (std::size_t i = 0; i < samples.size(); ++i) {
                if (std::fabs(samples[i]) > threshold_) {
                    // Sample i belongs to frame d.frame + i / channels: sample 5 of a stereo
                    // record at frame 100 is frame 102.
                    foundFrame_ = static_cast<std::int64_t>(d.frame + i / d.channels);
                    writeNs_ = d.writeNs;
                    timeFound();
                    break;
                }
            }
        } else if (tag == "XRUN") {
            ++xruns_;
        } else if (tag == "STAL") {
            ++stalls_;
        }
    }
    // Consumed records are dropped, and a trailing partial record stays.
    unparsed_.erase(0, at);
    // True once the first sound has a play time; until then the caller polls again.
    return playNs_ >= 0;
}

}  // namespace bankplay_test
