// Recovery words (the standard 256-bit mnemonic, no passphrase) and the backup envelope.
#include "platform/crypto.h"
#include "portal/backup_internal.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_bip39_words.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>

namespace zandrel_backup {

namespace {

using zandrel_bip39_words::BIP39_WORDS;

// The first 8 bits of the key's SHA-256, as bit text.
std::string checksum_bits(std::string_view key) {
    // Only byte 0 of the digest is used. Those 8 bits bring the 256 key bits to 264, which is
    // exactly 24 words of 11 bits.
    crypto::Bytes d = crypto::sha256(key);
    std::string first(1, static_cast<char>(d.at(0)));
    return _to_bits(first);
}

// Python-style repr of a word: single quotes unless the word holds one and no double quote;
// unprintable bytes escaped so the log line stays one readable line.
std::string repr_word(const std::string& w) {
    bool has_single = w.find('\'') != std::string::npos;
    bool has_double = w.find('"') != std::string::npos;
    // A word such as don't is shown in double quotes without escapes; a word holding both kinds of
    // quote is shown in single quotes with its own single quotes escaped.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : w) {
        // The backslash is doubled so that an escape written here can't be confused with the same
        // characters typed in the word. Bytes from 0x80 up pass unchanged, and a control byte such
        // as 0x1b becomes \x1b.
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += static_cast<char>(c); }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) { out += "\\x"; out += hex[c >> 4]; out += hex[c & 15]; }
        else out += static_cast<char>(c);
    }
    out += q;
    return out;
}

crypto::Bytes to_vec(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

// Seals and opens a fixed text once to learn whether AES-256-GCM works here. It runs while a
// namespace-scope constant is initialised, where an escaping exception would end the process, so
// every exception becomes false.
bool probe_crypto() {
    try {
        crypto::Bytes key(32, 1), nonce(12, 2);
        crypto::Bytes sealed = crypto::aes256gcm_seal(key, nonce, "probe", "aad");
        std::string ct(sealed.begin(), sealed.end());
        crypto::Bytes opened = crypto::aes256gcm_open(key, nonce, ct, "aad");
        return std::string(opened.begin(), opened.end()) == "probe";
    } catch (...) {
        return false;
    }
}

// The 9 bytes that start an envelope: 8 of magic and 1 of version. They are stored in clear but
// also passed as additional authenticated data, so the tag covers them too.
std::string header_bytes() {
    std::string h(ENVELOPE_MAGIC);
    h.push_back(static_cast<char>(ENVELOPE_VERSION));
    return h;
}

}  // namespace

// Most significant bit first: the byte 0x41 gives 01000001. Words and checksum both depend on this
// order.
std::string _to_bits(std::string_view nbytes) {
    std::string bits;
    bits.reserve(nbytes.size() * 8);
    for (unsigned char c : nbytes) {
        for (int i = 7; i >= 0; --i) bits.push_back(((c >> i) & 1) ? '1' : '0');
    }
    return bits;
}

// Reverses _to_bits. A tail shorter than 8 bits is dropped, and a character other than '1' counts
// as 0.
std::string _from_bits(std::string_view bits) {
    std::string out;
    out.reserve(bits.size() / 8);
    for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 8; ++k) v = (v << 1) | (bits[i + k] == '1' ? 1u : 0u);
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Cuts key bits plus checksum into 24 groups of 11 and uses each as an index into the word list.
// seed_to_key reverses it, so bit order and word list must stay the same or recovery words already
// written down stop working.
std::string key_to_seed(std::string_view key) {
    if (key.size() != 32) throw BackupDataError("key must be 32 bytes");
    std::string bits = _to_bits(key) + checksum_bits(key);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i + 11 <= bits.size(); i += 11) {
        unsigned idx = 0;
        // Eleven bits give an index from 0 to 2047; 00000000101 picks entry 5.
        for (std::size_t k = 0; k < 11; ++k) idx = (idx << 1) | (bits[i + k] == '1' ? 1u : 0u);
        words.push_back(BIP39_WORDS.at(idx));
    }
    if (words.size() != 24) throw BackupDataError("unexpected seed word count");
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

