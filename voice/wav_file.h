// In-memory RIFF/WAVE files: 44-byte header, PCM format 1, mono, signed 16-bit little-endian
// samples, one data chunk and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zandrel_voice {

std::string wav_pcm16_mono(const std::vector<std::int16_t>& samples, int sample_rate);

}  // namespace zandrel_voice
