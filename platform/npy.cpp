/*
 * Converts between Matrix and the bytes of an NPY file. Encoding writes a fixed-form text header,
 * padded for alignment, and then the raw floats. Decoding finds the header's length from the
 * format version, picks three values out of the header by text search, checks the shape against
 * the payload, and then copies, narrows or reorders the values. The file functions are thin
 * wrappers around these two, so format rules belong in encode and decode.
 */
#include "platform/npy.h"

#include "platform/fs_util.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace npy {

// Floats are copied to and from the file as raw memory and labelled '<f4', which is right only
// when the host itself is little-endian.
static_assert(std::endian::native == std::endian::little, "NPY code assumes a little-endian host");

namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr std::size_t kMagicLen = 6;

std::string shape_text(const Matrix& m, bool as_vector) {
    // The trailing comma is what makes a one-element Python tuple: five columns give "(5,)".
    if (as_vector) return "(" + std::to_string(m.cols) + ",)";
    return "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ")";
}

// Value text of one key of the header dict, e.g. "'<f4'" or "(3, 4)".
std::string dict_value(std::string_view header, std::string_view key) {
    // The key is searched for together with its quotes, single ones first and then double; the
    // dict is not parsed as a whole.
    std::string quoted = "'" + std::string(key) + "'";
    auto pos = header.find(quoted);
    if (pos == std::string_view::npos) {
        quoted = "\"" + std::string(key) + "\"";
        pos = header.find(quoted);
    }
    if (pos == std::string_view::npos) throw NpyError("NPY header lacks " + std::string(key));
    pos = header.find(':', pos + quoted.size());
    if (pos == std::string_view::npos) throw NpyError("malformed NPY header");
    ++pos;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    std::size_t end = pos;
    // A shape holds commas of its own, so it runs to the closing parenthesis, while other values
    // stop at a comma or brace.
    if (pos < header.size() && header[pos] == '(') {
        end = header.find(')', pos);
        if (end == std::string_view::npos) throw NpyError("malformed NPY shape");
        ++end;
    } else {
        while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
    }
    std::string v(header.substr(pos, end - pos));
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

// Reads the numbers of a tuple: "(3, 4)" gives 3 and 4, "(5,)" gives 5, and "()" gives no
// dimensions, which decode then rejects.
std::vector<std::size_t> parse_shape(const std::string& text) {
    std::vector<std::size_t> dims;
    std::size_t i = 1;  // after '('
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        if (i >= text.size() || text[i] == ')') break;
        std::size_t v = 0;
        bool any = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (v > std::numeric_limits<std::size_t>::max() / 10) throw NpyError("NPY shape too large");
            v = v * 10 + static_cast<std::size_t>(text[i] - '0');
            ++i;
            any = true;
        }
        if (!any) throw NpyError("malformed NPY shape");
        dims.push_back(v);
    }
    return dims;
}

}  // namespace

std::string encode(const Matrix& m, bool as_vector) {
    // A reader works out the payload size from the shape alone, so a mismatch here would produce a
    // file that cannot be read back properly.
    if (m.data.size() != m.rows * m.cols) throw NpyError("matrix data does not match its shape");
    if (as_vector && m.rows != 1) throw NpyError("only a single row can be written as a vector");
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape_text(m, as_vector) + ", }";
    // Magic + version + 2-byte length + header + '\n' is padded to a multiple of 64.
    std::size_t total = kMagicLen + 2 + 2 + header.size() + 1;
    // For a 2 by 3 matrix the header text is 59 characters, so total is 70 and pad is 58, which
    // puts the data at byte 128. The outer remainder turns a pad of 64 into 0 when total is
    // already aligned.
    std::size_t pad = (64 - total % 64) % 64;
    header.append(pad, ' ');
    header.push_back('\n');
    // Version 1.0 stores the header length in two bytes.
    if (header.size() > 0xFFFF) throw NpyError("NPY header too long");
    std::string out;
    out.reserve(kMagicLen + 4 + header.size() + m.data.size() * sizeof(float));
    out.append(kMagic, kMagicLen);
    out.push_back('\x01');
    out.push_back('\x00');
    auto len = static_cast<std::uint16_t>(header.size());
    // The low byte goes first: a length of 118 is stored as 76 00 in hexadecimal.
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out += header;
    if (!m.data.empty()) out.append(reinterpret_cast<const char*>(m.data.data()), m.data.size() * sizeof(float));
    return out;
}

