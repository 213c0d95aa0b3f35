// Recovery words (the standard 256-bit mnemonic, no passphrase) and the backup envelope.
#include "platform/crypto.h"
#include "portal/backup_internal.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_bip39_words.h"

#include <cctype>
#include <string>
#include <unordered_map>

namespace zandrel_backup {

namespace {

using zandrel_bip39_words::BIP39_WORDS;

// The first 8 bits of the key's SHA-256, as bit text.
std::string checksum_bits(std::string_view key) {
    crypto::Bytes d = crypto::sha256(key);
    std::string first(1, static_cast<char>(d.at(0)));
    return _to_bits(first);
}

// Python-style repr of a word: single quotes unless the word holds one and no double quote;
// unprintable bytes escaped so the log line stays one readable line.
std::string repr_word(const std::string& w) {
    bool has_single = w.find('\'') != std::string::npos;
    bool has_double = w.find('"') != std::string::npos;
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    static const char* hex = "0123456789abcdef";
    for (unsigned char c : w) {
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

std::string header_bytes() {
    std::string h(ENVELOPE_MAGIC);
    h.push_back(static_cast<char>(ENVELOPE_VERSION));
    return h;
}

}  // namespace

std::string _to_bits(std::string_view nbytes) {
    std::string bits;
    bits.reserve(nbytes.size() * 8);
    for (unsigned char c : nbytes) {
        for (int i = 7; i >= 0; --i) bits.push_back(((c >> i) & 1) ? '1' : '0');
    }
    return bits;
}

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

std::string key_to_seed(std::string_view key) {
    if (key.size() != 32) throw BackupDataError("key must be 32 bytes");
    std::string bits = _to_bits(key) + checksum_bits(key);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i + 11 <= bits.size(); i += 11) {
        unsigned idx = 0;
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
            if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
        } else {
            cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    if (words.size() != 24) throw BackupDataError("recovery seed must be exactly 24 words");

    static const std::unordered_map<std::string_view, unsigned> index = [] {
        std::unordered_map<std::string_view, unsigned> m;
        for (unsigned i = 0; i < BIP39_WORDS.size(); ++i) m.emplace(BIP39_WORDS[i], i);
        return m;
    }();
    std::string bits;
    for (const std::string& w : words) {
        auto it = index.find(w);
        if (it == index.end()) throw BackupDataError("unknown word in recovery seed: " + repr_word(w));
        for (int i = 10; i >= 0; --i) bits.push_back(((it->second >> i) & 1) ? '1' : '0');
    }
    if (bits.size() != 264) throw BackupDataError("bad seed bits");
    std::string key = _from_bits(std::string_view(bits).substr(0, 256));
    if (bits.substr(256) != checksum_bits(key)) {
        throw BackupDataError("recovery seed checksum mismatch (a word is wrong?)");
    }
    return key;
}

const bool _CRYPTO_AVAILABLE = probe_crypto();

namespace {

std::string seal(std::string_view key, std::string_view plaintext, std::string* release) {
    if (key.size() != 32) throw BackupDataError("key must be 32 bytes");
    crypto::Bytes nonce = crypto::random_bytes(12);
    const std::string aad = header_bytes();
    crypto::Bytes body = crypto::aes256gcm_seal(to_vec(key), nonce, plaintext, aad);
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
    if (body.size() < 16) throw EnvelopeAuthError("backup envelope failed authentication (wrong key or damaged file)");
    crypto::Bytes nonce(envelope.begin() + 9, envelope.begin() + 21);
    try {
        crypto::Bytes plain = crypto::aes256gcm_open(to_vec(key), nonce, body, header_bytes());
        return std::string(plain.begin(), plain.end());
    } catch (const crypto::CryptoError&) {
        throw EnvelopeAuthError("backup envelope failed authentication (wrong key or damaged file)");
    }
}

std::string file_sum(std::string_view data) { return crypto::sha256_hex(data); }

}  // namespace zandrel_backup
