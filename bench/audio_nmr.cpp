// SPDX-License-Identifier: GPL-2.0-or-later
// Noise-to-mask ratio of the Layer II encoder against twolame (its default
// psychoacoustic model and -P 2), on synthetic signals at every bit rate of
// the Layer II table that the mode allows, mono and stereo, 44.1 kHz. Every
// stream is decoded by ffmpeg (mp2float) and compared with its input.
//   bench_audio_nmr [--seconds S] [--signal NAME]... [--kbps N]...
//
// The measure. The input and the decoded signal (aligned by the codec delay,
// found once per encoder by cross-correlation on noise) are cut into frames
// of 1024 samples, hop 512, Hann-windowed; per channel and frame:
//  - the power spectra P (input) and N (decoded minus input) are summed in
//    bands of half a bark (z = 13 atan(0.00076 f) + 3.5 atan((f / 7500)^2));
//  - the masking threshold of band b is the band energies spread with
//    Schroeder's function (15.81 + 7.5 (dz + 0.474) - 17.5 sqrt(1 + (dz +
//    0.474)^2) dB), lowered by Johnston's offset a (14.5 + z) + (1 - a) 5.5 dB,
//    a = min(SFM dB / -60, 1) from the frame's spectral flatness, and raised
//    to the threshold in quiet (Terhardt's curve; a full-scale sine is
//    96 dB SPL);
//  - the frame's NMR is 10 log10 of the mean over the bands of N / threshold.
// A cell is the mean over frames and channels of the frame's NMR in dB
// (lower is better; below 0 dB the noise is masked on average), and in
// brackets the share of frames in which some band's noise exceeds its
// threshold by 1.5 dB. The bandwidth column gives, on the same stream, the
// highest frequency up to which the decoded long-term spectrum stays within
// 10 dB of the input's wherever the input is above the threshold in quiet.
//
// "classic" is the encoder as it has always been (the classic tuning), "quality" the
// quality tuning's allocation.
#include "audio/audio_encoder.h"
#include "pipeline/conversion_context.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace kestrel;
namespace fs = std::filesystem;

constexpr int kRate = 44100;
constexpr double kPi = std::numbers::pi;

// ---------------------------------------------------------------- signals

using Pcm = std::vector<std::vector<double>>; // [channel][sample], full scale 1

double dbfs(double db)
{
    return std::pow(10.0, db / 20.0);
}

