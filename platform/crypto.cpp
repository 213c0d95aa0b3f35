/*
 * Wraps OpenSSL for digests, HMAC, key derivation, AES-256-GCM, Ed25519 signatures and random
 * tokens, with hex and base64 conversions beside them. Failures inside the library are mostly
 * thrown as CryptoError, while the hex and base64 decoders and the signature check answer bad
 * input with false. AES-GCM comes in two forms: one-shot functions that keep ciphertext and tag
 * together, and sealer and opener objects that take data in pieces and handle the tag apart. Those
 * objects and the hasher are spent once finished; only the hasher can be reset.
 */
#include "platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace crypto {

namespace {

// These deleters let unique_ptr own OpenSSL handles, so a throw halfway through a function still
// releases them.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Reads through a buffer of 1 MiB, so memory use does not grow with the file. A read interrupted
// by a signal is tried again rather than reported.
std::string file_digest_hex(const std::string& path, const char* algorithm) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw CryptoError("cannot read " + path + ": " + std::strerror(errno));
    Hasher h(algorithm);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it before the message is built.
            int e = errno;
            ::close(fd);
            throw CryptoError("cannot read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        h.update(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return h.hex_digest();
}

// Three bytes make four characters of six bits each. The URL form swaps the last two letters of
// the alphabet and leaves out the "=" padding.
std::string b64_encode(std::string_view data, bool url) {
    static const char* std_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static const char* url_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* a = url ? url_alpha : std_alpha;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The step through unsigned char keeps bytes from 0x80 up from being sign-extended, which
    // would set the higher bits of the group.
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    std::size_t rest = data.size() - i;
    // One byte left over fills two characters, the second padded with zero bits: "M" is 0x4D,
    // which gives the indexes 19 and 16 and so "TQ==", or "TQ" in the URL form.
    if (rest == 1) {
        std::uint32_t v = byte(i) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        if (!url) out += "==";
    } else if (rest == 2) {
        // Two bytes left over fill three characters: "Ma" becomes "TWE=".
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        if (!url) out += '=';
    }
    return out;
}

}  // namespace

std::string to_hex(const void* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    out.resize(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

std::string to_hex(std::string_view data) { return to_hex(data.data(), data.size()); }

// Checks the characters only: an empty string fails, and an odd length passes although from_hex
// would refuse it.
bool is_lower_hex(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes digits of either case. The result is built aside and moved into `out` at the end, so `out`
// keeps its old content on failure. Empty input succeeds with empty bytes.
bool from_hex(std::string_view hex, Bytes& out) {
    if (hex.size() % 2 != 0) return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes res;
    res.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = val(hex[i]), lo = val(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        res.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    out = std::move(res);
    return true;
}

struct Hasher::Impl {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
    EVP_MD* md = nullptr;
    bool finished = false;
    // Also runs when the constructor throws on an unknown digest; md is then null, which
    // EVP_MD_free accepts.
    ~Impl() { EVP_MD_free(md); }
};

Hasher::Hasher(const char* algorithm) : impl_(std::make_unique<Impl>()) {
    impl_->md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    if (!impl_->md) throw CryptoError(std::string("unknown digest: ") + algorithm);
    impl_->ctx.reset(EVP_MD_CTX_new());
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), impl_->md, nullptr) != 1)
        throw CryptoError(std::string("cannot initialise digest: ") + algorithm);
}

Hasher::~Hasher() = default;

// Starts a new digest with the algorithm already fetched, dropping any input so far. This is the
// one way to use a hasher again after digest().
void Hasher::reset() {
    if (EVP_DigestInit_ex(impl_->ctx.get(), impl_->md, nullptr) != 1) throw CryptoError("cannot initialise digest");
    impl_->finished = false;
}

void Hasher::update(const void* data, std::size_t size) {
    if (impl_->finished) throw CryptoError("digest already finished");
    // Returns before OpenSSL sees the pointer, so an empty view with a null data pointer is fine.
    // The finished check comes first, so even an empty update throws after digest().
    if (size == 0) return;
    if (EVP_DigestUpdate(impl_->ctx.get(), data, size) != 1) throw CryptoError("digest update failed");
}

// Finalising ends the context, hence the flag that refuses further calls until reset(). The buffer
// has room for the largest digest and is cut to the real length, 32 bytes for SHA-256.
Bytes Hasher::digest() {
    if (impl_->finished) throw CryptoError("digest already finished");
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1) throw CryptoError("digest final failed");
    impl_->finished = true;
    out.resize(len);
    return out;
}

