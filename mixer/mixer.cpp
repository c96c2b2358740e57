#include "mixer/mixer.h"

#include <algorithm>
#include <cstring>

#include "mixer/sinc_table.h"

namespace bankplay::mixer {
namespace {

// Frames mixed at a time: every voice's slice of a block stays in cache.
constexpr std::uint32_t kBlock = 256;
// How many voices ahead of the one mixing their sample memory is fetched:
// enough that the misses of several voices are under way at once, as a
// cheap voice (straight lines, a short block) takes less time than memory.
constexpr std::uint32_t kPrefetchAhead = 2;

}  // namespace

Mixer::Mixer(MixerOptions options)
    : memoryOf_(new SampleMemory*[kVoices]()),
      held_(new Held[kVoices]),
      heldOrder_(new std::uint32_t[kVoices]),
      voices_(new VoiceState[kVoices]),
      playing_(new std::uint32_t[kVoices]),
      tails_(new Tail[kTails]),
      scratch_(new Scratch) {
    (void)SincTable::get();  // built here, never on the audio thread
    resampler_.interpolation = options.interpolation;
    Kernel sinc = &mixSincScalar;
    kernelName_ = "sinc-scalar";
    const Kernel avx512 = sincAvx512();
    const Kernel avx2 = sincAvx2();
    const Kernel sse2 = sincSse2();
    const Kernel neon = sincNeon();
    if ((options.isa == Isa::best || options.isa == Isa::avx512) && avx512 != nullptr) {
        sinc = avx512;
        kernelName_ = "sinc-avx512";
    } else if ((options.isa == Isa::best || options.isa == Isa::avx2 || options.isa == Isa::avx512) &&
               avx2 != nullptr) {
        sinc = avx2;
        kernelName_ = "sinc-avx2";
    } else if ((options.isa == Isa::best || options.isa == Isa::sse2) && sse2 != nullptr) {
        sinc = sse2;
        kernelName_ = "sinc-sse2";
    } else if (options.isa == Isa::best && neon != nullptr) {
        sinc = neon;
        kernelName_ = "sinc-neon";
    }
    resampler_.sinc = sinc;
    if (options.isa == Isa::best || options.isa == Isa::avx2 || options.isa == Isa::avx512) {
        if (const S16Converter s16 = convertS16Avx2(); s16 != nullptr) resampler_.s16 = s16;
    }
    if (options.isa == Isa::best) {
        if (const S16Converter s16 = convertS16Neon(); s16 != nullptr) resampler_.s16 = s16;
    }
    if (options.interpolation == Interpolation::linear) {
        kernelName_ = "linear";
        const Kernel linearWide = linearAvx512();
        const Kernel linearVector = linearAvx2();
        const Kernel linearArm = linearNeon();
        if ((options.isa == Isa::best || options.isa == Isa::avx512) && linearWide != nullptr) {
            resampler_.linear = linearWide;
            kernelName_ = "linear-avx512";
        } else if ((options.isa == Isa::best || options.isa == Isa::avx2 || options.isa == Isa::avx512) &&
                   linearVector != nullptr) {
            resampler_.linear = linearVector;
            kernelName_ = "linear-avx2";
        } else if (options.isa == Isa::best && linearArm != nullptr) {
            resampler_.linear = linearArm;
            kernelName_ = "linear-neon";
        }
    }
    freeVoices_.reserve(kVoices);
    for (int v = static_cast<int>(kVoices) - 1; v >= 0; --v) freeVoices_.push_back(v);
}

Mixer::~Mixer() {
    processCommands();
    // Nothing renders any more: what is held goes through here.
    while (!passHeld()) processCommands();
    processCommands();
    for (std::uint32_t t = 0; t < tailCount_; ++t) letGo(tails_[t].voice.memory);
    tailCount_ = 0;
    for (std::uint32_t v = 0; v < kVoices; ++v) {
        if (voices_[v].memory == nullptr) continue;
        SampleMemory* const m = voices_[v].memory;
        voices_[v].memory = nullptr;
        m->retired = true;
        letGo(m);
    }
    collect();
}

// --- control thread --------------------------------------------------------

void Mixer::send(const Command& command) noexcept {
    // Once anything is held, later commands are held behind it, so that each
    // voice's calls stay in order.
    if (passHeld() && queue_.push(command)) return;
    hold(command);
    if (stall_ != nullptr) stall_(stallContext_);
}

void Mixer::hold(const Command& c) noexcept {
    if (c.type == Command::retire) {
        // Retired after every held voice has passed, so after any bind of it.
        c.memory->nextFree = heldRetires_;
        heldRetires_ = c.memory;
        return;
    }
    if (c.voice >= kVoices) return;
    Held& h = held_[c.voice];
    if (!h.listed) {
        heldOrder_[(heldHead_ + heldCount_) % kVoices] = c.voice;
        ++heldCount_;
        h.listed = true;
    }
    switch (c.type) {
    case Command::bind:
        // The slot was released before it was bound again; the release, held
        // or passed, stays ahead of the bind.
        h.bind = c.memory;
        h.hasRate = false;
        h.hasSeek = false;
        h.run = Held::Run::none;
        break;
    case Command::play: h.run = c.looping ? Held::Run::looping : Held::Run::once; break;
    case Command::stop: h.run = Held::Run::stopped; break;
    case Command::seek:
        h.hasSeek = true;
        h.frame = c.value;
        break;
    case Command::rate:
        h.hasRate = true;
        h.rate = c.value;
        break;
    case Command::release:
        // Whatever was held for the voice is void; a bind that never passed
        // has no reader to undo, and a release of a voice with nothing bound
        // does nothing.
        h = Held{};
        h.release = true;
        h.listed = true;
        break;
    default: break;
    }
}

bool Mixer::passVoice(std::uint32_t voice, Held& h) noexcept {
    Command c;
    c.voice = voice;
    if (h.release) {
        c.type = Command::release;
        if (!queue_.push(c)) return false;
        h.release = false;
    }
    if (h.bind != nullptr) {
        c.type = Command::bind;
        c.memory = h.bind;
        if (!queue_.push(c)) return false;
        h.bind = nullptr;
        c.memory = nullptr;
    }
    if (h.hasRate) {
        c.type = Command::rate;
        c.value = h.rate;
        if (!queue_.push(c)) return false;
        h.hasRate = false;
    }
    if (h.hasSeek) {
        c.type = Command::seek;
        c.value = h.frame;
        if (!queue_.push(c)) return false;
        h.hasSeek = false;
    }
    if (h.run != Held::Run::none) {
        c.type = h.run == Held::Run::stopped ? Command::stop : Command::play;
        c.looping = h.run == Held::Run::looping;
        c.value = 0;
        if (!queue_.push(c)) return false;
        h.run = Held::Run::none;
    }
    return true;
}

bool Mixer::passHeld() noexcept {
    while (heldCount_ != 0) {
        const std::uint32_t voice = heldOrder_[heldHead_];
        Held& h = held_[voice];
        if (!passVoice(voice, h)) return false;
        h.listed = false;
        heldHead_ = (heldHead_ + 1) % kVoices;
        --heldCount_;
    }
    while (heldRetires_ != nullptr) {
        SampleMemory* const memory = heldRetires_;
        // Read before the push: from then on the audio thread may link the
        // memory into its own list.
        SampleMemory* const next = memory->nextFree;
        Command r;
        r.type = Command::retire;
        r.memory = memory;
        if (!queue_.push(r)) return false;
        heldRetires_ = next;
    }
    return true;
}

int Mixer::addVoice(SampleMemory* memory) {
    if (freeVoices_.empty() || memory == nullptr) return -1;
    const int voice = freeVoices_.back();
    freeVoices_.pop_back();
    ++memory->handles;
    memoryOf_[static_cast<std::size_t>(voice)] = memory;
    Command c;
    c.type = Command::bind;
    c.voice = static_cast<std::uint32_t>(voice);
    c.memory = memory;
    send(c);
    return voice;
}

void Mixer::sendToVoice(Command::Type type, int voice, std::uint32_t value, bool looping) noexcept {
    Command c;
    c.type = type;
    c.voice = static_cast<std::uint32_t>(voice);
    c.value = value;
    c.looping = looping;
    send(c);
}

void Mixer::play(int voice, bool looping) { sendToVoice(Command::play, voice, 0, looping); }

void Mixer::stop(int voice) { sendToVoice(Command::stop, voice); }

void Mixer::seek(int voice, std::uint32_t frame) { sendToVoice(Command::seek, voice, frame); }

void Mixer::setRate(int voice, std::uint32_t rate) { sendToVoice(Command::rate, voice, rate); }

void Mixer::removeVoice(int voice) {
    sendToVoice(Command::release, voice);
    SampleMemory* const memory = memoryOf_[static_cast<std::size_t>(voice)];
    memoryOf_[static_cast<std::size_t>(voice)] = nullptr;
    if (memory != nullptr && --memory->handles == 0) {
        Command r;
        r.type = Command::retire;
        r.memory = memory;
        send(r);
    }
    // Commands are taken in order: the slot can serve a new voice at once.
    freeVoices_.push_back(voice);
    collect();
}

void Mixer::collect() noexcept {
    (void)passHeld();
    SampleMemory* m = freed_.exchange(nullptr, std::memory_order_acquire);
    while (m != nullptr) {
        SampleMemory* const next = m->nextFree;
        SampleMemory::destroy(m);
        m = next;
    }
}

bool Mixer::silent() const noexcept {
    return !holding() && queue_.drained() && sounding_.load(std::memory_order_acquire) == 0;
}

// --- audio thread ------------------------------------------------------------

void Mixer::letGo(SampleMemory* memory) noexcept {
    if (memory == nullptr) return;
    if (memory->readers > 0) --memory->readers;
    if (!memory->retired || memory->readers != 0) return;
    SampleMemory* head = freed_.load(std::memory_order_relaxed);
    do {
        memory->nextFree = head;
    } while (!freed_.compare_exchange_weak(head, memory, std::memory_order_release, std::memory_order_relaxed));
}

void Mixer::startTail(const VoiceState& voice) noexcept {
    // With every tail fading, this sound stops without one.
    if (tailCount_ == kTails) return;
    Tail& tail = tails_[tailCount_++];
    tail.voice = voice;
    tail.left = fadeFrames_;
    ++voice.memory->readers;
}

void Mixer::apply(const Command& c) noexcept {
    if (c.type == Command::retire) {
        c.memory->retired = true;
        ++c.memory->readers;  // balanced by letGo, which frees it if nothing else reads it
        letGo(c.memory);
        return;
    }
    if (c.voice >= kVoices) return;
    VoiceState& v = voices_[c.voice];
    switch (c.type) {
    case Command::bind:
        v = VoiceState{};
        v.memory = c.memory;
        v.rate = c.memory->rate;
        v.step = stepFor(v.rate, outputRate_);
        ++c.memory->readers;
        break;
    case Command::play:
        if (v.memory == nullptr || v.memory->frames == 0) break;
        v.looping = c.looping;
        v.playing = true;
        break;
    case Command::stop:
        if (v.playing) startTail(v);
        v.playing = false;
        break;
    case Command::seek:
        if (v.playing) startTail(v);
        v.position = static_cast<std::uint64_t>(c.value) << 32;
        break;
    case Command::rate:
        v.rate = c.value;
        v.step = stepFor(v.rate, outputRate_);
        break;
    case Command::release: {
        if (v.playing) startTail(v);
        SampleMemory* const m = v.memory;
        v = VoiceState{};
        letGo(m);
        break;
    }
    default: break;
    }
}

void Mixer::processCommands() noexcept {
    Command c;
    while (queue_.pop(c)) {
        apply(c);
        playingStale_ = true;
    }
}

void Mixer::render(float* out, std::uint32_t frames, std::uint32_t outputRate) noexcept {
    if (outputRate != outputRate_ && outputRate != 0) {
        outputRate_ = outputRate;
        fadeFrames_ = fadeFrames(outputRate);
        limiter_.setRate(outputRate);
        for (std::uint32_t v = 0; v < kVoices; ++v) voices_[v].step = stepFor(voices_[v].rate, outputRate);
        for (std::uint32_t t = 0; t < tailCount_; ++t) tails_[t].voice.step = stepFor(tails_[t].voice.rate, outputRate);
    }
    processCommands();
    std::memset(out, 0, sizeof(float) * 2 * frames);
    if (playingStale_) {
        playingStale_ = false;
        playingCount_ = 0;
        for (std::uint32_t i = 0; i < kVoices; ++i)
            if (voices_[i].playing) playing_[playingCount_++] = i;
    }
    std::uint32_t sounding = 0;
    for (std::uint32_t start = 0; start < frames; start += kBlock) {
        const std::uint32_t n = std::min(kBlock, frames - start);
        float* const block = out + 2 * start;
        // The sample memory of the next voices is fetched while this one
        // mixes: distinct samples are far apart in memory, and each would
        // otherwise wait on its own misses.
        for (std::uint32_t k = 0; k < kPrefetchAhead && k < playingCount_; ++k) prefetchVoice(voices_[playing_[k]], n);
        std::uint32_t kept = 0;
        for (std::uint32_t k = 0; k < playingCount_; ++k) {
            const std::uint32_t i = playing_[k];
            if (k + kPrefetchAhead < playingCount_) prefetchVoice(voices_[playing_[k + kPrefetchAhead]], n);
            VoiceState& v = voices_[i];
            mixVoice(v, resampler_, *scratch_, block, n, 1.0f, 0.0f);
            if (v.playing) playing_[kept++] = i;
        }
        playingCount_ = kept;
        sounding = kept;
        for (std::uint32_t t = 0; t < tailCount_;) {
            Tail& tail = tails_[t];
            const float fade = 1.0f / static_cast<float>(fadeFrames_);
            const std::uint32_t want = std::min(n, tail.left);
            const std::uint32_t mixed = mixVoice(tail.voice, resampler_, *scratch_, block, want,
                                                 static_cast<float>(tail.left) * fade, -fade);
            tail.left = mixed < want || !tail.voice.playing ? 0 : tail.left - mixed;
            if (tail.left == 0) {
                letGo(tail.voice.memory);
                tail = tails_[--tailCount_];  // the last fading tail takes its place
            } else {
                ++sounding;
                ++t;
            }
        }
    }
    limiter_.process(out, frames);
    // The limiter's delay line empties one look-ahead after the last sound.
    quietFrames_ = sounding != 0 ? 0 : std::min<std::uint32_t>(quietFrames_ + frames, 1u << 30);
    const bool emptied = quietFrames_ >= Limiter::kLookahead;
    sounding_.store(sounding != 0 || !emptied ? 1u : 0u, std::memory_order_release);
}

}  // namespace bankplay::mixer