Pcm makeSignal(const std::string& name, int channels, double seconds)
{
    const std::size_t n = std::size_t(seconds * kRate);
    Pcm x(static_cast<std::size_t>(channels), std::vector<double>(n, 0.0));
    std::mt19937 rng(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    auto each = [&](auto f) {
        for (int ch = 0; ch < channels; ++ch)
            for (std::size_t i = 0; i < n; ++i)
                x[std::size_t(ch)][i] = f(ch, i);
    };
    if (name == "sine") {
        each([&](int ch, std::size_t i) {
            return dbfs(-6) * std::sin(2 * kPi * (1000.0 + 200.0 * ch) * double(i) / kRate);
        });
    } else if (name == "chirp-lin" || name == "chirp-log") {
        const bool log = name == "chirp-log";
        const double f0 = 20.0, f1 = 20000.0, T = seconds;
        each([&](int ch, std::size_t i) {
            const double t = double(i) / kRate + 0.01 * ch;
            const double phase =
                log ? 2 * kPi * f0 * T / std::log(f1 / f0) * (std::pow(f1 / f0, t / T) - 1.0)
                    : 2 * kPi * (f0 * t + (f1 - f0) * t * t / (2 * T));
            return dbfs(-6) * std::sin(phase);
        });
    } else if (name == "white" || name == "pink") {
        for (int ch = 0; ch < channels; ++ch) {
            // Paul Kellet's pink filter over white noise; the channels share
            // 70 % of their noise.
            double b[7] = {};
            std::vector<double>& y = x[std::size_t(ch)];
            std::mt19937 own(11 + ch);
            std::mt19937 shared(5);
            for (std::size_t i = 0; i < n; ++i) {
                const double w = 0.7 * gauss(shared) + 0.3 * gauss(own);
                if (name == "white") {
                    y[i] = dbfs(-15) * w;
                    continue;
                }
                b[0] = 0.99886 * b[0] + w * 0.0555179;
                b[1] = 0.99332 * b[1] + w * 0.0750759;
                b[2] = 0.96900 * b[2] + w * 0.1538520;
                b[3] = 0.86650 * b[3] + w * 0.3104856;
                b[4] = 0.55000 * b[4] + w * 0.5329522;
                b[5] = -0.7616 * b[5] - w * 0.0168980;
                y[i] =
                    dbfs(-15) * 0.2 * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362);
                b[6] = w * 0.115926;
            }
        }
    } else if (name == "castanets") {
        // Sharp clicks of band-limited noise that die in a few milliseconds,
        // irregularly spaced, over near silence.
        for (int ch = 0; ch < channels; ++ch) {
            std::vector<double>& y = x[std::size_t(ch)];
            std::mt19937 r(3);
            std::size_t at = 2000;
            while (at < n) {
                double lp = 0.0, prev = 0.0;
                const double peak = dbfs(-3 - 6 * std::uniform_real_distribution<>(0, 1)(r));
                for (std::size_t k = 0; k < 2000 && at + k < n; ++k) {
                    const double w = gauss(r);
                    lp += 0.5 * (w - lp);
                    const double hp = lp - prev; // a crude 2-8 kHz band
                    prev = lp;
                    y[at + k] +=
                        peak * hp * std::exp(-double(k) / (0.003 * kRate)) * (ch == 0 ? 1.0 : 0.8);
                }
                at += std::size_t(2500 + std::uniform_int_distribution<>(0, 6000)(r));
            }
        }
    } else if (name == "speech") {
        // Glottal pulses with a wandering pitch through three formants that
        // change every syllable, a syllabic envelope, and fricative noise.
        const double formants[5][3] = {{730, 1090, 2440},
                                       {270, 2290, 3010},
                                       {300, 870, 2240},
                                       {530, 1840, 2480},
                                       {640, 1190, 2390}};
        for (int ch = 0; ch < channels; ++ch) {
            std::vector<double>& y = x[std::size_t(ch)];
            double state[3][2] = {};
            double phase = 0.0;
            std::mt19937 r(9);
            for (std::size_t i = 0; i < n; ++i) {
                const double t = double(i) / kRate;
                const int syllable = int(t / 0.22);
                const double* f = formants[syllable % 5];
                const double pitch = 120 + 30 * std::sin(2 * kPi * 0.7 * t) + 10 * (syllable % 3);
                phase += pitch / kRate;
                double source = 0.0;
                if (phase >= 1.0) {
                    phase -= 1.0;
                    source = 1.0;
                }
                const bool fricative = syllable % 4 == 3;
                if (fricative)
                    source = 0.05 * gauss(r);
                double out = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double fc = fricative ? 4000.0 + 1500 * k : f[k];
                    const double bw = 80.0 + 40 * k;
                    const double rr = std::exp(-kPi * bw / kRate);
                    const double a1 = 2 * rr * std::cos(2 * kPi * fc / kRate), a2 = -rr * rr;
                    const double v = source + a1 * state[k][0] + a2 * state[k][1];
                    state[k][1] = state[k][0];
                    state[k][0] = v;
                    out += v / (1 + k);
                }
                const double env = std::pow(std::sin(kPi * std::fmod(t, 0.22) / 0.22), 2);
                y[i] = dbfs(-20) * out * env * (ch == 0 ? 1.0 : 0.9);
            }
        }
    } else if (name == "music") {
        // Plucked chords with decaying partials, a bass line and hi-hat
        // noise bursts.
        const double chords[4][3] = {{261.6, 329.6, 392.0},
                                     {220.0, 261.6, 329.6},
                                     {174.6, 220.0, 261.6},
                                     {196.0, 246.9, 293.7}};
        for (int ch = 0; ch < channels; ++ch) {
            std::vector<double>& y = x[std::size_t(ch)];
            std::mt19937 r(4);
            for (std::size_t i = 0; i < n; ++i) {
                const double t = double(i) / kRate;
                const int bar = int(t / 0.5);
                const double tb = std::fmod(t, 0.5);
                double v = 0.0;
                for (int k = 0; k < 3; ++k) {
                    const double f = chords[bar % 4][k] * (ch == 0 ? 1.0 : 1.002);
                    for (int h = 1; h <= 12; ++h) {
                        if (f * h > 18000)
                            break;
                        v += std::exp(-tb * (2.0 + h)) / h *
                             std::sin(2 * kPi * f * h * t + 0.3 * h * k);
                    }
                }
                v += 0.8 * std::exp(-tb * 3) * std::sin(2 * kPi * chords[bar % 4][0] / 2 * t);
                const double th = std::fmod(t, 0.125);
                double hat = 0.0;
                if (th < 0.04) {
                    hat = gauss(r) * std::exp(-th * 120);
                }
                y[i] = dbfs(-14) * v + dbfs(-26) * hat;
            }
            // The hi-hat bright: a first difference of the noise part.
            for (std::size_t i = n - 1; i > 0; --i)
                y[i] = 0.7 * y[i] + 0.3 * (y[i] - y[i - 1]);
        }
    } else if (name == "clicks") {
        // Digital silence with a single-sample click every half second.
        for (int ch = 0; ch < channels; ++ch)
            for (std::size_t i = kRate / 4; i < n; i += kRate / 2)
                x[std::size_t(ch)][i] = ch == 0 ? 0.5 : -0.4;
    }
    return x;
}

