// Reading and hand-crafting gzip tar archives for the archive tests.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace portal_test {

// Carries entries both ways: list_members fills it from an archive, and make_archive turns it into
// one, ignoring size, mtime and mtime_nsec.
struct Member {
    std::string name;
    unsigned type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, AE_IFCHR ...
    std::string content;
    unsigned mode = 0644;
    std::string symlink;
    std::string hardlink;
    // Stays -1 in a hand-built member; make_archive works out the size from content instead.
    long long size = -1;  // as read back
    long mtime = 0;
    long mtime_nsec = 0;
};

// Throws if the archive cannot be opened. The reader works directly on the bytes of gz, which must
// stay unchanged until it is freed.
inline std::vector<Member> list_members(const std::string& gz) {
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, gz.data(), gz.size()) != ARCHIVE_OK) {
        archive_read_free(a);
        throw std::runtime_error("cannot open archive");
    }
    std::vector<Member> out;
    archive_entry* e;
    int rc;
    // ARCHIVE_WARN: a name not converted to the locale, given as its bytes.
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
        Member m;
        m.name = archive_entry_pathname(e);
        m.type = archive_entry_filetype(e);
        m.mode = archive_entry_perm(e);
        m.size = archive_entry_size(e);
        m.mtime = archive_entry_mtime(e);
        m.mtime_nsec = archive_entry_mtime_nsec(e);
        // The getter gives null for an entry that is not a symlink, and a std::string must not be
        // assigned null.
        if (archive_entry_symlink(e)) m.symlink = archive_entry_symlink(e);
        if (archive_entry_hardlink(e)) m.hardlink = archive_entry_hardlink(e);
        char buf[8192];
        // Content arrives in pieces of at most 8192 bytes: 10000 bytes come as 8192, then 1808,
        // then 0, which ends the loop.
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.content.append(buf, static_cast<std::size_t>(n));
        out.push_back(m);
    }
    archive_read_free(a);
    return out;
}

inline std::vector<std::string> member_names(const std::string& gz) {
    std::vector<std::string> names;
    for (const auto& m : list_members(gz)) names.push_back(m.name);
    return names;
}

// Write callback for make_archive, with out as the string being built. Returning n tells
// libarchive the whole block was consumed.
inline la_ssize_t append_cb(struct archive*, void* out, const void* buf, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
}

inline std::string make_archive(const std::vector<Member>& members) {
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // Keeps the last block from being padded with zeros to the full block size.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, append_cb, nullptr);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.mode);
        archive_entry_set_mtime(e, 1700000000, 0);
        if (!m.symlink.empty()) archive_entry_set_symlink(e, m.symlink.c_str());
        if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
        // The header states the size, so it is set before the header is written: a regular file
        // holding "hello" gets 5, a directory or hard link 0.
        archive_entry_set_size(e, m.type == AE_IFREG && m.hardlink.empty() ? static_cast<la_int64_t>(m.content.size()) : 0);
        archive_write_header(a, e);
        if (m.type == AE_IFREG && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing flushes the remaining compressed bytes through append_cb, so out is complete only
    // after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace portal_test
