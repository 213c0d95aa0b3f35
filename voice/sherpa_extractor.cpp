/*
 * Finds and loads the speaker library at run time, binds its C functions into a table and wraps
 * them in owning C++ objects. The path runs from load() to create_extractor() to compute(), where
 * each call feeds one fresh stream and copies the embedding out. Callers must run
 * check_model_metadata() on a model before create_extractor(), which does not do so itself.
 * Extractors share ownership of the library object, so the function table outlives them.
 */
#include "voice/sherpa_extractor.h"

#include "voice/onnx_env.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#ifndef ZANDREL_SHERPA_LIB_DIR
#define ZANDREL_SHERPA_LIB_DIR ""
#endif

namespace zandrel_speaker {
namespace {

namespace fs = std::filesystem;

constexpr const char* LIB_NAME = "libsherpa-onnx-c-api.so";

// Field order as the library defines it.
struct ExtractorConfig {
    const char* model;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
};

// Resolves the running program's own folder, independent of the working directory. On failure the
// path is empty and candidates() leaves out the entries built from it.
fs::path exe_dir() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p.parent_path();
}

// Order is preference, since load() stops at the first path that opens. The bare name comes last
// and leaves the search to the dynamic loader's own rules.
std::vector<std::string> candidates() {
    std::vector<std::string> out;
    const fs::path exe = exe_dir();
    if (!exe.empty()) {
        out.push_back((exe / LIB_NAME).string());
        out.push_back((exe / "sherpa-onnx" / LIB_NAME).string());
        out.push_back((exe / ".." / "lib" / "sherpa-onnx" / LIB_NAME).string());
    }
    if (*ZANDREL_SHERPA_LIB_DIR) out.push_back((fs::path(ZANDREL_SHERPA_LIB_DIR) / LIB_NAME).string());
    out.push_back(LIB_NAME);
    return out;
}

long long whole_number(const std::string& key, const std::string& v) {
    char* end = nullptr;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // The emptiness test is needed because strtoll leaves end at the terminator for an empty
    // string, which would otherwise pass. "16000" is accepted, while "16000.0" stops at the point
    // and is refused.
    if (v.empty() || *end != '\0') throw SherpaError("model metadata \"" + key + "\" is not a whole number: " + v);
    return n;
}

}  // namespace

// Each signature must match the C export exactly: dlsym returns an untyped address, so neither
// compiler nor loader can detect a mismatch. The const void* values are opaque handles.
struct SherpaLibrary::Api {
    const void* (*create)(const ExtractorConfig*);
    void (*destroy)(const void*);
    std::int32_t (*dim)(const void*);
    const void* (*create_stream)(const void*);
    std::int32_t (*is_ready)(const void*, const void*);
    const float* (*compute)(const void*, const void*);
    void (*destroy_embedding)(const float*);
    void (*accept_waveform)(const void*, std::int32_t, const float*, std::int32_t);
    void (*input_finished)(const void*);
    void (*destroy_stream)(const void*);
    const char* (*version)();
};

void check_model_metadata(const fs::path& model) {
    try {
        // Opening the session already parses the model, so a file that is not one fails here as an
        // Ort::Exception and is rethrown below as SherpaError.
        Ort::Session session(zandrel_voice::ort_env(), model.c_str(), zandrel_voice::single_thread_options());
        Ort::AllocatorWithDefaultOptions alloc;
        auto meta = session.GetModelMetadata();
        auto get = [&](const char* key) -> std::string {
            auto v = meta.LookupCustomMetadataMapAllocated(key, alloc);
            if (!v) throw SherpaError(std::string("model metadata lacks \"") + key + "\"");
            return v.get();
        };
        const std::string framework = get("framework");
        if (framework != "wespeaker" && framework != "3d-speaker")
            throw SherpaError("model metadata names framework \"" + framework + "\", not wespeaker or 3d-speaker");
        // Only the form of these values matters here, so the parsed numbers are discarded.
        for (const char* key : {"sample_rate", "output_dim", "normalize_samples"}) whole_number(key, get(key));
    } catch (const Ort::Exception& e) {
        throw SherpaError(std::string("not a usable model: ") + e.what());
    }
}