std::vector<std::int16_t> interleave16(const Pcm& x)
{
    const std::size_t n = x[0].size();
    std::vector<std::int16_t> out(n * x.size());
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t ch = 0; ch < x.size(); ++ch)
            out[i * x.size() + ch] =
                std::int16_t(std::clamp(std::lround(x[ch][i] * 32767.0), -32768L, 32767L));
    return out;
}

Pcm from16(const std::vector<std::int16_t>& s, int channels)
{
    const std::size_t n = s.size() / std::size_t(channels);
    Pcm x(static_cast<std::size_t>(channels), std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < channels; ++ch)
            x[std::size_t(ch)][i] = s[i * std::size_t(channels) + std::size_t(ch)] / 32768.0;
    return x;
}

// ---------------------------------------------------------------- encoders

class MemoryStream : public AviStream {
public:
    MemoryStream(const std::vector<std::int16_t>& pcm, int channels)
        : m_pcm(pcm), m_channels(channels)
    {
        waveFormat.wFormatTag = 1;
        waveFormat.nChannels = std::uint16_t(channels);
        waveFormat.nSamplesPerSec = kRate;
        waveFormat.wBitsPerSample = 16;
        waveFormat.nBlockAlign = std::uint16_t(2 * channels);
        waveFormat.nAvgBytesPerSec = kRate * waveFormat.nBlockAlign;
        m_info.fccType = kStreamTypeAudio;
        m_info.length = std::uint32_t(pcm.size() / std::size_t(channels));
        m_info.sampleSize = waveFormat.nBlockAlign;
    }
    const AviStreamInfo& info() const override { return m_info; }
    const std::vector<std::uint8_t>& format() const override { return m_format; }
    int read(std::int64_t first, std::int32_t count, void* buffer, std::int32_t bufferSize,
             std::int32_t* bytesRead, std::int32_t* samplesRead) override
    {
        const std::int64_t total = std::int64_t(m_pcm.size()) / m_channels;
        std::int64_t n = std::min<std::int64_t>(count, total - first);
        n = std::max<std::int64_t>(std::min<std::int64_t>(n, bufferSize / (2 * m_channels)), 0);
        std::memcpy(buffer, m_pcm.data() + first * m_channels, std::size_t(n) * 2 * m_channels);
        *bytesRead = std::int32_t(n * 2 * m_channels);
        *samplesRead = std::int32_t(n);
        return 0;
    }
    std::unique_ptr<AviFrameReader> openFrameReader() override { return nullptr; }

    WaveFormatEx waveFormat{};

private:
    const std::vector<std::int16_t>& m_pcm;
    int m_channels;
    AviStreamInfo m_info;
    std::vector<std::uint8_t> m_format;
};

class NullOwner : public EncoderOwner {
public:
    void onLogLine(const std::string&, MessageId) override {}
    void onStatus(std::string_view) override {}
    void onProgress(int) override {}
    BoxAnswer onMessageBox(std::string_view, std::string_view, BoxIcon, BoxButtons,
                           MessageId) override
    {
        return BoxAnswer::Ok;
    }
};

