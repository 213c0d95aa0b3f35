// Float32 matrices in the NPY file format (version 1.0 written; 1.0-3.0 read).
//
// A Matrix is row-major (C order). Reading accepts little-endian float32 ('<f4') and float64
// ('<f8', converted), one- or two-dimensional shapes (a vector reads as one row) and
// Fortran order (transposed into C order). Writing goes through a temporary sibling, so a
// crash leaves the previous file whole. Thread-safe: no shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace npy {

struct NpyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> data;  // rows * cols values

    Matrix() = default;
    Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, 0.0f) {}
    float* row(std::size_t i) { return data.data() + i * cols; }
    const float* row(std::size_t i) const { return data.data() + i * cols; }
};

// Whole NPY file contents of m (shape (rows, cols)); with as_vector a single row is written
// with the one-dimensional shape (cols,).
std::string encode(const Matrix& m, bool as_vector = false);
// Parses NPY bytes; throws NpyError on anything malformed or unsupported.
Matrix decode(std::string_view bytes);

Matrix load(const std::filesystem::path& path);
void save(const std::filesystem::path& path, const Matrix& m, bool as_vector = false);

}  // namespace npy
