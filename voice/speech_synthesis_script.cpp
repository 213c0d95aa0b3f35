/*
 * Turns speech settings and a text into a PowerShell script, and the lines that script prints into
 * a SynthesisReport. The script is joined from fixed pieces with the values put between them;
 * voice id and text travel as base64, so a quote in them cannot end a script string. The prefixes
 * printed by the last piece must match those parse_synthesis_output looks for, and the voice
 * fragment relies on $s from the first piece.
 */
#include "voice/speech_synthesis_script.h"

#include "platform/crypto.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>

namespace zandrel_tts {

namespace {

constexpr std::string_view kPieceA =
    "$vn = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('";
// No separator at the end: kPieceC opens with else and must follow the closing brace directly.
// synthesis_voice_fragment adds the semicolon afterwards.
constexpr std::string_view kPieceB =
    "')); $nv = $s.GetInstalledVoices() | Where-Object { $_.VoiceInfo.Name -eq $vn }; if ($nv) { "
    "$s.SelectVoice($nv[0].VoiceInfo.Name) }";
constexpr std::string_view kPieceC =
    " else { $esv = $s.GetInstalledVoices() | Where-Object { ($_.VoiceInfo.Culture.Name -like 'es*') -or "
    "($_.VoiceInfo.Name -match 'Sabina|Helena|Paulina|Laura|Elvira|Monica|Mónica|Dalia|Jorge') }; if ($esv) { "
    "$s.SelectVoice($esv[0].VoiceInfo.Name) } }";
constexpr std::string_view kPieceD =
    "$esv = $s.GetInstalledVoices() | Where-Object { ($_.VoiceInfo.Culture.Name -like 'es*') -or "
    "($_.VoiceInfo.Name -match 'Sabina|Helena|Paulina|Laura|Elvira|Monica|Mónica|Dalia|Jorge') }; if ($esv) { "
    "$null = $s.SelectVoice($esv[0].VoiceInfo.Name) }; ";

// The even numbers left out are the values put in between: voice fragment, rate, volume, file name
// and encoded text.
constexpr std::string_view kScript1 =
    "Add-Type -AssemblyName System.Speech; $s = New-Object System.Speech.Synthesis.SpeechSynthesizer; ";
constexpr std::string_view kScript3 = "$s.Rate = ";
constexpr std::string_view kScript5 = "; $s.Volume = ";
constexpr std::string_view kScript7 =
    "; $dev = 'unknown'; try { $dev = [System.Audio.AudioManager]::DefaultPlaybackDevice.Name } catch { $dev = "
    "'probe-failed' }; $p = Join-Path ([System.IO.Path]::GetTempPath()) '";
// An older file of that name is removed first, so its size cannot be reported as the result of
// this run.
constexpr std::string_view kScript9 =
    "'; Remove-Item -LiteralPath $p -ErrorAction SilentlyContinue; $text = "
    "[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String('";
constexpr std::string_view kScript11 =
    "')); $s.SetOutputToWaveFile($p); $err = ''; try { $s.Speak($text) } catch { $err = $_.Exception.Message }; "
    "$s.SetOutputToNull(); $s.Dispose(); if ($err) { Write-Output ('ERR=' + $err) }; if (Test-Path -LiteralPath "
    "$p) { Write-Output ('BYTES=' + (Get-Item -LiteralPath $p).Length) } else { Write-Output 'BYTES=0' }; "
    "Write-Output ('DEV=' + $dev); Write-Output ('PATH=' + $p)";

}  // namespace

// A rate of 200 gives 50 / 15 = 3.33 and so 3; 400 gives 16 and is held at 10. Working in double
// keeps the subtraction from overflowing an int.
int synthesis_rate_number(int rate) {
    const double scaled = std::trunc((static_cast<double>(rate) - 150.0) / 15.0);
    return static_cast<int>(std::max(-10.0, std::min(10.0, scaled)));
}

long long volume_number(double volume) { return static_cast<long long>(std::trunc(volume * 100.0)); }

// 30 seconds plus one for each full 12 code points: 1200 give 130, and from 10440 on the limit
// stays at 900.
int synthesis_timeout(std::size_t n_chars) {
    const long long t = static_cast<long long>(n_chars / 12) + 30;
    return static_cast<int>(std::min<long long>(900, std::max<long long>(30, t)));
}

unsigned text_tag(std::string_view text) {
    // FNV-1a, read as a signed number as the tag rule expects.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    const auto s = static_cast<std::int64_t>(h);
    // The sign is removed in unsigned arithmetic, because negating the smallest signed value would
    // overflow.
    const std::uint64_t magnitude = s < 0 ? (~static_cast<std::uint64_t>(s) + 1) : static_cast<std::uint64_t>(s);
    return static_cast<unsigned>(magnitude % 65535u);
}

// An empty result leaves the synthesiser's default voice. A chosen voice with an empty id counts
// as none, so "es" then takes the first Spanish voice the script finds.
std::string synthesis_voice_fragment(const VoiceRecord* chosen, std::string_view lang) {
    std::string frag;
    if (chosen && !chosen->id.empty()) {
        frag.append(kPieceA).append(crypto::base64_encode(chosen->id)).append(kPieceB);
        if (lang == "es") frag.append(kPieceC);
        frag.append("; ");
    } else if (lang == "es") {
        frag.append(kPieceD);
    }
    return frag;
}

std::string build_synthesis_script(std::string_view voice_fragment, int rate_number, long long volume_num,
                                   std::string_view file_name, std::string_view txt) {
    std::string s;
    s.append(kScript1).append(voice_fragment).append(kScript3).append(std::to_string(rate_number));
    s.append(kScript5).append(std::to_string(volume_num)).append(kScript7).append(file_name);
    s.append(kScript9).append(crypto::base64_encode(text::sanitize_utf8(txt))).append(kScript11);
    return s;
}

std::vector<std::string> split_output_lines(std::string_view s) { return text::splitlines(s); }

// Unknown lines are ignored, and a repeated BYTES=, DEV= or ERR= line replaces the earlier value.
// An unreadable byte count becomes 0, while an empty PATH= leaves path as it was.
SynthesisReport parse_synthesis_output(std::string_view out) {
    SynthesisReport r;
    for (const auto& raw : split_output_lines(out)) {
        const std::string line = text::strip(raw);
        auto rest = [&](std::size_t n) { return text::strip(std::string_view(line).substr(n)); };
        if (text::starts_with(line, "BYTES=")) {
            long long n = 0;
            const std::string v = rest(6);
            r.bytes = (!v.empty() && text::parse_int(v, n)) ? n : 0;
        } else if (text::starts_with(line, "DEV=")) {
            r.device = rest(4);
        } else if (text::starts_with(line, "ERR=")) {
            r.error = rest(4);
        } else if (text::starts_with(line, "PATH=")) {
            std::string p = rest(5);
            if (!p.empty()) r.path = std::move(p);
        }
    }
    return r;
}

}  // namespace zandrel_tts