std::string seed_to_key(std::string_view seed) {
    // Split at runs of ASCII white space; other characters belong to the words.
    std::vector<std::string> words;
    std::string cur;
    for (char c : seed) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // Empty words are never stored, so leading, trailing or doubled white space doesn't
            // change the count. The clear gives the moved-from string a known state again.
            if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
        } else {
            // The lookup below is exact, so lowering ASCII capitals here lets words typed in
            // capitals match.
            cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    if (words.size() != 24) throw BackupDataError("recovery seed must be exactly 24 words");

    // Built on the first call and kept. The keys are views into the word table, not copies.
    static const std::unordered_map<std::string_view, unsigned> index = [] {
        std::unordered_map<std::string_view, unsigned> m;
        for (unsigned i = 0; i < BIP39_WORDS.size(); ++i) m.emplace(BIP39_WORDS[i], i);
        return m;
    }();
    std::string bits;
    for (const std::string& w : words) {
        auto it = index.find(w);
        if (it == index.end()) throw BackupDataError("unknown word in recovery seed: " + repr_word(w));
        // Always 11 digits, with leading zeros: index 5 adds 00000000101. Without them the later
        // words would shift.
        for (int i = 10; i >= 0; --i) bits.push_back(((it->second >> i) & 1) ? '1' : '0');
    }
    if (bits.size() != 264) throw BackupDataError("bad seed bits");
    std::string key = _from_bits(std::string_view(bits).substr(0, 256));
    // The checksum is recomputed from the decoded key. It catches what the word lookup can't:
    // listed words that are wrong or in the wrong order. With 8 bits, about 1 in 256 such phrases
    // still matches.
    if (bits.substr(256) != checksum_bits(key)) {
        throw BackupDataError("recovery seed checksum mismatch (a word is wrong?)");
    }
    return key;
}

const bool _CRYPTO_AVAILABLE = probe_crypto();

namespace {

// Builds a whole envelope in memory: header (9 bytes), nonce (12), then ciphertext with its
// 16-byte tag. With release set, plaintext is a view of that same string.
std::string seal(std::string_view key, std::string_view plaintext, std::string* release) {
    if (key.size() != 32) throw BackupDataError("key must be 32 bytes");
    // A nonce must not repeat under one key in GCM, so each envelope draws a new one. Sealing the
    // same data twice therefore gives different bytes.
    crypto::Bytes nonce = crypto::random_bytes(12);
    const std::string aad = header_bytes();
    crypto::Bytes body = crypto::aes256gcm_seal(to_vec(key), nonce, plaintext, aad);
    // Swapping with an empty string gives the memory back, which clear() need not do. It happens
    // before out is reserved, so plaintext and the finished envelope aren't held together. The
    // plaintext view is dangling from here on.
    if (release) std::string().swap(*release);
    std::string out;
    out.reserve(aad.size() + nonce.size() + body.size());
    out += aad;
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    return out;
}

}  // namespace

std::string encrypt_bytes(std::string_view key, std::string_view plaintext) { return seal(key, plaintext, nullptr); }

std::string internal::encrypt_consuming(std::string_view key, std::string& plaintext) {
    return seal(key, plaintext, &plaintext);
}

// Format errors are reported before the key is used. A wrong key and damaged data both show up
// only as a failed tag, so they share one message.
std::string decrypt_bytes(std::string_view key, std::string_view envelope) {
    if (envelope.size() < 21) throw BackupDataError("backup file too small to be a valid envelope");
    if (envelope.substr(0, 8) != ENVELOPE_MAGIC) throw BackupDataError("not a KELVA backup (bad magic)");
    unsigned version = static_cast<unsigned char>(envelope[8]);
    if (version != ENVELOPE_VERSION) {
        throw BackupDataError("unsupported backup envelope version " + std::to_string(version));
    }
    if (!_CRYPTO_AVAILABLE) throw BackupError("Encryption is unavailable on this build.");
    if (key.size() != 32) throw BackupDataError("key must be 32 bytes");
    std::string_view body = envelope.substr(21);
    // A 30-byte input passes the first size check but leaves a body of 9 bytes, too short for the
    // 16-byte tag.
    if (body.size() < 16) throw EnvelopeAuthError("backup envelope failed authentication (wrong key or damaged file)");
    crypto::Bytes nonce(envelope.begin() + 9, envelope.begin() + 21);
    try {
        crypto::Bytes plain = crypto::aes256gcm_open(to_vec(key), nonce, body, header_bytes());
        return std::string(plain.begin(), plain.end());
    } catch (const crypto::CryptoError&) {
        throw EnvelopeAuthError("backup envelope failed authentication (wrong key or damaged file)");
    }
}