std::string Hasher::hex_digest() {
    Bytes d = digest();
    return to_hex(d.data(), d.size());
}

// Finalises a copy of the context, so the running digest stays open and update() may go on after
// it.
std::string Hasher::hex_digest_so_far() const {
    if (impl_->finished) throw CryptoError("digest already finished");
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> copy(EVP_MD_CTX_new());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), impl_->ctx.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1)
        throw CryptoError("digest final failed");
    return to_hex(out.data(), len);
}

std::string sha256_hex(std::string_view data) {
    Hasher h("sha256");
    h.update(data);
    return h.hex_digest();
}

std::string md5_hex(std::string_view data) {
    Hasher h("md5");
    h.update(data);
    return h.hex_digest();
}

Bytes sha256(std::string_view data) {
    Hasher h("sha256");
    h.update(data);
    return h.digest();
}

std::string sha256_file_hex(const std::string& path) { return file_digest_hex(path, "sha256"); }
std::string md5_file_hex(const std::string& path) { return file_digest_hex(path, "md5"); }

// Asks for at most 1 GiB at a time, so 3 GiB take three calls. A count of zero returns empty bytes
// without touching the random source.
Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    constexpr std::size_t kMaxChunk = 1 << 30;  // RAND_bytes takes an int length
    for (std::size_t done = 0; done < n;) {
        std::size_t chunk = std::min(n - done, kMaxChunk);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) throw CryptoError("random source failed");
        done += chunk;
    }
    return out;
}

std::string token_hex(std::size_t nbytes) {
    Bytes b = random_bytes(nbytes);
    return to_hex(b.data(), b.size());
}

// The text is longer than the byte count: 32 bytes give ten full groups and two bytes over, which
// is 43 characters.
std::string token_urlsafe(std::size_t nbytes) {
    Bytes b = random_bytes(nbytes);
    return b64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), true);
}

std::string uuid4_hex() {
    Bytes b = random_bytes(16);
    // A version 4 UUID fixes six of its 128 bits. The high half of byte 6 is the version, so 0xab
    // becomes 0x4b; the top two bits of byte 8 are the variant, 10, so 0xff becomes 0xbf. The
    // other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return to_hex(b.data(), b.size());
}

std::string uuid4() {
    std::string h = uuid4_hex();
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

// The time taken depends on the length and not on where the contents differ, which a plain
// comparison would reveal by stopping at the first difference. Unequal lengths return at once, so
// the length itself is not hidden.
bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes hmac_sha256(std::string_view key, std::string_view data) {
    Bytes out(EVP_MAX_MD_SIZE);
    std::size_t len = 0;
    // EVP_Q_mac rejects a null key pointer even for an empty key.
    static const unsigned char empty = 0;
    // The static byte only lends its address; the length passed on is still key.size(), which is 0
    // here.
    const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(), &len))
        throw CryptoError("HMAC failed");
    // The buffer is sized for the largest digest; an HMAC with SHA-256 fills 32 bytes of it.
    out.resize(len);
    return out;
}

// The iteration count is checked before the length, so a count below 1 throws even when no output
// is wanted.
Bytes pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
    if (iterations < 1) throw CryptoError("PBKDF2 needs at least one iteration");
    Bytes out(length);
    if (length == 0) return out;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(length), out.data()) != 1)
        throw CryptoError("PBKDF2 failed");
    return out;
}

