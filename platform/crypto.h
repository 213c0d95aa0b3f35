// Thin OpenSSL EVP wrapper: digests, random bytes and tokens, AES-256-GCM, HMAC, key
// derivation and constant-time comparison. Thread-safe: every call uses its own context.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

struct CryptoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

std::string to_hex(const void* data, std::size_t size);
std::string to_hex(std::string_view data);
bool from_hex(std::string_view hex, Bytes& out);
// Non-empty and only lower-case hex digits, as the digests and tokens here are written.
bool is_lower_hex(std::string_view s);

// One-shot digests, lower-case hex.
std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);
Bytes sha256(std::string_view data);
// Digest of a whole file read in chunks; throws CryptoError when it cannot be read.
std::string sha256_file_hex(const std::string& path);
std::string md5_file_hex(const std::string& path);

// Incremental digest ("sha256", "md5", any EVP name).
class Hasher {
public:
    explicit Hasher(const char* algorithm = "sha256");
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    Bytes digest();        // finishes; the hasher cannot be updated afterwards
    std::string hex_digest();
    // The digest of what was fed so far; the hasher goes on taking data.
    std::string hex_digest_so_far() const;
    // Starts a new digest with the same algorithm (cheaper than a new hasher per message).
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Cryptographic random source.
Bytes random_bytes(std::size_t n);
std::string token_hex(std::size_t nbytes);     // 2*nbytes lower-case hex digits
std::string token_urlsafe(std::size_t nbytes); // base64url without padding
std::string uuid4_hex();                       // 32 lower-case hex digits of a random UUID v4
std::string uuid4();                           // 8-4-4-4-12 form

bool constant_time_equal(std::string_view a, std::string_view b);

Bytes hmac_sha256(std::string_view key, std::string_view data);
Bytes pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);
Bytes hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info, std::size_t length);

// AES-256-GCM. seal returns ciphertext || 16-byte tag; open verifies and throws CryptoError
// ("authentication failed") on any mismatch.
Bytes aes256gcm_seal(const Bytes& key, const Bytes& nonce, std::string_view plaintext, std::string_view aad = {});
Bytes aes256gcm_open(const Bytes& key, const Bytes& nonce, std::string_view ciphertext_and_tag,
                     std::string_view aad = {});

// Incremental AES-256-GCM for data too large to hold at once. The sealer gives the same bytes
// as aes256gcm_seal: the concatenated update() outputs, then the tag of finish().
class Aes256GcmSealer {
public:
    Aes256GcmSealer(const Bytes& key, const Bytes& nonce, std::string_view aad = {});
    ~Aes256GcmSealer();
    Aes256GcmSealer(const Aes256GcmSealer&) = delete;
    Aes256GcmSealer& operator=(const Aes256GcmSealer&) = delete;
    // Appends the ciphertext of `plaintext` to `out`.
    void update(std::string_view plaintext, std::string& out);
    // Ends the stream; returns the 16-byte tag. No update() afterwards.
    Bytes finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Incremental opener. update() output is NOT authenticated until finish() returns: callers
// must keep it away from any use (e.g. in a temporary file) until then, and discard it when
// finish() throws CryptoError ("authentication failed").
class Aes256GcmOpener {
public:
    Aes256GcmOpener(const Bytes& key, const Bytes& nonce, std::string_view aad = {});
    ~Aes256GcmOpener();
    Aes256GcmOpener(const Aes256GcmOpener&) = delete;
    Aes256GcmOpener& operator=(const Aes256GcmOpener&) = delete;
    // Appends the (unverified) plaintext of `ciphertext` (without the tag) to `out`.
    void update(std::string_view ciphertext, std::string& out);
    // Verifies the 16-byte tag; throws CryptoError on any mismatch.
    void finish(std::string_view tag);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Ed25519 signatures; keys and signatures are raw bytes (32-byte keys, 64-byte signatures).
struct Ed25519KeyPair {
    std::string private_key;
    std::string public_key;
};
Ed25519KeyPair ed25519_generate();
// Throws CryptoError for a key of the wrong size.
std::string ed25519_sign(std::string_view private_key, std::string_view message);
// False for a wrong signature and for a key or signature of the wrong size; never throws.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

std::string base64_encode(std::string_view data);
bool base64_decode(std::string_view b64, std::string& out);

}  // namespace crypto