enum class Encoder { Classic, Quality, TwolameDefault, TwolameP2 };
constexpr Encoder kEncoders[] = {Encoder::Classic, Encoder::Quality, Encoder::TwolameDefault,
                                 Encoder::TwolameP2};

bool encode(Encoder which, const std::vector<std::int16_t>& pcm, int channels, int kbps,
            const std::string& rawPath, const std::string& mp2Path)
{
    if (which == Encoder::Classic || which == Encoder::Quality) {
        MemoryStream stream(pcm, channels);
        NullOwner owner;
        ConversionContext context;
        context.settings.audioLayer = 2;
        context.settings.audioBitrateKbps = std::uint32_t(kbps);
        context.settings.audioMode = channels == 1 ? 0 : 1;
        context.settings.jointStereo = channels == 2 ? 1 : 0;
        context.settings.tuning = which == Encoder::Quality ? kTuningQuality : kTuningClassic;
        context.source.audio = &stream;
        context.source.audioInfo = stream.info();
        context.source.audioFormat = stream.waveFormat;
        context.owner = &owner;
        AudioEncoder encoder;
        encoder.EncodeAudioStream(mp2Path, context);
        return !owner.stopRequested && fs::exists(mp2Path);
    }
    {
        std::ofstream raw(rawPath, std::ios::binary);
        raw.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * 2));
    }
    std::string command = "twolame --quiet -r -s 44100 -N ";
    command += std::to_string(channels);
    command += channels == 1 ? " -m m" : " -m j";
    command += " -b ";
    command += std::to_string(kbps);
    if (which == Encoder::TwolameP2)
        command += " -P 2";
    command += " '";
    command += rawPath;
    command += "' '";
    command += mp2Path;
    command += "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

Pcm decode(const std::string& mp2Path, int channels)
{
    std::string command = "ffmpeg -v error -c:a mp2float -i '";
    command += mp2Path;
    command += "' -f f32le -ac ";
    command += std::to_string(channels);
    command += " - 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<float> data;
    if (pipe) {
        float buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, sizeof(float), 4096, pipe)) > 0)
            data.insert(data.end(), buffer, buffer + got);
        pclose(pipe);
    }
    const std::size_t n = data.size() / std::size_t(channels);
    Pcm x(static_cast<std::size_t>(channels), std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (int ch = 0; ch < channels; ++ch)
            x[std::size_t(ch)][i] = data[i * std::size_t(channels) + std::size_t(ch)];
    return x;
}

// ---------------------------------------------------------------- the measure

constexpr int kN = 1024;
constexpr int kHop = 512;
constexpr int kLinesUsed = kN / 2;

double barkOf(double f)
{
    return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0));
}

// Terhardt's threshold in quiet in dB SPL.
double quietDb(double f)
{
    const double k = std::max(f, 20.0) / 1000.0;
    return 3.64 * std::pow(k, -0.8) - 6.5 * std::exp(-0.6 * (k - 3.3) * (k - 3.3)) +
           1e-3 * std::pow(k, 4);
}

void fft(std::vector<std::complex<double>>& a)
{
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j |= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * kPi / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> wk = 1.0;
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wk *= w;
            }
        }
    }
}

struct Model {
    std::vector<double> window;
    std::vector<int> bandOf; // per line
    int bands = 0;
    std::vector<double> bandBark;
    std::vector<double> quiet; // per band, power
    std::vector<std::vector<double>> spread;
    std::vector<double> quietLine; // per line, power
    double fullScale = 0.0;        // a full-scale sine's power

