// A playback device for ALSA that behaves like a sound card without one: it
// takes frames from the client at the real-time pace of the stream's rate
// and records every frame written, with timestamps, to a file (see
// record_format.h). ALSA's own null and file devices take audio as fast as
// it comes, so a client on them never waits, never underruns and gives no
// timing; this one does what a card's clock would.
//
// Configuration, in an asound.conf named by ALSA_CONFIG_PATH:
//
//   pcm_type.bankplay_paced { lib "/path/to/libasound_module_pcm_bankplay_paced.so" }
//   pcm.!default {
//       type bankplay_paced
//       record "/path/to/recording"   # optional; appended to
//       fail_after_frames 24000       # optional: the card fails after so many frames played
//       absent_file "/path/to/flag"   # optional: opens fail while it exists; a failure creates it
//       underrun "stall"              # optional: see below; "xrun" by default
//   }
//
// The hardware pointer follows CLOCK_MONOTONIC from the moment the stream
// starts. The client's poll descriptor is a timerfd, armed for the moment
// the client will next be able to write (or at once when it already can),
// so blocking writes and poll()-based clients both wait as on a card. When
// the client does not write in time the stream underruns (an xrun), as a
// card's would. With `underrun "stall"` the card instead waits for the
// client, its clock starting again at the next write: the recording stays
// whole however late a busy machine lets the client be, for tests that
// check the sound rather than the timing.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/pacedcard/record_format.h"
#include "tests/support/clock.h"

namespace {

constexpr std::int64_t kNsPerSecond = 1000000000;

// The recordings are stamped with the tests' own clock, so that a test can
// compare its moments with the card's.
using bankplay_test::monotonicNs;

struct Card {
    snd_pcm_ioplug_t io{};
    int timerFd = -1;
    int recordFd = -1;
    std::string absentPath;
    std::uint64_t failAfterFrames = 0;  // 0: never fails
    std::uint64_t playedBefore = 0;     // by the earlier streams of this open
    bool failed = false;
    bool stallOnUnderrun = false;
    bool starved = false;  // stalled, waiting for the client's next write

