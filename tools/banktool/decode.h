// Turning sound files of any format libsndfile reads into bank samples.
#pragma once

#include <sndfile.h>

#include <string>
#include <vector>

#include "tools/banktool/result.h"
#include "tools/banktool/sample.h"

namespace bankplay::banktool {

// error says why the file cannot go into a bank.
struct DecodeResult : Result {
    Sample sample;
    // What was done to the sound on the way, for the user (a downmix, padding).
    std::vector<std::string> notes;
};

// Decodes a file. Keeps its rate and, for mono and stereo, its channels; mixes
// more channels down to stereo. Sources of at most 16 bits (8/16-bit PCM,
// companded and ADPCM codecs) become 16-bit PCM; everything else (24/32-bit
// PCM, float, double, lossy codecs that decode to float) becomes 32-bit
// float, which holds 24-bit PCM and float exactly.
//
// Fails for a file that cannot be opened or decoded, holds no frames, has a
// rate outside the audio layer's 100-200000 Hz, or whose data would exceed
// the audio layer's largest buffer; and for a file cut short: one whose
// header declares more sound than the file holds (declared_length.h), or
// that yields fewer frames than it declared when it was opened (it shrank
// while being read). A short sample in a bank is a fault nobody hears until
// it plays, so the build stops instead.
DecodeResult decodeSoundFile(const std::string& path);

// decodeSoundFile's work once the file is open: file and info as sf_open
// gave them. The caller keeps the file.
DecodeResult decodeOpened(SNDFILE* file, const SF_INFO& info);

}  // namespace bankplay::banktool
