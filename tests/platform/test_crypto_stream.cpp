/*
 * Checks the incremental AES-256-GCM sealer and opener against the one-shot functions and against
 * damaged input. Two helpers drive the streams: one feeds plaintext in pieces and appends the tag,
 * the other splits that tag off again, feeds the rest and hands the tag to finish. Sealed data is
 * therefore ciphertext followed by a 16-byte tag. Each stream takes its updates first and one
 * finish last.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

crypto::Bytes key_of(std::uint8_t v) { return crypto::Bytes(32, v); }

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The i / 7 term keeps the bytes from repeating every 256, so a misplaced block shows up. For
    // i = 7 the value is (917 + 1) % 256 = 150.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) % 256);
    return s;
}

// Seals in pieces of `piece` bytes (0: one update with everything).
std::string seal_stream(const crypto::Bytes& key, const crypto::Bytes& nonce, std::string_view plain,
                        std::string_view aad, std::size_t piece) {
    crypto::Aes256GcmSealer s(key, nonce, aad);
    std::string out;
    if (piece == 0) {
        s.update(plain, out);
    } else {
        for (std::size_t at = 0; at < plain.size(); at += piece) s.update(plain.substr(at, piece), out);
    }
    crypto::Bytes tag = s.finish();
    out.append(tag.begin(), tag.end());
    return out;
}

std::string open_stream(const crypto::Bytes& key, const crypto::Bytes& nonce, std::string_view sealed,
                        std::string_view aad, std::size_t piece) {
    // Without this check the subtraction below would wrap around for input shorter than a tag.
    if (sealed.size() < 16) throw crypto::CryptoError("authentication failed");
    std::string_view body = sealed.substr(0, sealed.size() - 16);
    crypto::Aes256GcmOpener o(key, nonce, aad);
    std::string out;
    // piece must not be 0 here, or the loop would never advance; the caller passes 1024 instead.
    for (std::size_t at = 0; at < body.size(); at += piece) o.update(body.substr(at, piece), out);
    // Plaintext is already in out before the tag is checked, so it is returned only if finish does
    // not throw.
    o.finish(sealed.substr(sealed.size() - 16));
    return out;
}

TEST(CryptoStream, MatchesOneShotFunctionsForAnySplit) {
    const crypto::Bytes key = key_of(7), nonce(12, 3);
    struct Case {
        std::size_t size, piece;
    };
    // Uneven splits leave a short last piece: 1000 bytes by 7 gives 142 full pieces and one of 6.
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{15, 4}, Case{16, 16}, Case{1000, 7}, Case{300000, 65536},
                   Case{300001, 0}}) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.piece));
        const std::string plain = pattern(c.size);
        crypto::Bytes one = crypto::aes256gcm_seal(key, nonce, plain, "hdr");
        const std::string streamed = seal_stream(key, nonce, plain, "hdr", c.piece);
        EXPECT_EQ(streamed, std::string(one.begin(), one.end()));
        // The streaming opener reads the one-shot output, and the one-shot opener the streamed one.
        EXPECT_EQ(open_stream(key, nonce, streamed, "hdr", c.piece ? c.piece : 1024), plain);
        crypto::Bytes back = crypto::aes256gcm_open(key, nonce, streamed, "hdr");
        EXPECT_EQ(std::string(back.begin(), back.end()), plain);
    }
}

TEST(CryptoStream, OpenerRefusesTamperingTruncationAndWrongInputs) {
    const crypto::Bytes key = key_of(9), nonce(12, 5);
    const std::string plain = pattern(5000);
    const std::string sealed = seal_stream(key, nonce, plain, "aad", 333);

    // With 5016 sealed bytes, size - 17 is the last ciphertext byte and size - 1 the last tag
    // byte.
    for (std::size_t pos : {std::size_t{0}, std::size_t{2500}, sealed.size() - 17, sealed.size() - 1}) {
        std::string bad = sealed;
        bad[pos] = static_cast<char>(bad[pos] ^ 0x10);
        EXPECT_THROW(open_stream(key, nonce, bad, "aad", 100), crypto::CryptoError) << "flipped byte " << pos;
    }
    // Cutting 1 byte shifts the split, so the last ciphertext byte is read as part of the tag.
    // Cutting 5015 leaves one byte, which the helper itself refuses.
    for (std::size_t cut : {std::size_t{1}, std::size_t{16}, std::size_t{17}, sealed.size() - 1}) {
        EXPECT_THROW(open_stream(key, nonce, sealed.substr(0, sealed.size() - cut), "aad", 100), crypto::CryptoError)
            << "cut " << cut;
    }
    EXPECT_THROW(open_stream(key_of(10), nonce, sealed, "aad", 100), crypto::CryptoError);
    EXPECT_THROW(open_stream(key, crypto::Bytes(12, 6), sealed, "aad", 100), crypto::CryptoError);
    EXPECT_THROW(open_stream(key, nonce, sealed, "aae", 100), crypto::CryptoError);

    crypto::Aes256GcmOpener o(key, nonce, "aad");
    std::string out;
    // The whole ciphertext goes in unaltered, so only the 5-byte tag can cause the error.
    o.update(std::string_view(sealed).substr(0, sealed.size() - 16), out);
    EXPECT_THROW(o.finish("short"), crypto::CryptoError);
}

TEST(CryptoStream, RejectsBadKeysAndUseAfterFinish) {
    EXPECT_THROW(crypto::Aes256GcmSealer(crypto::Bytes(31, 1), crypto::Bytes(12, 1)), crypto::CryptoError);
    EXPECT_THROW(crypto::Aes256GcmOpener(crypto::Bytes(32, 1), crypto::Bytes(0)), crypto::CryptoError);
    crypto::Aes256GcmSealer s(key_of(1), crypto::Bytes(12, 1));
    std::string out;
    s.update("abc", out);
    s.finish();
    EXPECT_THROW(s.update("more", out), crypto::CryptoError);
    EXPECT_THROW(s.finish(), crypto::CryptoError);
}

}  // namespace
