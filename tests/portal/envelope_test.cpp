/*
 * Checks the sealed backup format from outside: seals plaintexts with encrypt_bytes, alters the
 * result and looks at how decrypt_bytes refuses it. Two helpers turn exceptions into values, one
 * for malformed input and one for failed authentication, so a refusal of the wrong kind fails a
 * test too. The expected order of refusal is size, magic, version, then authentication.
 */
#include "platform/crypto.h"
#include "portal/zandrel_backup.h"

#include <gtest/gtest.h>

using namespace zandrel_backup;

namespace {

std::string key_of(char c) { return std::string(32, c); }

std::string data_error(const std::string& key, const std::string& env) {
    try {
        decrypt_bytes(key, env);
    } catch (const BackupDataError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
    }
    return "no error";
}

// Only EnvelopeAuthError counts; another exception, or a successful decryption, gives false.
bool auth_error(const std::string& key, const std::string& env) {
    try {
        decrypt_bytes(key, env);
    } catch (const EnvelopeAuthError&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

}  // namespace

TEST(Envelope, LayoutAndRoundTrip) {
    ASSERT_TRUE(_CRYPTO_AVAILABLE);
    const std::string key = key_of('k');
    for (std::size_t n : {0u, 1u, 100u, 70000u}) {
        std::string plain(n, '\0');
        // Since 7 is odd, the pattern runs through all 256 byte values before repeating, zero
        // included.
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7);
        const std::string env = encrypt_bytes(key, plain);
        // 8 magic bytes, 1 version byte and 28 more around the data, so an empty plaintext seals
        // to 37.
        EXPECT_EQ(env.size(), 37 + n);
        EXPECT_EQ(env.substr(0, 8), "KLVBAK01");
        EXPECT_EQ(env[8], '\x01');
        EXPECT_EQ(decrypt_bytes(key, env), plain);
    }
}

TEST(Envelope, SealingTwiceGivesDifferentEnvelopesAndSums) {
    const std::string key = key_of('k');
    const std::string a = encrypt_bytes(key, "same plaintext");
    const std::string b = encrypt_bytes(key, "same plaintext");
    EXPECT_NE(a, b);
    EXPECT_NE(file_sum(a), file_sum(b));
    EXPECT_EQ(decrypt_bytes(key, a), decrypt_bytes(key, b));
}

TEST(Envelope, MalformedEnvelopesAreRefusedBeforeDecryption) {
    const std::string key = key_of('k');
    const std::string good = encrypt_bytes(key, "payload");
    // Prefixes from 8 bytes on carry the full magic and still get the size message, so length is
    // tested first.
    for (std::size_t n = 0; n <= 20; ++n) {
        EXPECT_EQ(data_error(key, good.substr(0, n)), "backup file too small to be a valid envelope") << n;
    }
    // A gzip stream or a bare tar is not an envelope, whatever its ninth byte.
    std::string gz = "\x1f\x8b\x08\x00" + std::string(40, '\0');
    // Both inputs have a zero ninth byte, itself no valid version, so this message shows that
    // magic is tested before version.
    EXPECT_EQ(data_error(key, gz), "not a KELVA backup (bad magic)");
    std::string tar(1024, '\0');
    EXPECT_EQ(data_error(key, tar), "not a KELVA backup (bad magic)");
    for (int v : {0, 2, 255}) {
        std::string env = good;
        // 255 must come back as 255, not -1, so the version has to be read as an unsigned byte.
        env[8] = static_cast<char>(v);
        EXPECT_EQ(data_error(key, env), "unsupported backup envelope version " + std::to_string(v));
    }
}

TEST(Envelope, ShortBodiesFailAuthentication) {
    const std::string key = key_of('k');
    const std::string good = encrypt_bytes(key, "");
    // 21 is the first length past the size check, and 36 the last that is still cut.
    for (std::size_t n = 21; n < good.size(); ++n) EXPECT_TRUE(auth_error(key, good.substr(0, n))) << n;
}

TEST(Envelope, AnyFlippedBitOrTruncationOrOtherKeyFails) {
    const std::string key = key_of('k');
    const std::string good = encrypt_bytes(key, std::string(64, 'p'));
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (int bit : {0, 7}) {
            std::string env = good;
            env[i] = static_cast<char>(env[i] ^ (1 << bit));
            if (i < 8) {
                EXPECT_EQ(data_error(key, env), "not a KELVA backup (bad magic)") << i;
            } else if (i == 8) {
                // Version 1 turns into 0 with bit 0 flipped and into 129 with bit 7, neither
                // supported.
                EXPECT_NE(data_error(key, env).find("unsupported backup envelope version"), std::string::npos);
            } else {
                EXPECT_TRUE(auth_error(key, env)) << "byte " << i << " bit " << bit;
            }
        }
    }
    for (std::size_t n = 21; n < good.size(); ++n) EXPECT_TRUE(auth_error(key, good.substr(0, n))) << n;
    EXPECT_TRUE(auth_error(key_of('o'), good));
}

TEST(Envelope, SumIsTheSha256OfTheWholeEnvelope) {
    const std::string env = encrypt_bytes(key_of('k'), "x");
    // file_sum takes the envelope's bytes, not a path.
    const std::string sum = file_sum(env);
    EXPECT_EQ(sum.size(), 64u);
    EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sum, crypto::sha256_hex(env));
    EXPECT_EQ(file_sum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
