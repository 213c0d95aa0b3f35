// Writes small but well-formed GGUF (version 3) model files for the tests: the header, a
// metadata table and a tensor table of F32 tensors, then the aligned tensor data.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace gguf_fixture {

// Describes a tensor by name and dimensions alone. The values are made up when the file is
// assembled.
struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
};

// Metadata is encoded into a buffer as it is added, while tensors are kept as records, because
// their offsets are known only once the sizes of the earlier ones are. The adding calls return the
// writer so they can be chained.
class Writer {
public:
    Writer& kv_string(const std::string& key, const std::string& value) {
        str(meta_, key);
        u32(meta_, 8);  // GGUF_TYPE_STRING
        str(meta_, value);
        // The header states this count, so a pair added without counting it would make a reader
        // stop too early.
        ++kv_count_;
        return *this;
    }
    Writer& kv_u32(const std::string& key, std::uint32_t value) {
        str(meta_, key);
        u32(meta_, 4);  // GGUF_TYPE_UINT32
        u32(meta_, value);
        ++kv_count_;
        return *this;
    }
    Writer& kv_f32(const std::string& key, float value) {
        str(meta_, key);
        u32(meta_, 6);  // GGUF_TYPE_FLOAT32
        std::uint32_t bits;
        // Copies the bit pattern, so the float goes out through the same little-endian path as an
        // integer.
        std::memcpy(&bits, &value, 4);
        u32(meta_, bits);
        ++kv_count_;
        return *this;
    }
    Writer& kv_string_array(const std::string& key, const std::vector<std::string>& values) {
        str(meta_, key);
        u32(meta_, 9);  // GGUF_TYPE_ARRAY
        // An array names its element type, here strings again, and then its length before the
        // elements.
        u32(meta_, 8);
        u64(meta_, values.size());
        for (const auto& v : values) str(meta_, v);
        ++kv_count_;
        return *this;
    }
    Writer& tensor(const std::string& name, std::vector<std::uint64_t> dims) {
        tensors_.push_back({name, std::move(dims)});
        return *this;
    }

    // Builds the whole file without changing the writer, so repeated calls give the same bytes.
    std::string bytes() const {
        std::string out = "GGUF";
        u32(out, 3);
        u64(out, tensors_.size());
        u64(out, kv_count_);
        out += meta_;
        // Offsets count from the start of the data section, not from the start of the file.
        std::uint64_t offset = 0;
        std::vector<std::uint64_t> sizes;
        for (const auto& t : tensors_) {
            str(out, t.name);
            u32(out, static_cast<std::uint32_t>(t.dims.size()));
            std::uint64_t n = 1;
            for (auto d : t.dims) {
                u64(out, d);
                n *= d;
            }
            u32(out, 0);  // GGML_TYPE_F32
            u64(out, offset);
            sizes.push_back(n * 4);
            // For the small model the sizes 320, 64 and 1024 give the offsets 0, 320 and 384.
            offset += align(n * 4);
        }
        // The data section must start on an aligned position, since the offsets above assume it.
        out.resize(align(out.size()), '\0');
        std::uint32_t seed = 1;
        for (auto sz : sizes) {
            std::string data(align(sz), '\0');
            for (std::uint64_t i = 0; i + 4 <= sz; i += 4) {
                seed = seed * 1664525u + 1013904223u;
                // Maps the generator to values from -1.0 to 0.999. The fixed seed keeps the files
                // reproducible.
                float f = static_cast<float>(seed % 2000) / 1000.0f - 1.0f;
                std::memcpy(&data[i], &f, 4);
            }
            out += data;
        }
        return out;
    }

    void write(const std::filesystem::path& path) const {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        std::string b = bytes();
        f.write(b.data(), static_cast<std::streamsize>(b.size()));
    }

private:
    static constexpr std::uint64_t kAlign = 32;
    // Rounds up to a multiple of 32: 33 becomes 64, while 64 stays 64.
    static std::uint64_t align(std::uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
    static void u32(std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    static void u64(std::string& out, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    // Strings carry a 64-bit length in front and no terminating zero.
    static void str(std::string& out, const std::string& s) {
        u64(out, s.size());
        out += s;
    }

    std::string meta_;
    std::uint64_t kv_count_ = 0;
    std::vector<Tensor> tensors_;
};

// A small llama-shaped model of a few kilobytes.
inline Writer small_model(const std::string& name = "test model") {
    // The shapes agree with the metadata: width 16 is the embedding length, and 5 is the number of
    // tokens.
    Writer w;
    w.kv_string("general.architecture", "llama")
        .kv_string("general.name", name)
        .kv_u32("llama.context_length", 256)
        .kv_u32("llama.embedding_length", 16)
        .kv_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f)
        .kv_string_array("tokenizer.ggml.tokens", {"<unk>", "<s>", "</s>", "a", "b"})
        .tensor("token_embd.weight", {16, 5})
        .tensor("output_norm.weight", {16})
        .tensor("blk.0.attn_q.weight", {16, 16});
    return w;
}

}  // namespace gguf_fixture