    Model()
    {
        window.resize(kN);
        for (int i = 0; i < kN; ++i)
            window[std::size_t(i)] = 0.5 - 0.5 * std::cos(2 * kPi * (i + 0.5) / kN);
        // Power of a full-scale sine in this transform (its lines summed):
        // 96 dB SPL.
        {
            std::vector<std::complex<double>> a(kN);
            for (int i = 0; i < kN; ++i)
                a[std::size_t(i)] = window[std::size_t(i)] * std::sin(2 * kPi * 1000.0 * i / kRate);
            fft(a);
            for (int k = 1; k < kLinesUsed; ++k)
                fullScale += std::norm(a[std::size_t(k)]);
        }
        bandOf.resize(kLinesUsed);
        quietLine.resize(kLinesUsed);
        for (int k = 0; k < kLinesUsed; ++k) {
            const double f = double(k) * kRate / kN;
            bandOf[std::size_t(k)] = int(barkOf(f) / 0.5);
            // A sine's power spreads over about 1.5 lines of the Hann window.
            quietLine[std::size_t(k)] =
                fullScale / 1.5 * std::pow(10.0, (quietDb(f) - 96.0) / 10.0);
        }
        bands = bandOf.back() + 1;
        bandBark.assign(std::size_t(bands), 0.0);
        quiet.assign(std::size_t(bands), 0.0);
        std::vector<int> count(std::size_t(bands), 0);
        for (int k = 1; k < kLinesUsed; ++k) {
            const std::size_t b = std::size_t(bandOf[std::size_t(k)]);
            bandBark[b] += barkOf(double(k) * kRate / kN);
            quiet[b] += quietLine[std::size_t(k)];
            ++count[b];
        }
        for (int b = 0; b < bands; ++b)
            if (count[std::size_t(b)] > 0)
                bandBark[std::size_t(b)] /= count[std::size_t(b)];
        spread.assign(std::size_t(bands), std::vector<double>(std::size_t(bands)));
        for (int i = 0; i < bands; ++i)
            for (int j = 0; j < bands; ++j) {
                const double dz = bandBark[std::size_t(i)] - bandBark[std::size_t(j)];
                const double y = dz + 0.474;
                const double db = 15.81 + 7.5 * y - 17.5 * std::sqrt(1 + y * y);
                spread[std::size_t(i)][std::size_t(j)] = db < -100 ? 0.0 : std::pow(10.0, db / 10);
            }
    }
};

struct Measure {
    double nmrDb = 0.0;
    double disturbedPercent = 0.0;
    double bandwidthKhz = 0.0;
};

Measure measure(const Model& m, const Pcm& in, const Pcm& out, int delay)
{
    const int channels = int(in.size());
    const std::size_t n = in[0].size();
    double sum = 0.0;
    int frames = 0;
    int disturbed = 0;
    std::vector<double> longIn(kLinesUsed, 0.0), longOut(kLinesUsed, 0.0);
    std::vector<std::complex<double>> a(kN), e(kN);
    std::vector<double> P(std::size_t(m.bands)), N(std::size_t(m.bands));
    // The first and last frames see the codec's start and end.
    for (std::size_t start = 2 * kN; start + 3 * kN < n; start += kHop) {
        for (int ch = 0; ch < channels; ++ch) {
            const std::vector<double>& x = in[std::size_t(ch)];
            const std::vector<double>& y = out[std::size_t(ch)];
            const std::ptrdiff_t first = std::ptrdiff_t(start) + delay;
            if (first < 0 || std::size_t(first) + kN > y.size())
                continue;
            for (int i = 0; i < kN; ++i) {
                const double w = m.window[std::size_t(i)];
                const double xi = x[start + std::size_t(i)];
                const double yi = y[std::size_t(first + i)];
                a[std::size_t(i)] = w * xi;
                e[std::size_t(i)] = w * (yi - xi);
            }
            fft(a);
            fft(e);
            std::fill(P.begin(), P.end(), 0.0);
            std::fill(N.begin(), N.end(), 0.0);
            double logSum = 0.0, linSum = 0.0;
            for (int k = 1; k < kLinesUsed; ++k) {
                const double p = std::norm(a[std::size_t(k)]);
                const double q = std::norm(e[std::size_t(k)]);
                P[std::size_t(m.bandOf[std::size_t(k)])] += p;
                N[std::size_t(m.bandOf[std::size_t(k)])] += q;
                const double decoded = std::norm(a[std::size_t(k)] + e[std::size_t(k)]);
                longIn[std::size_t(k)] += p;
                longOut[std::size_t(k)] += decoded;
                logSum += std::log(p + 1e-20);
                linSum += p + 1e-20;
            }
            const double lines = kLinesUsed - 1;
            const double sfmDb = 10 * std::log10(std::exp(logSum / lines) / (linSum / lines));
            const double tonality = std::min(sfmDb / -60.0, 1.0);
            double ratio = 0.0;
            bool loud = false;
            for (int b = 0; b < m.bands; ++b) {
                double s = 0.0;
                for (int j = 0; j < m.bands; ++j)
                    s += m.spread[std::size_t(b)][std::size_t(j)] * P[std::size_t(j)];
                const double z = m.bandBark[std::size_t(b)];
                const double offsetDb = tonality * (14.5 + z) + (1 - tonality) * 5.5;
                const double threshold =
                    std::max(s * std::pow(10.0, -offsetDb / 10), m.quiet[std::size_t(b)]);
                const double r = N[std::size_t(b)] / threshold;
                ratio += r;
                loud |= r > std::pow(10.0, 0.15);
            }
            sum += 10 * std::log10(std::max(ratio / m.bands, 1e-12));
            ++frames;
            disturbed += loud ? 1 : 0;
        }
    }
    Measure result;
    result.nmrDb = frames ? sum / frames : 0.0;
    result.disturbedPercent = frames ? 100.0 * disturbed / frames : 0.0;
    // Bandwidth: the highest line whose input holds some power (more than
    // 100 dB below a full-scale sine) and whose output keeps at least a
    // tenth of it.
    int top = 0;
    for (int k = 1; k < kLinesUsed; ++k) {
        const double power = frames ? longIn[std::size_t(k)] / frames : 0.0;
        if (power > m.fullScale * 1e-10 && longOut[std::size_t(k)] >= 0.1 * longIn[std::size_t(k)])
            top = k;
    }
    result.bandwidthKhz = double(top) * kRate / kN / 1000.0;
    return result;
}

