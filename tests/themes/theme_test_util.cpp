/*
 * Builds zip archives byte by byte in memory, so a test decides what the headers claim as well as
 * what the members hold. For each member, the encoder yields the stored bytes with their checksum
 * and true length; the archive writer puts these behind a local header and queues a matching
 * central record, and the queued records follow the last member. The pack builder feeds manifest
 * text and two generated images through the same path. The folder walk is separate and lists what
 * is on disk.
 */
#include "theme_test_util.h"

#include "gui/colors.h"
#include "platform/fs_util.h"

#include <zlib.h>

#include <stdexcept>

namespace themetest {

namespace {

// Low byte first, as zip fields are stored: 0x0800 becomes 00 08. Bits above the 16th are dropped.
void put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// The bytes are as stored, compressed or not; the checksum and size describe the uncompressed
// data.
struct Encoded {
    std::string bytes;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
};

// A nonzero zeros count wins over data, which is then ignored. Working in chunks lets a huge run
// of zeros be deflated without holding it in memory.
Encoded encode(const ZipMember& m) {
    Encoded e;
    const std::string zeros_chunk(1 << 20, '\0');
    auto for_each_chunk = [&](auto fn) {
        if (m.zeros == 0) {
            // Empty data still makes one call with the last flag set, so the deflate branch gets
            // its finishing call and writes a complete, empty stream.
            fn(m.data, true);
            return;
        }
        // For 2.5 MiB of zeros the calls carry 1, 1 and 0.5 MiB, and only the third is marked
        // last.
        for (std::uint64_t left = m.zeros; left > 0;) {
            std::size_t n = left < zeros_chunk.size() ? static_cast<std::size_t>(left) : zeros_chunk.size();
            left -= n;
            fn(std::string_view(zeros_chunk.data(), n), left == 0);
        }
    };
    e.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    if (!m.deflate) {
        for_each_chunk([&](std::string_view c, bool) {
            e.crc = static_cast<std::uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(c.data()), c.size()));
            e.bytes.append(c);
            e.size += static_cast<std::uint32_t>(c.size());
        });
        return e;
    }
    z_stream z{};
    // Negative window bits give raw deflate without the zlib header and trailer, which is what zip
    // method 8 holds.
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit");
    std::string out(1 << 16, '\0');
    for_each_chunk([&](std::string_view c, bool last) {
        e.crc = static_cast<std::uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(c.data()), c.size()));
        e.size += static_cast<std::uint32_t>(c.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.data()));
        z.avail_in = static_cast<uInt>(c.size());
        int flush = last ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer may mean more is pending, so the loop drains it until deflate
        // leaves room; only then may the next chunk replace the input.
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            e.bytes.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    });
    deflateEnd(&z);
    return e;
}

}  // namespace

std::string make_zip(const std::vector<ZipMember>& members) {
    std::string out, central;
    for (const auto& m : members) {
        Encoded e = encode(m);
        // The fields the local header and the central record share, from "version needed" on.
        auto shared = [&](std::string& s) {
            put16(s, 20);
            put16(s, m.utf8 ? 0x0800 : 0);  // flags
            put16(s, m.deflate ? 8 : 0);   // method
            put16(s, 0);                   // time
            put16(s, 0x21);                // date
            put32(s, e.crc);
            put32(s, static_cast<std::uint32_t>(e.bytes.size()));
            // Only the uncompressed size can be overridden, and both headers then repeat the same
            // claim: five bytes declared as 1 still carry their real checksum and compressed size.
            put32(s, m.declared.value_or(e.size));
            put16(s, static_cast<unsigned>(m.name.size()));
            put16(s, 0);                   // extra field length
        };
        // Taken before the local header is appended, because the central record must point at that
        // header's first byte.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        out += "PK\x03\x04";
        shared(out);
        out += m.name;
        out += e.bytes;
        central += "PK\x01\x02";
        put16(central, (3u << 8) | 20);   // made by a Unix tool: external attributes hold the mode
        shared(central);
        put16(central, 0);  // comment length
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // The mode sits in the upper 16 bits: 0120777 is 0xA1FF, stored as 0xA1FF0000.
        put32(central, static_cast<std::uint32_t>(m.unix_mode) << 16);
        put32(central, offset);
        central += m.name;
    }
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    out += "PK\x05\x06";
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<unsigned>(members.size()));
    put16(out, static_cast<unsigned>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

void write_zip(const fs::path& path, const std::vector<ZipMember>& members) {
    fs_util::write_file(path, make_zip(members));
}

// The version is quoted so YAML reads a string, not a number. The extra text starts on a fresh
// line and must bring its own line breaks.
std::string manifest(const std::string& name, const std::string& extra) {
    return "name: " + name + "\nauthor: Tester\nversion: '1.0'\n" + extra;
}

// The folder is put directly before each file name, so it needs its trailing slash, as in
// "Ember/". Colours are quoted because a bare # after a space starts a YAML comment.
std::string pack_zip(const std::string& name, const std::string& background, std::array<int, 3> bg,
                     std::array<int, 3> ch, const std::string& folder) {
    std::string m = manifest(name, "colors:\n  background: '" + background +
                                       "'\n  foreground: '#eeeeee'\nassets:\n  background: bg.png\n  character: char.png\n");
    return make_zip({{folder + "theme.yaml", m},
                     {folder + "bg.png", zandrel_gui::_rgba_png(bg[0], bg[1], bg[2], 255, 8, 6)},
                     {folder + "char.png", zandrel_gui::_rgba_png(ch[0], ch[1], ch[2], 255, 4, 4)}});
}

// A missing root gives an empty set instead of an exception, since errors go to the error code.
// Directories are walked but not listed.
std::set<std::string> files_below(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The link test comes first because the regular-file test follows links and would miss one
        // that dangles or points at a folder.
        if (it->is_symlink(ec) || it->is_regular_file(ec)) out.insert(it->path().lexically_relative(root).string());
    }
    return out;
}

}  // namespace themetest
