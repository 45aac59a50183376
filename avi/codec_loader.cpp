// SPDX-License-Identifier: GPL-2.0-or-later
// The core's side of the codec layer: the plug-in's loader, and the codec
// functions of libav_file.h, video_decoder.h and audio_decoder.h. What can
// be answered from the stored formats alone (uncompressed rows, PCM read as
// stored, the RIFF signature) is answered here without the plug-in.
#include "avi/codec_loader.h"

#include "avi/avi_riff.h"
#include "avi/codec_library.h"
#include "avi/libav_file.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

// Set when the plug-in's sources are linked into the program itself (the
// fuzz targets, whose coverage must reach the decoders): then nothing is
// opened.
extern "C" const kestrel::CodecLibrary* kestrelCodecLibrary(const char* stamp)
    __attribute__((weak));

namespace kestrel {
namespace {

std::atomic<int> threadBudget{int(std::max(1u, std::thread::hardware_concurrency()))};

struct Loaded {
    const CodecLibrary* library = nullptr;
    std::string problem;
};

std::string executableFolder()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

// Opens one candidate; null with *problem when it is there but unusable.
const CodecLibrary* openPlugin(const std::string& file, std::string* problem)
{
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        *problem =
            "the codec plug-in " + file + " cannot be loaded: " + (text ? text : "no reason given");
        return nullptr;
    }
    const auto entry =
        reinterpret_cast<KestrelCodecLibraryEntry>(dlsym(handle, kCodecLibraryEntry));
    const CodecLibrary* library = entry ? entry(KESTREL_CODEC_LIBRARY_STAMP) : nullptr;
    if (!library) {
        *problem =
            "the codec plug-in " + file +
            (entry ? " belongs to another build of kestrel"
                   : " is not kestrel's (it has no " + std::string(kCodecLibraryEntry) + ")");
        dlclose(handle);
        return nullptr;
    }
    // Kept open for the life of the process: its objects are everywhere.
    return library;
}

// The folders the dynamic loader searches for the program's own libraries
// (its run path, LD_LIBRARY_PATH, the system's), absolute ones only. Asked
// for rather than left to dlopen by name, which a sanitizer's interception
// of dlopen would resolve against the sanitizer's run path instead.
std::vector<std::string> librarySearchPath()
{
    std::vector<std::string> folders;
    void* self = dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (!self || dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof size)
        return folders;
    std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    *info = size;
    if (dlinfo(self, RTLD_DI_SERINFO, info) != 0)
        return folders;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const char* name = info->dls_serpath[i].dls_name;
        if (name && name[0] == '/')
            folders.emplace_back(name);
    }
    return folders;
}

Loaded load()
{
    Loaded loaded;
    if (kestrelCodecLibrary) {
        loaded.library = kestrelCodecLibrary(KESTREL_CODEC_LIBRARY_STAMP);
        if (!loaded.library)
            loaded.problem = "the built-in codec library belongs to another build";
        return loaded;
    }
    std::vector<std::string> candidates;
    const std::string folder = executableFolder();
    if (!folder.empty()) {
        candidates.push_back(folder + "/" + kCodecLibraryFile);
        candidates.push_back(
            (std::filesystem::path(folder) / ".." / KESTREL_CODEC_LIBRARY_DIR / kCodecLibraryFile)
                .lexically_normal()
                .string());
    }
    const std::size_t own = candidates.size();
    for (const std::string& path : librarySearchPath())
        candidates.push_back(path + "/" + kCodecLibraryFile);
    for (const std::string& file : candidates) {
        std::error_code error;
        if (std::filesystem::exists(file, error)) {
            loaded.library = openPlugin(file, &loaded.problem);
            return loaded;
        }
    }
    loaded.problem =
        "the codec plug-in " + std::string(kCodecLibraryFile) + " is not installed (looked for ";
    for (std::size_t i = 0; i < own; ++i)
        loaded.problem += candidates[i] + ", ";
    loaded.problem += "and in the library path)";
    return loaded;
}

std::atomic<bool> opened{false};

const Loaded& plugin()
{
    static const Loaded loaded = [] {
        Loaded l = load();
        if (l.library) {
            // Opened first, then the budget: a budget set meanwhile is
            // either passed on here or by setDecoderThreadBudget itself.
            opened.store(true);
            l.library->setDecoderThreadBudget(threadBudget.load());
        }
        return l;
    }();
    return loaded;
}