// The squared difference between input and output at a lag, over a
// stretch of the middle; infinite when the output does not reach.
double mismatch(const Pcm& in, const Pcm& out, int lag)
{
    const std::size_t length = 8192;
    const std::ptrdiff_t start = std::ptrdiff_t(in[0].size() / 2 - length / 2);
    if (start + lag < 0 || std::size_t(start + lag) + length > out[0].size())
        return std::numeric_limits<double>::infinity();
    double d = 0.0;
    for (std::size_t ch = 0; ch < in.size(); ++ch)
        for (std::size_t i = 0; i < length; ++i) {
            const double e = out[ch][std::size_t(start + lag) + i] - in[ch][std::size_t(start) + i];
            d += e * e;
        }
    return d;
}

// The codec delay, found once per encoder on noise (a periodic signal or a
// chirp would leave it ambiguous): the lag of the least mismatch.
int codecDelay(const Pcm& in, const Pcm& out)
{
    int best = 0;
    for (int lag = 1; lag < 3000; ++lag)
        if (mismatch(in, out, lag) < mismatch(in, out, best))
            best = lag;
    return best;
}

// ffmpeg drops some of a stream's first frames when their headers differ in
// the mode (stereo, then joint stereo): a stream's delay is the codec's less
// whole frames. Of those candidates, the one of the least mismatch.
int streamDelay(const Pcm& in, const Pcm& out, int delay)
{
    int best = delay;
    for (int dropped = 1; dropped < 8; ++dropped) {
        const int lag = delay - kFrameSamples * dropped;
        if (mismatch(in, out, lag) < mismatch(in, out, best))
            best = lag;
    }
    return best;
}

const char* encoderName(Encoder e)
{
    switch (e) {
    case Encoder::Classic:
        return "classic";
    case Encoder::Quality:
        return "quality";
    case Encoder::TwolameDefault:
        return "twolame";
    case Encoder::TwolameP2:
        return "twolame -P 2";
    }
    return "";
}

