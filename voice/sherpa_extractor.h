// The speaker-embedding extractor of the sherpa-onnx C library, loaded at run time with
// dlopen so that a missing library is a verdict of the caller, not a build or start failure.
// The few C functions used are declared here from the library's exported names.
//
// sherpa ends the whole process when a model's metadata is unusable, so `check_model_metadata`
// reads the metadata with the project's own ONNX Runtime first; only a model that passes is
// handed to the library. Not thread-safe: one caller at a time per extractor.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel_speaker {

struct SherpaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SherpaLibrary;

// Throws SherpaError naming what is missing or wrong ("framework" absent, another framework,
// a sample rate, output width or normalisation flag that is not a whole number, not a model).
void check_model_metadata(const std::filesystem::path& model);

class SpeakerExtractor {
public:
    ~SpeakerExtractor();
    SpeakerExtractor(const SpeakerExtractor&) = delete;
    SpeakerExtractor& operator=(const SpeakerExtractor&) = delete;

    int dim() const { return dim_; }
    // One embedding of `dim()` values from samples in [-1, 1] at `sample_rate`.
    std::vector<float> compute(const std::vector<float>& samples, int sample_rate) const;

private:
    friend class SherpaLibrary;
    SpeakerExtractor(std::shared_ptr<const SherpaLibrary> lib, const void* handle);
    std::shared_ptr<const SherpaLibrary> lib_;
    const void* handle_;
    int dim_ = 0;
};

class SherpaLibrary : public std::enable_shared_from_this<SherpaLibrary> {
public:
    // dlopen of the library (the first of the candidate paths that loads); throws SherpaError
    // with the loader's text.
    static std::shared_ptr<SherpaLibrary> load();
    ~SherpaLibrary();

    std::string version() const;
    // No extractor (nullptr) when the library refuses the configuration.
    std::unique_ptr<SpeakerExtractor> create_extractor(const std::filesystem::path& model, int num_threads,
                                                       bool debug, const std::string& provider) const;

    struct Api;
    const Api& api() const { return *api_; }

private:
    SherpaLibrary() = default;
    void* handle_ = nullptr;
    std::unique_ptr<Api> api_;
};

}  // namespace zandrel_speaker