// Runs HKDF with SHA-256, extracting from the key and salt and then expanding with `info`. HKDF
// can give at most 255 digests of output, so a length over 8160 bytes makes the derivation fail
// and throw.
Bytes hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length) {
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) throw CryptoError("HKDF unavailable");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) throw CryptoError("HKDF unavailable");
    // Room for the digest, key, salt and info and the end marker; another parameter needs a larger
    // array.
    OSSL_PARAM params[5];
    int i = 0;
    // OpenSSL takes a pointer to non-const text, hence the local array. The parameters point at
    // their data instead of copying it, so this array, like the key, salt and info, must live
    // until the derivation is done. The size 0 passed below makes OpenSSL measure the string
    // itself.
    char digest[] = "SHA256";
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    // An empty key is valid input; OpenSSL only needs a non-null pointer for it.
    static char empty_key = 0;
    char* key_ptr = key.empty() ? &empty_key : const_cast<char*>(key.data());
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key_ptr, key.size());
    if (!salt.empty())
        params[i++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    if (!info.empty())
        params[i++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    // OpenSSL reads the array up to this marker, so it must follow the last parameter actually
    // set.
    params[i] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (length == 0) return out;
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw CryptoError("HKDF failed");
    return out;
}

namespace {
// The full GCM tag length in bytes. Sealing and opening must agree on it, since the one-shot form
// finds the tag by counting back from the end.
constexpr std::size_t kTagLen = 16;

// The nonce may have any length but zero; callers pass its size to OpenSSL before the nonce
// itself.
void check_key(const Bytes& key, const Bytes& nonce) {
    if (key.size() != 32) throw CryptoError("AES-256-GCM key must be 32 bytes");
    if (nonce.empty()) throw CryptoError("AES-256-GCM nonce must not be empty");
}
}  // namespace

// Returns the ciphertext with the tag behind it, so 10 bytes of plaintext give 26. The caller must
// use a different nonce for each message under one key: repeating one breaks both the secrecy and
// the authentication of GCM.
Bytes aes256gcm_seal(const Bytes& key, const Bytes& nonce, std::string_view plaintext, std::string_view aad) {
    check_key(key, nonce);
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw CryptoError("cipher context failed");
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce loaded, because OpenSSL reads as many nonce bytes as the length says at
    // that moment.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        throw CryptoError("cipher initialisation failed");
    int len = 0;
    // A null output pointer tells OpenSSL that these bytes are additional data, which the tag
    // covers but the result does not contain. They must go in before any plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                          static_cast<int>(aad.size())) != 1)
        throw CryptoError("encryption failed");
    Bytes out(plaintext.size() + kTagLen);
    int total = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) != 1)
            throw CryptoError("encryption failed");
        total = len;
    }
    // GCM writes no bytes here, but this call completes the tag, which can be read only
    // afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) throw CryptoError("encryption failed");
    total += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + total) != 1)
        throw CryptoError("encryption failed");
    out.resize(static_cast<std::size_t>(total) + kTagLen);
    return out;
}

// Expects the layout that aes256gcm_seal returns, and the same key, nonce and additional data.
// Plaintext is returned only after the tag has matched; a mismatch throws and the decrypted bytes
// are dropped.
Bytes aes256gcm_open(const Bytes& key, const Bytes& nonce, std::string_view ciphertext_and_tag, std::string_view aad) {
    check_key(key, nonce);
    // Must come before the subtraction below, which would wrap round for input shorter than a tag.
    // Input of exactly 16 bytes is valid and stands for an empty plaintext.
    if (ciphertext_and_tag.size() < kTagLen) throw CryptoError("authentication failed");
    std::size_t clen = ciphertext_and_tag.size() - kTagLen;
    const auto* in = reinterpret_cast<const unsigned char*>(ciphertext_and_tag.data());
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw CryptoError("cipher context failed");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        throw CryptoError("cipher initialisation failed");
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                          static_cast<int>(aad.size())) != 1)
        throw CryptoError("authentication failed");
    Bytes out(clen + kTagLen);
    int total = 0;
    if (clen > 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, in, static_cast<int>(clen)) != 1)
            throw CryptoError("authentication failed");
        total = len;
    }
    // The tag is copied because the control call takes a pointer to non-const data.
    Bytes tag(in + clen, in + clen + kTagLen);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1)
        throw CryptoError("authentication failed");
    // This call compares the tag, so the expected one must have been set before it.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) throw CryptoError("authentication failed");
    total += len;
    out.resize(static_cast<std::size_t>(total));
    return out;
}