std::shared_ptr<SherpaLibrary> SherpaLibrary::load() {
    std::string errors;
    void* h = nullptr;
    for (const auto& c : candidates()) {
        // RTLD_NOW resolves the library's undefined symbols at once, so an unmet dependency fails
        // here, where the next candidate can be tried, and not in the middle of a later call.
        h = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) break;
        // Each failure overwrites the one before, so the error finally thrown describes the last
        // candidate that gave a text.
        if (const char* e = dlerror()) errors = e;
    }
    if (!h) throw SherpaError(errors.empty() ? std::string("cannot load ") + LIB_NAME : errors);
    // The constructor is private, which rules out make_shared. The object must be held by a
    // shared_ptr because create_extractor() calls shared_from_this().
    std::shared_ptr<SherpaLibrary> lib(new SherpaLibrary());
    lib->handle_ = h;
    lib->api_ = std::make_unique<Api>();
    auto sym = [&](auto& fn, const char* name) {
        // A missing export stops the load at once, so a library object that reaches a caller has
        // its table completely filled.
        void* p = dlsym(h, name);
        if (!p) throw SherpaError(std::string(LIB_NAME) + " lacks " + name);
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    Api& a = *lib->api_;
    sym(a.create, "SherpaOnnxCreateSpeakerEmbeddingExtractor");
    sym(a.destroy, "SherpaOnnxDestroySpeakerEmbeddingExtractor");
    sym(a.dim, "SherpaOnnxSpeakerEmbeddingExtractorDim");
    sym(a.create_stream, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream");
    sym(a.is_ready, "SherpaOnnxSpeakerEmbeddingExtractorIsReady");
    sym(a.compute, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding");
    sym(a.destroy_embedding, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding");
    sym(a.accept_waveform, "SherpaOnnxOnlineStreamAcceptWaveform");
    sym(a.input_finished, "SherpaOnnxOnlineStreamInputFinished");
    sym(a.destroy_stream, "SherpaOnnxDestroyOnlineStream");
    sym(a.version, "SherpaOnnxGetVersionStr");
    return lib;
}

// The library stays loaded for the rest of the process: its runtime keeps threads and
// static state that do not survive dlclose.
SherpaLibrary::~SherpaLibrary() = default;

std::string SherpaLibrary::version() const {
    const char* v = api_->version();
    return v && *v ? v : "?";
}

std::unique_ptr<SpeakerExtractor> SherpaLibrary::create_extractor(const fs::path& model, int num_threads, bool debug,
                                                                  const std::string& provider) const {
    const std::string path = model.string();
    // The configuration only borrows its strings; path is a named local so that its characters
    // stay valid throughout the create call.
    ExtractorConfig cfg{path.c_str(), num_threads, debug ? 1 : 0, provider.c_str()};
    const void* h = api_->create(&cfg);
    if (!h) return nullptr;
    return std::unique_ptr<SpeakerExtractor>(new SpeakerExtractor(shared_from_this(), h));
}

// Initialisation follows declaration order: lib_ must stay declared before dim_, which calls
// through it once the parameter has been moved from.
SpeakerExtractor::SpeakerExtractor(std::shared_ptr<const SherpaLibrary> lib, const void* handle)
    : lib_(std::move(lib)), handle_(handle), dim_(lib_->api().dim(handle)) {}

SpeakerExtractor::~SpeakerExtractor() { lib_->api().destroy(handle_); }

std::vector<float> SpeakerExtractor::compute(const std::vector<float>& samples, int sample_rate) const {
    const auto& a = lib_->api();
    const void* stream = a.create_stream(handle_);
    if (!stream) throw SherpaError("cannot create an input stream");
    a.accept_waveform(stream, sample_rate, samples.data(), static_cast<std::int32_t>(samples.size()));
    // Marks the end of the audio before readiness is asked, since no further samples will come for
    // this stream.
    a.input_finished(stream);
    std::vector<float> out;
    if (a.is_ready(handle_, stream)) {
        const float* v = a.compute(handle_, stream);
        if (v) {
            // The values are copied before destroy_embedding() because the array belongs to the
            // library.
            out.assign(v, v + dim_);
            a.destroy_embedding(v);
        }
    }
    // The stream is released before the emptiness check, so audio too short for an embedding does
    // not leak it.
    a.destroy_stream(stream);
    if (out.empty()) throw SherpaError("too little audio for an embedding");
    return out;
}

}  // namespace zandrel_speaker