bool allowed(int kbps, int channels)
{
    return channels == 1 ? kbps <= 192 : kbps != 32 && kbps != 48 && kbps != 56 && kbps != 80;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 3.0;
    std::vector<std::string> signals;
    std::vector<int> rates;
    std::vector<int> channelSet = {1, 2};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--signal" && i + 1 < argc)
            signals.push_back(argv[++i]);
        else if (arg == "--kbps" && i + 1 < argc)
            rates.push_back(std::atoi(argv[++i]));
        else if (arg == "--mono")
            channelSet = {1};
        else if (arg == "--stereo")
            channelSet = {2};
        else {
            std::fprintf(
                stderr,
                "usage: %s [--seconds S] [--signal NAME]... [--kbps N]... [--mono|--stereo]\n",
                argv[0]);
            return 2;
        }
    }
    if (signals.empty())
        signals = {"sine",      "chirp-lin", "chirp-log", "white", "pink",
                   "castanets", "speech",    "music",     "clicks"};
    if (rates.empty())
        rates = {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};

    std::string scratch = "kestrel_nmr_";
    scratch += std::to_string(getpid());
    const fs::path dir = fs::temp_directory_path() / scratch;
    fs::create_directories(dir);
    const Model model;

    // Codec delays, by encoder family, from noise.
    std::map<Encoder, int> delay;
    {
        const Pcm noise = makeSignal("white", 2, std::max(seconds, 2.0));
        const std::vector<std::int16_t> pcm = interleave16(noise);
        const Pcm in = from16(pcm, 2);
        for (Encoder e : kEncoders) {
            const std::string mp2 = (dir / "delay.mp2").string();
            encode(e, pcm, 2, 384, (dir / "delay.raw").string(), mp2);
            delay[e] = codecDelay(in, decode(mp2, 2));
        }
    }

    struct Row {
        std::string signal;
        int channels;
        int kbps;
        Measure cell[4];
    };
    std::vector<Row> rows;
    for (int channels : channelSet)
        for (const std::string& s : signals)
            for (int kbps : rates)
                if (allowed(kbps, channels))
                    rows.push_back({s, channels, kbps, {}});

    std::map<std::pair<std::string, int>, std::vector<std::int16_t>> inputs;
    for (const Row& r : rows) {
        auto key = std::make_pair(r.signal, r.channels);
        if (!inputs.count(key))
            inputs[key] = interleave16(makeSignal(r.signal, r.channels, seconds));
    }

    std::atomic<std::size_t> next{0};
    auto worker = [&](int id) {
        for (std::size_t i; (i = next++) < rows.size();) {
            Row& r = rows[i];
            const std::vector<std::int16_t>& pcm = inputs.at({r.signal, r.channels});
            const Pcm in = from16(pcm, r.channels);
            for (int e = 0; e < 4; ++e) {
                std::string name = "w";
                name += std::to_string(id);
                const std::string stem = (dir / name).string();
                const std::string mp2 = stem + ".mp2";
                fs::remove(mp2);
                if (!encode(kEncoders[e], pcm, r.channels, r.kbps, stem + ".raw", mp2)) {
                    r.cell[e].nmrDb = NAN;
                    continue;
                }
                const Pcm out = decode(mp2, r.channels);
                const int lag = streamDelay(in, out, delay[kEncoders[e]]);
                r.cell[e] = measure(model, in, out, lag);
            }
        }
    };
    const int threads = std::max(1, std::min(4, int(std::thread::hardware_concurrency())));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(worker, t);
    for (std::thread& t : pool)
        t.join();
    fs::remove_all(dir);

    std::printf("Codec delays (samples):");
    for (Encoder e : kEncoders)
        std::printf(" %s %d;", encoderName(e), delay[e]);
    std::printf("\n\nNMR in dB (lower is better), [share of frames with audible noise], "
                "bandwidth in kHz\n\n");
    std::printf("| signal | ch | kbit/s |");
    for (Encoder e : kEncoders)
        std::printf(" %s |", encoderName(e));
    std::printf(" quality - twolame | quality - best twolame |\n|---|---|---|");
    for (int e = 0; e < 6; ++e)
        std::printf("---|");
    std::printf("\n");
    double worst = -1e9;
    std::string worstRow;
    for (const Row& r : rows) {
        std::printf("| %s | %d | %d |", r.signal.c_str(), r.channels, r.kbps);
        for (const Measure& c : r.cell)
            std::printf(" %6.2f [%3.0f%%] %4.1f |", c.nmrDb, c.disturbedPercent, c.bandwidthKhz);
        const double d = r.cell[1].nmrDb - r.cell[2].nmrDb;
        const double dBest = r.cell[1].nmrDb - std::min(r.cell[2].nmrDb, r.cell[3].nmrDb);
        std::printf(" %+6.2f | %+6.2f |\n", d, dBest);
        if (d > worst) {
            worst = d;
            worstRow = r.signal;
            worstRow += ' ';
            worstRow += std::to_string(r.channels);
            worstRow += " ch ";
            worstRow += std::to_string(r.kbps);
            worstRow += " kbit/s";
        }
    }
    std::printf("\nLargest excess of quality over twolame's default: %+.2f dB (%s)\n", worst,
                worstRow.c_str());
    return 0;
}
