/*
 * Checks the crypto wrappers against published vectors, and by round trips and shape checks where
 * output is random. Failures surface in two ways: the hex and base64 decoders return false, while
 * the digest, key derivation and AES-GCM calls throw CryptoError. Binary results are turned into
 * hex or strings by two small helpers before they are compared. The AES-GCM tests share a fixture
 * that supplies a key and nonce.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"

namespace {

std::string as_string(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }
std::string hex(const crypto::Bytes& b) { return crypto::to_hex(b.data(), b.size()); }

TEST(Crypto, DigestsMatchKnownVectors) {
    EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(crypto::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Ties the raw digest to the hex form, which the vectors above have already checked.
    EXPECT_EQ(hex(crypto::sha256("abc")), crypto::sha256_hex("abc"));
}

TEST(Crypto, HasherIsIncrementalAndTakesAnyDigestName) {
    crypto::Hasher h("sha256");
    h.update("a");
    h.update("");
    h.update("bc");
    EXPECT_EQ(h.hex_digest(), crypto::sha256_hex("abc"));
    // Taking the digest finishes the hasher, so later input must throw rather than be silently
    // ignored.
    EXPECT_THROW(h.update("more"), crypto::CryptoError);

    crypto::Hasher sha1("sha1");
    sha1.update("abc");
    EXPECT_EQ(sha1.hex_digest(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_THROW(crypto::Hasher("no-such-digest"), crypto::CryptoError);
}

TEST(Crypto, FileDigestsCoverMultipleChunks) {
    testsupport::TempDir dir;
    // Larger than one read chunk, with a tail, so chunk joins are exercised.
    std::string data;
    // The file is 1060921 bytes, 12345 more than 1 MiB. The pattern repeats every 251 bytes, which
    // does not line up with power-of-two chunks, so a lost, repeated or swapped chunk changes the
    // digest.
    for (int i = 0; i < (1 << 20) + 12345; ++i) data += static_cast<char>(i * 31 % 251);
    testsupport::write_text(dir / "big.bin", data);
    EXPECT_EQ(crypto::sha256_file_hex((dir / "big.bin").string()), crypto::sha256_hex(data));
    EXPECT_EQ(crypto::md5_file_hex((dir / "big.bin").string()), crypto::md5_hex(data));
    testsupport::write_text(dir / "empty", "");
    EXPECT_EQ(crypto::sha256_file_hex((dir / "empty").string()), crypto::sha256_hex(""));
    // A file that cannot be opened must not yield the digest of no data.
    EXPECT_THROW(crypto::sha256_file_hex((dir / "missing").string()), crypto::CryptoError);
}

TEST(Crypto, HexRoundTripAndRejectsBadInput) {
    crypto::Bytes b;
    ASSERT_TRUE(crypto::from_hex("00ff10Ab", b));
    EXPECT_EQ(b, (crypto::Bytes{0x00, 0xff, 0x10, 0xab}));
    EXPECT_EQ(hex(b), "00ff10ab");
    // An odd digit count and a non-hex character both fail, and neither may alter the output
    // argument. The preset byte shows whether it was written.
    crypto::Bytes untouched{1};
    EXPECT_FALSE(crypto::from_hex("abc", untouched));
    EXPECT_FALSE(crypto::from_hex("zz", untouched));
    EXPECT_EQ(untouched, crypto::Bytes{1});
}

TEST(Crypto, RandomTokensHaveTheirShapes) {
    EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
    EXPECT_EQ(crypto::random_bytes(33).size(), 33u);
    // Two equal 16-byte draws have a chance of 1 in 2^128, so a match means the generator repeats
    // itself.
    EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));

    std::string t = crypto::token_hex(16);
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);

    // Like secrets.token_urlsafe: base64url without padding, ~1.3 chars per byte.
    for (std::size_t n : {1u, 2u, 3u, 16u, 32u}) {
        std::string u = crypto::token_urlsafe(n);
        // This is 4n/3 rounded up, the base64 length without padding: 1 byte gives 2 characters, 2
        // give 3, 3 give 4 and 16 give 22.
        EXPECT_EQ(u.size(), (n * 4 + 2) / 3) << n;
        EXPECT_EQ(u.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
}

TEST(Crypto, Uuid4HasVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string h = crypto::uuid4_hex();
        // Asserted rather than expected because the checks below index into the string.
        ASSERT_EQ(h.size(), 32u);
        EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(h[12], '4');
        // The variant sets the top two bits of this digit to 10, which leaves 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(h[16]), std::string::npos) << h;
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 50u);
    std::string u = crypto::uuid4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    // The same version digit as at index 12 of the plain form, moved along by the two dashes
    // before it.
    EXPECT_EQ(u[14], '4');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(crypto::constant_time_equal("", ""));
    EXPECT_TRUE(crypto::constant_time_equal("secret", "secret"));
    // Only the last byte differs here, so a comparison that stops short would miss it. The next
    // case shares the whole prefix and differs in length.
    EXPECT_FALSE(crypto::constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(crypto::constant_time_equal("secret", "secret2"));
}

TEST(Crypto, MacAndKeyDerivationVectors) {
    // RFC 4231 test case 2.
    EXPECT_EQ(hex(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(crypto::hmac_sha256("", "").size(), 32u);

    // PBKDF2-HMAC-SHA256 (RFC 6070 inputs; RFC 7914 for the 64-byte case).
    EXPECT_EQ(hex(crypto::pbkdf2_sha256("password", "salt", 1, 32)),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    EXPECT_EQ(hex(crypto::pbkdf2_sha256("password", "salt", 4096, 32)),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    EXPECT_EQ(hex(crypto::pbkdf2_sha256("passwd", "salt", 1, 64)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // At least one iteration is required; zero is refused instead of giving an underived key.
    EXPECT_THROW(crypto::pbkdf2_sha256("p", "s", 0, 32), crypto::CryptoError);
    // A default string_view has a null data pointer, so this covers a password that is null as
    // well as zero-length.
    EXPECT_EQ(hex(crypto::pbkdf2_sha256(std::string_view{}, "salt", 2, 16)), "62384466264daadc4144018c6bd86464");

    // RFC 5869 test case 1.
    std::string ikm(22, '\x0b');
    // The length is given because the first byte is zero, and a plain C string would end there.
    std::string salt("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 13);
    std::string info("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 10);
    EXPECT_EQ(hex(crypto::hkdf_sha256(ikm, salt, info, 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // RFC 5869 test case 3: no salt, no info.
    EXPECT_EQ(hex(crypto::hkdf_sha256(ikm, "", "", 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // An empty input key is valid.
    EXPECT_EQ(hex(crypto::hkdf_sha256(std::string_view{}, "salt", "info", 16)), "7aac7b8120501c2c8e1ee50e6cde1353");
    // HKDF numbers its 32-byte blocks with a single byte starting at 1, so 255 * 32 = 8160 bytes
    // is the most it can produce. This asks for one more.
    EXPECT_THROW(crypto::hkdf_sha256(ikm, salt, info, 255 * 32 + 1), crypto::CryptoError);
}

// GoogleTest builds a new fixture object for each test, so each gets its own random 32-byte key
// and 12-byte nonce.
class Gcm : public ::testing::Test {
protected:
    crypto::Bytes key = crypto::random_bytes(32);
    crypto::Bytes nonce = crypto::random_bytes(12);
};

TEST_F(Gcm, RoundTripWithAndWithoutAad) {
    for (std::string plain : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
        auto sealed = crypto::aes256gcm_seal(key, nonce, plain, "header");
        // The sealed form is the ciphertext, as long as the plaintext, followed by a 16-byte tag:
        // "hello" becomes 21 bytes.
        EXPECT_EQ(sealed.size(), plain.size() + 16);
        EXPECT_EQ(as_string(crypto::aes256gcm_open(key, nonce, as_string(sealed), "header")), plain);
    }
    auto sealed = crypto::aes256gcm_seal(key, nonce, "no aad");
    EXPECT_EQ(as_string(crypto::aes256gcm_open(key, nonce, as_string(sealed))), "no aad");
}

// The results also fix the layout: 32 hex digits are the tag alone, and 64 are one 16-byte
// ciphertext block with the tag after it.
TEST_F(Gcm, KnownAnswer) {
    // NIST GCM test case 13 (zero key and nonce, empty plaintext): only the tag.
    crypto::Bytes zero_key(32, 0), zero_nonce(12, 0);
    EXPECT_EQ(hex(crypto::aes256gcm_seal(zero_key, zero_nonce, "")), "530f8afbc74536b9a963b4f1c4cb738b");
    // Test case 14: one zero block.
    EXPECT_EQ(hex(crypto::aes256gcm_seal(zero_key, zero_nonce, std::string(16, '\0'))),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST_F(Gcm, TamperingIsDetected) {
    std::string sealed = as_string(crypto::aes256gcm_seal(key, nonce, "attack at dawn", "aad"));
    // Expects the open call to throw with exactly this message. All the causes tried below must
    // give the same text, so a caller cannot tell a wrong key from altered data.
    auto expect_auth_failure = [&](const crypto::Bytes& k, const crypto::Bytes& n, const std::string& data,
                                   const std::string& aad, const char* what) {
        try {
            crypto::aes256gcm_open(k, n, data, aad);
            ADD_FAILURE() << what << ": opened";
        } catch (const crypto::CryptoError& e) {
            EXPECT_STREQ(e.what(), "authentication failed") << what;
        }
    };
    // The sealed text is 14 bytes of ciphertext plus the tag, 30 in all. Index 0 therefore hits
    // the ciphertext, while 15 and 29 hit the tag.
    for (std::size_t i : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
        std::string flipped = sealed;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
        expect_auth_failure(key, nonce, flipped, "aad", "flipped bit");
    }
    expect_auth_failure(key, nonce, sealed.substr(0, sealed.size() - 1), "aad", "truncated tag");
    // With 15 bytes there is no room for a tag, so the length has to be checked before 16 is
    // subtracted from it.
    expect_auth_failure(key, nonce, sealed.substr(0, 15), "aad", "shorter than a tag");
    expect_auth_failure(key, nonce, "", "aad", "empty");
    expect_auth_failure(crypto::random_bytes(32), nonce, sealed, "aad", "wrong key");
    expect_auth_failure(key, crypto::random_bytes(12), sealed, "aad", "wrong nonce");
    expect_auth_failure(key, nonce, sealed, "other", "wrong aad");
}

TEST_F(Gcm, RejectsBadKeySize) {
    EXPECT_THROW(crypto::aes256gcm_seal(crypto::Bytes(16, 1), nonce, "x"), crypto::CryptoError);
    // 20 bytes are enough to hold a tag, so the input is not too short; the key is one byte under
    // 32.
    EXPECT_THROW(crypto::aes256gcm_open(crypto::Bytes(31, 1), nonce, std::string(20, 'x')), crypto::CryptoError);
}

TEST(Crypto, Base64StandardWithPadding) {
    struct Case {
        std::string plain, encoded;
    };
    // The cases step through the three padding lengths. The last one yields + and /, which
    // separates this alphabet from the URL-safe one used for tokens.
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff", 2), "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::base64_encode(c.plain), c.encoded);
        // The old content shows that decoding replaces the output instead of appending to it.
        std::string out = "junk";
        ASSERT_TRUE(crypto::base64_decode(c.encoded, out)) << c.encoded;
        EXPECT_EQ(out, c.plain);
    }
    std::string out;
    // Padding must be complete and come only at the end: "Zg=" lacks one sign, and "Zg==Zg=="
    // carries on after it. Characters outside the alphabet are refused, not skipped.
    for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg="}) EXPECT_FALSE(crypto::base64_decode(bad, out)) << bad;
}

}  // namespace
