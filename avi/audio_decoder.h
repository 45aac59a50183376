// SPDX-License-Identifier: GPL-2.0-or-later
// What the AVI service delivers for an audio stream. 8- and 16-bit PCM at
// 11025, 22050 or 44100 Hz in one or two channels is read as it is stored
// (the audio encoder brings 11.025 and 22.05 kHz up by repetition). Every
// other format the codec library knows (PCM at other rates, 24-bit, float
// and WAVE_FORMAT_EXTENSIBLE PCM, MP3, AC-3, ADPCM, ...) is decoded,
// resampled to 44100 Hz with a low-pass filter, mixed down to stereo when it
// has more than two channels, and delivered as 16-bit PCM through a stream
// that looks like an ordinary 44.1 kHz PCM stream.
#pragma once

#include "avi/avi_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

struct AudioDelivery {
    enum class Kind {
        Direct,    // read as stored
        Decoded,   // through openDecodedAudio
        NoDecoder, // the codec library has no decoder for it
        Unusable,  // a damaged or impossible format (no channels, no rate, ...)
    };
    Kind kind = Kind::Unusable;
    std::string codec;            // the source's codec: "pcm_s16le", "mp3", "ac3", "adpcm_ms"
    std::uint32_t sourceRate = 0; // samples per second of the source
    int sourceChannels = 0;
    int sourceBits = 0; // bits per sample as the format states them (0 for most codecs)
    int channels = 0;   // channels delivered: 1 or 2
    std::string action; // what happens, for people: "as is", "decoded, resampled from 48000 Hz"
};

// Whether the stream is resampled by the filter instead of repetition when
// it is 11025 or 22050 Hz PCM (the job's choice).
enum class Resampling { Repeat, Filter };

// Looks at an audio format (WAVEFORMAT[EX][TENSIBLE] as stored) only.
AudioDelivery planAudio(const std::vector<std::uint8_t>& format, Resampling resampling);

// A stream presenting source's audio as 16-bit PCM at 44100 Hz in the
// delivered channel count: Format() is a plain PCM WAVEFORMATEX, Info().length
// the number of 44.1 kHz samples, Read() delivers them in order (a read that
// goes back starts the decoding again). source must outlive the stream. Null
// (with *why) when the format cannot be decoded. Opening decodes compressed
// audio once to learn its exact length.
std::unique_ptr<AviStream> openDecodedAudio(AviStream& source, std::string* why = nullptr);

} // namespace kestrel