    // The stream since the last prepare, in frames from its start.
    std::uint64_t written = 0;
    std::int64_t syncNs = -1;  // frame syncFrame plays at syncNs; -1 while not running
    std::uint64_t syncFrame = 0;
    std::uint64_t stoppedAt = 0;  // frames played, while not running
    snd_pcm_sframes_t lastPointer = 0;
    // The pointer is reported modulo ALSA's boundary, not the buffer: a
    // stall lets a whole buffer go between two calls, which modulo the
    // buffer would read as no progress at all.
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_uframes_t availMin = 1;
    std::vector<float> scratch;
};

Card* cardOf(snd_pcm_ioplug_t* io) { return static_cast<Card*>(io->private_data); }

bool running(const Card& c) { return c.syncNs >= 0; }

// Frames the clock has consumed by `ns`, not limited by what was written.
std::uint64_t clockFrames(const Card& c, std::int64_t ns) {
    if (!running(c)) return c.stoppedAt;
    const std::int64_t elapsed = ns > c.syncNs ? ns - c.syncNs : 0;
    const auto frames = static_cast<unsigned __int128>(elapsed) * c.io.rate / kNsPerSecond;
    return c.syncFrame + static_cast<std::uint64_t>(frames);
}

// When frame `frame` of the running stream plays.
std::int64_t timeOfFrame(const Card& c, std::uint64_t frame) {
    if (frame <= c.syncFrame) return c.syncNs;
    const auto ns = (static_cast<unsigned __int128>(frame - c.syncFrame) * kNsPerSecond + c.io.rate - 1) / c.io.rate;
    return c.syncNs + static_cast<std::int64_t>(ns);
}

void writeRecord(const Card& c, const char (&tag)[5], const void* payload, std::size_t bytes,
                 const void* extra = nullptr, std::size_t extraBytes = 0) {
    if (c.recordFd < 0) return;
    pacedcard::RecordHeader header{};
    std::memcpy(header.tag, tag, 4);
    header.bytes = static_cast<std::uint32_t>(bytes + extraBytes);
    iovec parts[3] = {{&header, sizeof header},
                      {const_cast<void*>(payload), bytes},
                      {const_cast<void*>(extra), extraBytes}};
    // One write per record: O_APPEND keeps records whole even when two
    // processes record into the same file.
    if (writev(c.recordFd, parts, extra != nullptr ? 3 : 2) < 0) {
        // A recording that cannot be written shows as missing frames.
    }
}

void writeEvent(const Card& c, const char (&tag)[5], std::int64_t ns, std::uint64_t frame) {
    const pacedcard::EventRecord e{ns, frame};
    writeRecord(c, tag, &e, sizeof e);
}

// Arms the poll descriptor to become readable at `ns` (at once when past).
void armAt(const Card& c, std::int64_t ns) {
    itimerspec when{};
    if (ns <= 0) ns = 1;
    when.it_value.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    when.it_value.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    timerfd_settime(c.timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
}

void armNow(const Card& c) { armAt(c, 1); }

// Arms the descriptor for the moment the client can next write: when
// availMin frames are free, or, while draining, when everything has played.
void armForClient(const Card& c) {
    if (!running(c)) {
        armNow(c);
        return;
    }
    std::uint64_t frame = c.written;
    if (c.io.state != SND_PCM_STATE_DRAINING) {
        const std::uint64_t wanted = c.written + c.availMin;
        frame = wanted > c.io.buffer_size ? wanted - c.io.buffer_size : 0;
    }
    armAt(c, timeOfFrame(c, frame));
}

void stopClock(Card& c, std::uint64_t played) {
    c.stoppedAt = played;
    c.syncNs = -1;
}

void fail(Card& c, std::int64_t ns, std::uint64_t played) {
    c.failed = true;
    writeEvent(c, "LOST", ns, played);
    stopClock(c, played);
    if (!c.absentPath.empty()) {
        const int fd = open(c.absentPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    snd_pcm_ioplug_set_state(&c.io, SND_PCM_STATE_DISCONNECTED);
    armNow(c);
}

int cardStart(snd_pcm_ioplug_t* io) {
    Card& c = *cardOf(io);
    if (c.failed) return -ENODEV;
    c.syncNs = monotonicNs();
    c.syncFrame = c.stoppedAt;
    const pacedcard::StartRecord s{c.syncNs, c.syncFrame};
    writeRecord(c, "STRT", &s, sizeof s);
    armForClient(c);
    return 0;
}

int cardStop(snd_pcm_ioplug_t* io) {
    Card& c = *cardOf(io);
    if (running(c)) {
        const std::int64_t ns = monotonicNs();
        const std::uint64_t played = std::min(clockFrames(c, ns), c.written);
        stopClock(c, played);
        writeEvent(c, "STOP", ns, played);
    }
    c.starved = false;
    armNow(c);
    return 0;
}

snd_pcm_sframes_t cardPointer(snd_pcm_ioplug_t* io) {
    Card& c = *cardOf(io);
    if (c.failed || !running(c)) return c.lastPointer;
    const std::int64_t ns = monotonicNs();
    std::uint64_t played = clockFrames(c, ns);
    if (c.failAfterFrames > 0 && c.playedBefore + std::min(played, c.written) >= c.failAfterFrames) {
        fail(c, ns, std::min(played, c.written));
        return c.lastPointer;
    }
    if (played >= c.written) {
        played = c.written;
        if (io->state != SND_PCM_STATE_DRAINING && c.stallOnUnderrun) {
            writeEvent(c, "STAL", timeOfFrame(c, played), played);
            stopClock(c, played);
            c.starved = true;
        } else if (io->state != SND_PCM_STATE_DRAINING) {
            // The buffer ran empty: the stream stops, as a card's would.
            writeEvent(c, "XRUN", timeOfFrame(c, played), played);
            stopClock(c, played);
            return -EPIPE;
        }
    }
    c.lastPointer = static_cast<snd_pcm_sframes_t>(played % c.boundary);
    return c.lastPointer;
}

snd_pcm_sframes_t cardTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size) {
    Card& c = *cardOf(io);
    if (c.failed) return -ENODEV;
    const unsigned channels = io->channels;
    c.scratch.resize(size * channels);
    for (unsigned ch = 0; ch < channels; ++ch) {
        const auto& area = areas[ch];
        const auto* base = static_cast<const unsigned char*>(area.addr) + area.first / 8;
        const std::size_t step = area.step / 8;
        for (snd_pcm_uframes_t i = 0; i < size; ++i) {
            const unsigned char* at = base + (offset + i) * step;
            float v = 0;
            if (io->format == SND_PCM_FORMAT_S16_LE) {
                std::int16_t s;
                std::memcpy(&s, at, sizeof s);
                v = static_cast<float>(s) / 32768.0f;
            } else {
                std::memcpy(&v, at, sizeof v);
            }
            c.scratch[i * channels + ch] = v;
        }
    }
    const pacedcard::DataRecord d{monotonicNs(), c.written, static_cast<std::uint32_t>(size), channels};
    if (c.starved) {
        c.starved = false;
        c.syncNs = d.writeNs;
        c.syncFrame = c.written;
        const pacedcard::StartRecord s{c.syncNs, c.syncFrame};
        writeRecord(c, "STRT", &s, sizeof s);
    }
    writeRecord(c, "DATA", &d, sizeof d, c.scratch.data(), c.scratch.size() * sizeof(float));
    c.written += size;
    if (running(c)) armForClient(c);
    return static_cast<snd_pcm_sframes_t>(size);
}

int cardPrepare(snd_pcm_ioplug_t* io) {
    Card& c = *cardOf(io);
    if (c.failed) return -ENODEV;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    c.boundary = io->buffer_size;
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_sw_params_current(io->pcm, sw) == 0 && snd_pcm_sw_params_get_boundary(sw, &boundary) == 0 &&
        boundary > 0)
        c.boundary = boundary;
    const std::uint64_t played = running(c) ? std::min(clockFrames(c, monotonicNs()), c.written) : c.stoppedAt;
    c.playedBefore += played;
    c.written = 0;
    c.syncNs = -1;
    c.syncFrame = 0;
    c.stoppedAt = 0;
    c.lastPointer = 0;
    c.starved = false;
    const pacedcard::PrepRecord p{io->rate, io->channels, static_cast<std::uint32_t>(io->period_size),
                                  static_cast<std::uint32_t>(io->buffer_size)};
    writeRecord(c, "PREP", &p, sizeof p);
    armNow(c);
    return 0;
}

int cardSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    snd_pcm_uframes_t availMin = 1;
    if (snd_pcm_sw_params_get_avail_min(params, &availMin) == 0) cardOf(io)->availMin = availMin > 0 ? availMin : 1;
    return 0;
}

int cardPause(snd_pcm_ioplug_t* io, int enable) {
    Card& c = *cardOf(io);
    const std::int64_t ns = monotonicNs();
    if (enable != 0) {
        const std::uint64_t played = std::min(clockFrames(c, ns), c.written);
        stopClock(c, played);
        writeEvent(c, "STOP", ns, played);
        armNow(c);
    } else {
        c.syncNs = ns;
        c.syncFrame = c.stoppedAt;
        const pacedcard::StartRecord s{c.syncNs, c.syncFrame};
        writeRecord(c, "STRT", &s, sizeof s);
        armForClient(c);
    }
    return 0;
}

// The client's descriptor became readable: say whether it can write now,
// and arm the timer for the next moment it will be able to.
int cardPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    Card& c = *cardOf(io);
    std::uint64_t ticks = 0;
    if (read(c.timerFd, &ticks, sizeof ticks) < 0) {
        // Not yet expired: nothing to clear.
    }
    *revents = 0;
    if (nfds < 1 || (pfd[0].revents & (POLLERR | POLLNVAL)) != 0) {
        *revents = POLLERR;
        return 0;
    }
    if (c.failed || io->state == SND_PCM_STATE_DISCONNECTED || io->state == SND_PCM_STATE_XRUN) {
        *revents = POLLOUT | POLLERR;
        armNow(c);
        return 0;
    }
    if (!running(c)) {
        *revents = POLLOUT;
        armNow(c);
        return 0;
    }
    const std::uint64_t played = clockFrames(c, monotonicNs());
    if (played >= c.written) {
        // Drained, or an empty buffer: the client's next call meets the
        // underrun (or the stall) through the pointer. An error here would
        // reach the client as EIO while the stream still runs.
        *revents = POLLOUT;
        armNow(c);
        return 0;
    }
    const std::uint64_t free = io->buffer_size - (c.written - played);
    if (io->state != SND_PCM_STATE_DRAINING && free >= c.availMin) {
        *revents = POLLOUT;
        armNow(c);
        return 0;
    }
    armForClient(c);
    return 0;
}