// ---- streamed envelopes ----

namespace internal {

namespace {

constexpr std::size_t kIoChunk = 1 << 20;
const char* kAuthFailed = "backup envelope failed authentication (wrong key or damaged file)";

// write() may accept only part of the data, so the loop goes on from where it stopped. An
// interrupted call wrote nothing and is repeated.
void write_fd(int fd, const char* p, std::size_t n, const fs::path& file, const char* what) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw SaveError(std::string(what) + " " + file.string() + ": " + std::strerror(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

// State kept between write() calls. out collects sealed bytes, header included, until flush()
// hashes and writes them.
struct EnvelopeFileWriter::Impl {
    crypto::Aes256GcmSealer sealer;
    crypto::Hasher hasher{"sha256"};
    std::string out;
    Impl(const crypto::Bytes& key, const crypto::Bytes& nonce, const std::string& aad) : sealer(key, nonce, aad) {}
};

// The key is checked before the file is created, so a bad key leaves no file behind.
EnvelopeFileWriter::EnvelopeFileWriter(std::string_view key, const fs::path& file) : file_(file) {
    if (key.size() != 32) throw BackupDataError("key must be 32 bytes");
    crypto::Bytes nonce = crypto::random_bytes(12);
    const std::string aad = header_bytes();
    impl_ = std::make_unique<Impl>(to_vec(key), nonce, aad);
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Throwing here means the destructor doesn't run, so a file that already existed and made
    // O_EXCL fail is not unlinked.
    if (fd_ < 0) throw SaveError("cannot create " + file.string() + ": " + std::strerror(errno));
    // The 64 extra bytes leave room for the 21 of header and nonce in front of the first full
    // chunk.
    impl_->out.reserve(kIoChunk + 64);
    impl_->out += aad;
    impl_->out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
}

EnvelopeFileWriter::~EnvelopeFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!done_) ::unlink(file_.c_str());
}

// Hash, file and written_ take the same bytes in the same order. size() thus counts only flushed
// bytes and is final once finish() returned.
void EnvelopeFileWriter::flush() {
    impl_->hasher.update(impl_->out);
    write_fd(fd_, impl_->out.data(), impl_->out.size(), file_, "cannot write");
    written_ += impl_->out.size();
    impl_->out.clear();
}

// Works in pieces of at most 1 MiB to bound the buffer: a call with 2.5 MiB takes rounds of 1, 1
// and 0.5. Output below a chunk waits for a later write() or finish().
void EnvelopeFileWriter::write(std::string_view plain) {
    while (!plain.empty()) {
        std::size_t n = std::min(plain.size(), kIoChunk);
        impl_->sealer.update(plain.substr(0, n), impl_->out);
        plain.remove_prefix(n);
        if (impl_->out.size() >= kIoChunk) flush();
    }
}

std::string EnvelopeFileWriter::finish() {
    crypto::Bytes tag = impl_->sealer.finish();
    impl_->out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
    flush();
    // Errors of delayed writes may appear only at fsync or close, so both are checked before the
    // file counts as done.
    if (::fsync(fd_) != 0) throw SaveError("cannot write " + file_.string() + ": " + std::strerror(errno));
    int fd = fd_;
    // Cleared before close, so that after a failed close the destructor doesn't close the same
    // number again; it still removes the file, as done_ is false.
    fd_ = -1;
    if (::close(fd) != 0) throw SaveError("cannot write " + file_.string() + ": " + std::strerror(errno));
    done_ = true;
    return impl_->hasher.hex_digest();
}

// If the nameless file can't be opened for whatever reason, the named one is tried. Both are
// opened for reading and writing with owner-only rights, since the content is decrypted.
OpenedArchiveFile::OpenedArchiveFile(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    named_ = dir / (".opened-" + crypto::token_hex(kTempTokenBytes) + ".tar.gz");
    fd_ = ::open(named_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throw fs::filesystem_error("cannot create restore file", named_, std::error_code(errno, std::generic_category()));
    }
}

OpenedArchiveFile::~OpenedArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlink(named_.c_str());
}

// The /proc path is valid only while this object holds the descriptor, and only within this
// process. Opening it starts at offset 0, wherever writing through fd() has left off.
fs::path OpenedArchiveFile::path() const {
    return named_.empty() ? fs::path("/proc/self/fd/" + std::to_string(fd_)) : named_;
}

// Decrypts in chunks, so plaintext reaches out before the tag is checked. When this throws, the
// caller must not use what out holds.
std::string open_envelope_to_file(std::string_view key, const EnvelopeReader& read, const OpenedArchiveFile& out) {
    const fs::path plain_file = out.path();
    crypto::Hasher hasher("sha256");
    std::string head;
    {
        char buf[21];
        std::size_t got = 0;
        // The reader may return fewer bytes than asked for, so the header is gathered until 21
        // bytes are there or the input ends.
        while (got < sizeof buf) {
            std::size_t n = read(buf + got, sizeof buf - got);
            if (n == 0) break;
            got += n;
        }
        head.assign(buf, got);
    }
    if (head.size() < 21) throw BackupDataError("backup file too small to be a valid envelope");
    if (std::string_view(head).substr(0, 8) != ENVELOPE_MAGIC) throw BackupDataError("not a KELVA backup (bad magic)");
    unsigned version = static_cast<unsigned char>(head[8]);
    if (version != ENVELOPE_VERSION) {
        throw BackupDataError("unsupported backup envelope version " + std::to_string(version));
    }
    if (!_CRYPTO_AVAILABLE) throw BackupError("Encryption is unavailable on this build.");
    if (key.size() != 32) throw BackupDataError("key must be 32 bytes");
    hasher.update(head);
    crypto::Bytes nonce(head.begin() + 9, head.end());
    crypto::Aes256GcmOpener opener(to_vec(key), nonce, header_bytes());

    // The last 16 bytes read so far may be the tag: they are held back until the end.
    std::string pending;
    std::string plain;
    std::string buf(kIoChunk, '\0');
    for (;;) {
        std::size_t n = read(buf.data(), buf.size());
        if (n == 0) break;
        hasher.update(std::string_view(buf.data(), n));
        pending.append(buf.data(), n);
        // If 100 bytes arrive first, 84 are decrypted and 16 held; 10 more make 26, of which 10
        // are decrypted. At the end exactly the tag is left.
        if (pending.size() > 16) {
            const std::size_t body = pending.size() - 16;
            plain.clear();
            opener.update(std::string_view(pending).substr(0, body), plain);
            try {
                write_fd(out.fd(), plain.data(), plain.size(), plain_file, "cannot write");
            } catch (const SaveError& e) {
                // SaveError stands for the envelope file, while this is the plaintext file, so the
                // type is changed. The code is always EIO; the real cause is in the message text.
                throw fs::filesystem_error(e.what(), plain_file, std::error_code(EIO, std::generic_category()));
            }
            pending.erase(0, body);
        }
    }
    if (pending.size() < 16) throw EnvelopeAuthError(kAuthFailed);
    try {
        opener.finish(pending);
    } catch (const crypto::CryptoError&) {
        throw EnvelopeAuthError(kAuthFailed);
    }
    // The sum covers header, nonce, ciphertext and tag, the same bytes that EnvelopeFileWriter
    // hashes, so the two can be compared.
    return hasher.hex_digest();
}

}  // namespace internal

// Takes the content itself, not a path.
std::string file_sum(std::string_view data) { return crypto::sha256_hex(data); }

}  // namespace zandrel_backup