constexpr std::uint16_t kTagPcm = 0x0001;

} // namespace

const CodecLibrary* codecLibrary(std::string* why)
{
    const Loaded& loaded = plugin();
    if (!loaded.library && why)
        *why = loaded.problem;
    return loaded.library;
}

bool codecLibraryLoaded()
{
    return opened.load();
}

std::string codecLibraryVersions()
{
    if (codecLibraryLoaded())
        return codecLibrary()->versions();
    return KESTREL_CODEC_LIBRARY_BUILT_WITH;
}

// libav_file.h

bool hasRiffSignature(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char head[4] = {};
    const bool riff = std::fread(head, 1, 4, f) == 4 && std::memcmp(head, "RIFF", 4) == 0;
    std::fclose(f);
    return riff;
}

std::unique_ptr<AviFile> openLibavFile(const std::string& path, std::string* error)
{
    std::string why;
    const CodecLibrary* library = codecLibrary(&why);
    if (!library) {
        if (error)
            *error = path + ": " + why;
        return nullptr;
    }
    return library->openFile(path, error);
}

void setDecoderThreadBudget(int threads)
{
    threadBudget.store(std::max(1, threads));
    if (codecLibraryLoaded())
        codecLibrary()->setDecoderThreadBudget(threadBudget.load());
}

// video_decoder.h

bool isUncompressedDib(const std::vector<std::uint8_t>& format)
{
    return format.size() >= 40 && le32(format.data() + 16) == 0;
}

std::string videoCompressionName(const std::vector<std::uint8_t>& format)
{
    if (format.size() < 40)
        return "unknown";
    const std::uint32_t compression = le32(format.data() + 16);
    if (compression == 0)
        return "DIB";
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = char((compression >> (8 * i)) & 0xff);
        if (c < 0x20 || c > 0x7e) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", compression);
            return hex;
        }
        text += c;
    }
    return text;
}

bool haveVideoDecoder(const std::vector<std::uint8_t>& format, std::uint32_t fccHandler)
{
    if (format.size() < 40)
        return false;
    const CodecLibrary* library = codecLibrary();
    return library && library->haveVideoDecoder(format, fccHandler);
}

std::unique_ptr<VideoDecoder> VideoDecoder::open(const std::vector<std::uint8_t>& format,
                                                 std::uint32_t fccHandler, CodedFrameSource& frames,
                                                 std::string* why)
{
    const CodecLibrary* library = codecLibrary(why);
    return library ? library->openVideoDecoder(format, fccHandler, frames, why) : nullptr;
}

// audio_decoder.h

AudioDelivery planAudio(const std::vector<std::uint8_t>& format, Resampling resampling)
{
    // 8- and 16-bit PCM at a rate the encoder takes is read as it is
    // stored: the plug-in has nothing to do with it.
    if (format.size() >= 16 && le16(format.data()) == kTagPcm) {
        const int channels = le16(format.data() + 2);
        const std::uint32_t rate = le32(format.data() + 4);
        const int bits = le16(format.data() + 14);
        if ((bits == 8 || bits == 16) && (channels == 1 || channels == 2) &&
            (rate == 11025 || rate == 22050 || rate == 44100) &&
            !(resampling == Resampling::Filter && rate != 44100)) {
            AudioDelivery d;
            d.kind = AudioDelivery::Kind::Direct;
            d.codec = bits == 8 ? "pcm_u8" : "pcm_s16le";
            d.sourceRate = rate;
            d.sourceChannels = channels;
            d.sourceBits = bits;
            d.channels = channels;
            d.action = rate == 44100 ? "as is" : "repeated from " + std::to_string(rate) + " Hz";
            return d;
        }
    }
    std::string why;
    if (const CodecLibrary* library = codecLibrary(&why))
        return library->planAudio(format, resampling);
    AudioDelivery d;
    d.kind = AudioDelivery::Kind::NoDecoder;
    char tag[32] = "unknown";
    if (format.size() >= 2)
        std::snprintf(tag, sizeof tag, "format tag 0x%04x", unsigned(le16(format.data())));
    d.codec = tag;
    d.action = "refused: no decoder (" + why + ")";
    return d;
}

std::unique_ptr<AviStream> openDecodedAudio(AviStream& source, std::string* why)
{
    const CodecLibrary* library = codecLibrary(why);
    return library ? library->openDecodedAudio(source, why) : nullptr;
}

} // namespace kestrel