// ---- incremental AES-256-GCM ----

namespace {

using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Does the setup that the sealer and opener share and returns a context ready for data. The
// additional data is taken in here, which is why it must be known in full at construction.
CipherPtr gcm_context(bool encrypt, const Bytes& key, const Bytes& nonce, std::string_view aad) {
    check_key(key, nonce);
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw CryptoError("cipher context failed");
    // The encrypting and decrypting functions have the same signatures, so one pointer serves both
    // directions.
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        throw CryptoError("cipher initialisation failed");
    int len = 0;
    auto upd = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    if (!aad.empty() &&
        upd(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size())) != 1)
        throw CryptoError(encrypt ? "encryption failed" : "authentication failed");
    return ctx;
}

// EVP lengths are int: feed large inputs in slices.
void gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, std::string& out) {
    constexpr std::size_t kSlice = 1u << 30;
    auto upd = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    while (!in.empty()) {
        std::size_t n = std::min(in.size(), kSlice);
        std::size_t at = out.size();
        // Output is appended after what `out` already holds, and OpenSSL writes straight into the
        // new space.
        out.resize(at + n);
        int len = 0;
        if (upd(ctx, reinterpret_cast<unsigned char*>(out.data() + at), &len,
                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n)) != 1) {
            // Removes the space of the failed slice; slices finished earlier in the same call stay
            // in `out`.
            out.resize(at);
            throw CryptoError(encrypt ? "encryption failed" : "authentication failed");
        }
        out.resize(at + static_cast<std::size_t>(len));  // GCM is a stream mode: len == n
        in.remove_prefix(n);
    }
}

}  // namespace

struct Aes256GcmSealer::Impl {
    CipherPtr ctx;
    bool done = false;
};

Aes256GcmSealer::Aes256GcmSealer(const Bytes& key, const Bytes& nonce, std::string_view aad)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx = gcm_context(true, key, nonce, aad);
}
Aes256GcmSealer::~Aes256GcmSealer() = default;

// Pieces may be of any size: their outputs joined together equal the ciphertext of a single call.
// The additional data can no longer change at this point.
void Aes256GcmSealer::update(std::string_view plaintext, std::string& out) {
    if (impl_->done) throw CryptoError("sealer already finished");
    gcm_update(impl_->ctx.get(), true, plaintext, out);
}

// Returns the tag alone, so the caller stores it beside the ciphertext. To get the layout
// aes256gcm_open reads, append it after the last piece.
Bytes Aes256GcmSealer::finish() {
    if (impl_->done) throw CryptoError("sealer already finished");
    // Set before the work, so a finish that throws cannot be tried again.
    impl_->done = true;
    // GCM leaves nothing to flush; the buffer only gives the call somewhere to write.
    unsigned char tail[32];
    int len = 0;
    if (EVP_EncryptFinal_ex(impl_->ctx.get(), tail, &len) != 1) throw CryptoError("encryption failed");
    Bytes tag(kTagLen);
    if (EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1)
        throw CryptoError("encryption failed");
    return tag;
}

struct Aes256GcmOpener::Impl {
    CipherPtr ctx;
    bool done = false;
};

Aes256GcmOpener::Aes256GcmOpener(const Bytes& key, const Bytes& nonce, std::string_view aad)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx = gcm_context(false, key, nonce, aad);
}
Aes256GcmOpener::~Aes256GcmOpener() = default;