int cardClose(snd_pcm_ioplug_t* io) {
    Card* c = cardOf(io);
    if (c->timerFd >= 0) close(c->timerFd);
    if (c->recordFd >= 0) close(c->recordFd);
    delete c;
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = cardStart;
    cb.stop = cardStop;
    cb.pointer = cardPointer;
    cb.transfer = cardTransfer;
    cb.close = cardClose;
    cb.sw_params = cardSwParams;
    cb.prepare = cardPrepare;
    cb.pause = cardPause;
    cb.poll_revents = cardPollRevents;
    return cb;
}();

int setConstraints(snd_pcm_ioplug_t* io) {
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_FLOAT_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 32, 1 << 20);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 64, 4 << 20);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024);
    return err;
}

int openCard(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream, int mode) {
    std::string record;
    std::string absent;
    std::string underrun = "xrun";
    long failAfter = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(n, &id) < 0) continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint") continue;
        const char* text = nullptr;
        if ((key == "record" || key == "absent_file") && snd_config_get_string(n, &text) == 0) {
            (key == "record" ? record : absent) = text;
        } else if (key == "underrun" && snd_config_get_string(n, &text) == 0 &&
                   (std::strcmp(text, "xrun") == 0 || std::strcmp(text, "stall") == 0)) {
            underrun = text;
        } else if (key == "fail_after_frames" && snd_config_get_integer(n, &failAfter) == 0 && failAfter >= 0) {
        } else {
            SNDERR("bankplay_paced: bad or unknown setting %s", id);
            return -EINVAL;
        }
    }
    if (stream != SND_PCM_STREAM_PLAYBACK) {
        SNDERR("bankplay_paced: playback only");
        return -EINVAL;
    }
    struct stat st {};
    if (!absent.empty() && stat(absent.c_str(), &st) == 0) return -ENODEV;

    auto* c = new (std::nothrow) Card;
    if (c == nullptr) return -ENOMEM;
    c->absentPath = absent;
    c->failAfterFrames = static_cast<std::uint64_t>(failAfter);
    c->stallOnUnderrun = underrun == "stall";
    c->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (!record.empty()) c->recordFd = open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (c->timerFd < 0 || (!record.empty() && c->recordFd < 0)) {
        const int err = -errno;
        if (c->timerFd >= 0) close(c->timerFd);
        delete c;
        return err;
    }
    c->io.version = SND_PCM_IOPLUG_VERSION;
    c->io.name = "bankplay paced card";
    c->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    c->io.poll_fd = c->timerFd;
    c->io.poll_events = POLLIN;
    c->io.mmap_rw = 0;
    c->io.callback = &kCallbacks;
    c->io.private_data = c;
    int err = snd_pcm_ioplug_create(&c->io, name, stream, mode);
    if (err < 0) {
        close(c->timerFd);
        if (c->recordFd >= 0) close(c->recordFd);
        delete c;
        return err;
    }
    err = setConstraints(&c->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&c->io);  // closes through cardClose
        return err;
    }
    armNow(*c);
    *pcmp = c->io.pcm;
    return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(bankplay_paced) {
    (void)root;
    return openCard(pcmp, name, conf, stream, mode);
}

SND_PCM_PLUGIN_SYMBOL(bankplay_paced);

}  // extern "C"