Matrix decode(std::string_view bytes) {
    if (bytes.size() < kMagicLen + 4 || bytes.substr(0, kMagicLen) != std::string_view(kMagic, kMagicLen))
        throw NpyError("not an NPY file");
    auto major = static_cast<unsigned char>(bytes[6]);
    std::size_t header_len = 0;
    std::size_t offset = 0;
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into a
    // huge length.
    auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
    if (major == 1) {
        header_len = byte(8) | (byte(9) << 8);
        offset = 10;
    } else if (major == 2 || major == 3) {
        // The check at the top guarantees ten bytes, enough for version 1; the four-byte length of
        // versions 2 and 3 needs two more.
        if (bytes.size() < 12) throw NpyError("truncated NPY header");
        header_len = byte(8) | (byte(9) << 8) | (byte(10) << 16) | (byte(11) << 24);
        offset = 12;
    } else {
        throw NpyError("unsupported NPY version " + std::to_string(major));
    }
    if (bytes.size() < offset + header_len) throw NpyError("truncated NPY header");
    std::string_view header = bytes.substr(offset, header_len);
    std::string descr = dict_value(header, "descr");
    std::string fortran = dict_value(header, "fortran_order");
    auto dims = parse_shape(dict_value(header, "shape"));

    std::size_t item = 0;
    // dict_value leaves the quotes on, so they are part of the comparison.
    if (descr == "'<f4'" || descr == "'float32'") item = 4;
    else if (descr == "'<f8'" || descr == "'float64'") item = 8;
    else throw NpyError("unsupported NPY dtype " + descr);

    Matrix m;
    if (dims.size() == 1) {
        m.rows = 1;
        m.cols = dims[0];
    } else if (dims.size() == 2) {
        m.rows = dims[0];
        m.cols = dims[1];
    } else {
        throw NpyError("NPY array must have one or two dimensions");
    }
    // Dividing instead of multiplying keeps the test itself from wrapping. Once it passes, both
    // count and count * item fit in size_t.
    if (m.cols != 0 && m.rows > std::numeric_limits<std::size_t>::max() / m.cols / item)
        throw NpyError("NPY shape too large");
    std::size_t count = m.rows * m.cols;
    std::string_view payload = bytes.substr(offset + header_len);
    // Tested before the resize, so a short file with a huge claimed shape fails without allocating
    // for it. Bytes beyond the expected payload are ignored.
    if (payload.size() < count * item) throw NpyError("truncated NPY data");
    m.data.resize(count);
    if (count == 0) {
        // nothing to copy
    } else if (item == 4) {
        std::memcpy(m.data.data(), payload.data(), count * 4);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            double d;
            // The payload may start at an address not aligned for double, so each value is copied
            // out rather than read through a cast pointer.
            std::memcpy(&d, payload.data() + i * 8, 8);
            m.data[i] = static_cast<float>(d);
        }
    }
    // Column-major data holds element (r, k) at k * rows + r. In a 2 by 3 matrix, element (0, 1)
    // is read from index 2 and stored at index 1. A vector is the same in both orders.
    if (fortran == "True" && dims.size() == 2) {
        std::vector<float> c(count);
        for (std::size_t r = 0; r < m.rows; ++r)
            for (std::size_t k = 0; k < m.cols; ++k) c[r * m.cols + k] = m.data[k * m.rows + r];
        m.data.swap(c);
    }
    return m;
}

Matrix load(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = fs_util::read_file(path);
    } catch (const std::exception& e) {
        throw NpyError("cannot read " + path.string() + ": " + e.what());
    }
    return decode(bytes);
}

void save(const std::filesystem::path& path, const Matrix& m, bool as_vector) {
    // encode finishes before the write begins, so a matrix it rejects leaves the existing file
    // untouched.
    fs_util::atomic_write(path, encode(m, as_vector));
}

}  // namespace npy