// The plaintext appended here has not been authenticated yet. Callers must not act on it until
// finish() returns without throwing, and must discard it if finish() throws.
void Aes256GcmOpener::update(std::string_view ciphertext, std::string& out) {
    if (impl_->done) throw CryptoError("opener already finished");
    gcm_update(impl_->ctx.get(), false, ciphertext, out);
}

// Takes the tag that the sealer's finish() returned. Success is a plain return; a wrong tag, or
// changed ciphertext or additional data, throws.
void Aes256GcmOpener::finish(std::string_view tag) {
    if (impl_->done) throw CryptoError("opener already finished");
    impl_->done = true;
    // A tag of the wrong length is refused with the same message as a wrong one, and the opener is
    // spent either way.
    if (tag.size() != kTagLen) throw CryptoError("authentication failed");
    Bytes t(tag.begin(), tag.end());
    if (EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, t.data()) != 1)
        throw CryptoError("authentication failed");
    unsigned char tail[32];
    int len = 0;
    if (EVP_DecryptFinal_ex(impl_->ctx.get(), tail, &len) != 1) throw CryptoError("authentication failed");
}

std::string base64_encode(std::string_view data) { return b64_encode(data, false); }

// Accepts the standard alphabet with padding, so the unpadded output of token_urlsafe is usually
// refused. `out` changes only on success, and input that is empty or all blanks decodes to an
// empty string.
bool base64_decode(std::string_view b64, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Line breaks and spaces are tolerated, as in MIME bodies.
    std::string clean;
    clean.reserve(b64.size());
    for (char c : b64)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
    // Counted after blanks are removed, so line breaks do not affect the groups of four.
    if (clean.size() % 4 != 0) return false;
    std::string res;
    res.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        bool last = i + 4 == clean.size();
        int pad = 0;
        int v[4];
        for (int k = 0; k < 4; ++k) {
            char c = clean[i + k];
            if (c == '=') {
                // Padding may stand only in the third and fourth places of the last group: "TQ=="
                // passes, "T===" does not.
                if (!last || k < 2) return false;
                ++pad;
                v[k] = 0;
            } else {
                if (pad) return false;  // data after padding
                v[k] = val(c);
                if (v[k] < 0) return false;
            }
        }
        // "TWE=" has the values 19, 22, 4 and 0 for the padding, which join to 0x4D6100. One pad
        // drops the last byte and leaves "Ma".
        std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                          (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
        res += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) res += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) res += static_cast<char>(n & 0xff);
    }
    out = std::move(res);
    return true;
}

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char* as_uchars(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// The private key is the 32 random bytes themselves, and the public key is derived from them, so
// the private key alone is enough to restore the pair.
Ed25519KeyPair ed25519_generate() {
    Bytes seed = random_bytes(32);
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw CryptoError("ed25519 key generation failed");
    Ed25519KeyPair pair;
    pair.private_key.assign(reinterpret_cast<const char*>(seed.data()), seed.size());
    std::size_t len = 32;
    pair.public_key.resize(len);
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pair.public_key.data()), &len) != 1)
        throw CryptoError("ed25519 key generation failed");
    return pair;
}

std::string ed25519_sign(std::string_view private_key, std::string_view message) {
    if (private_key.size() != 32) throw CryptoError("ed25519 private key must be 32 bytes");
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, as_uchars(private_key), private_key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing. For the same reason the
    // message goes in whole, in one call, instead of in pieces.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        throw CryptoError("ed25519 signing failed");
    std::string sig(64, '\0');
    // Goes in as the size of the buffer and comes back as the length written.
    std::size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, as_uchars(message),
                       message.size()) != 1)
        throw CryptoError("ed25519 signing failed");
    sig.resize(len);
    return sig;
}

// Malformed keys and signatures give false like a wrong signature, where ed25519_sign throws for a
// bad key.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, as_uchars(public_key), public_key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL returns 0 or a negative number when the check does not succeed, so only exactly 1
    // counts; a plain truth test would accept the negative ones.
    return EVP_DigestVerify(ctx.get(), as_uchars(signature), signature.size(), as_uchars(message), message.size()) == 1;
}

}  // namespace crypto
