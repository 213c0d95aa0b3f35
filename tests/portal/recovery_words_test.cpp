/*
 * Checks how a 32-byte backup key becomes a 24-word recovery seed and back, and how BackupManager
 * keeps that key on disk. The conversion tests call key_to_seed and seed_to_key directly with
 * standard vectors, random keys and malformed input, and compare exact error texts. The key tests
 * each give a manager its own temporary folder, then damage, remove, block or replace the key file
 * and look at the status, reminders, logs and backups. A new manager on the same folder plays the
 * part of a restart, so what it knows about the key comes from the files.
 */
#include "platform/crypto.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_bip39_words.h"
#include "portal_test_util.h"
#include "support/small_tmpfs.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

using namespace zandrel_backup;
using portal_test::unhex;
using zandrel_bip39_words::BIP39_WORDS;

namespace {

// Returns 32 raw bytes, not text. The iterator pair keeps zero bytes, which a C-string constructor
// would take as the end.
std::string random_key() {
    auto b = crypto::random_bytes(32);
    return std::string(b.begin(), b.end());
}

// Stream extraction skips any run of white space, so leading, trailing or doubled separators never
// give an empty word.
std::vector<std::string> split(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The separator goes before each word but the first, so none is left at the end and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& words, const std::string& sep = " ") {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? sep : "") + words[i];
    return out;
}

// Returns the message so that callers can compare the exact text. If seed_to_key accepts the seed,
// the failure is recorded here and the empty result also fails the caller's comparison. An
// exception of another type is not caught and fails the test.
std::string expect_data_error(const std::string& seed) {
    try {
        seed_to_key(seed);
    } catch (const BackupDataError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no BackupDataError for: " << seed;
    return "";
}

}  // namespace

TEST(WordList, MatchesThePinnedStandardList) {
    std::string text;
    for (auto w : BIP39_WORDS) {
        // The hash covers each word followed by a newline, the last one included, so a changed,
        // missing or reordered word gives another digest.
        text += w;
        text += '\n';
    }
    EXPECT_EQ(crypto::sha256_hex(text), zandrel_bip39_words::BIP39_LIST_SHA256);
    EXPECT_EQ(BIP39_WORDS.front(), "abandon");
    EXPECT_EQ(BIP39_WORDS.back(), "zoo");
}

// Entropy -> mnemonic vectors of the standard for 256-bit entropy.
TEST(RecoveryWords, StandardVectorsBothWays) {
    // The 256 key bits and 8 checksum bits make 264 bits, which is 24 words of 11 bits. The
    // all-zero key shows the split: 23 words are index 0, "abandon", and the last one carries 3
    // zero key bits plus the checksum, which makes it "art".
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {std::string(64, '0'),
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
         "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art"},
        {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
         "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful "
         "legal winner thank year wave sausage worth title"},
        {"8080808080808080808080808080808080808080808080808080808080808080",
         "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount doctor acoustic "
         "avoid letter advice cage absurd amount doctor acoustic bless"},
        {std::string(64, 'f'),
         "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote"},
        {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
         "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel "
         "tennis maple dilemma loan word shrug inflict delay length"},
        {"9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863",
         "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation "
         "flash devote level hobby quick inner drive ghost inside"},
        {"066dca1a2bb7e8a1db2832148ce9933eea0f3ac9548d793112d9a95c9407efad",
         "all hour make first leader extend hole alien behind guard gospel lava path output census museum junior "
         "mass reopen famous sing advance salt reform"},
        {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
         "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing screen patrol "
         "group space point ten exist slush involve unfold"},
    };
    for (const auto& [hex, words] : vectors) {
        const std::string key = unhex(hex);
        // Both directions are held against the fixed vector, because an error mirrored in the two
        // functions would still pass a round trip.
        EXPECT_EQ(key_to_seed(key), words) << hex;
        EXPECT_EQ(crypto::to_hex(seed_to_key(words)), hex);
    }
}

TEST(RecoveryWords, RandomKeysRoundTrip) {
    // Random keys reach bit patterns the fixed vectors lack, such as words that straddle byte
    // borders with unrelated bits on each side.
    for (int i = 0; i < 200; ++i) {
        const std::string key = random_key();
        const std::string seed = key_to_seed(key);
        EXPECT_EQ(split(seed).size(), 24u);
        EXPECT_EQ(seed_to_key(seed), key);
    }
}

TEST(RecoveryWords, BitTextConversions) {
    // The highest bit comes first and each byte keeps its leading zeros: 0x80 gives 10000000 and
    // 0x01 gives 00000001. Without that padding the 11-bit groups would shift.
    EXPECT_EQ(_to_bits(std::string("\x80\x01", 2)), "1000000000000001");
    EXPECT_EQ(_from_bits("1000000000000001"), std::string("\x80\x01", 2));
}

TEST(RecoveryWords, KeyOfWrongLengthRefused) {
    // Covers the empty key and the lengths one below and one above the only accepted size, 32.
    for (std::size_t n : {0u, 31u, 33u}) {
        try {
            key_to_seed(std::string(n, 'k'));
            ADD_FAILURE() << n;
        } catch (const BackupDataError& e) {
            EXPECT_STREQ(e.what(), "key must be 32 bytes");
        }
    }
}

TEST(RecoveryWords, CaseAndWhiteSpaceAreForgiven) {
    const std::string key = random_key();
    const std::string seed = key_to_seed(key);
    auto words = split(seed);
    std::string upper = seed;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string mixed = "  \t" + join(words, " \n\t  ") + "\r\n ";
    // The added prefix is two spaces and a tab, so index 3 is the first letter of the first word:
    // "abandon" would become "Abandon" with the rest in lower case.
    mixed[3] = static_cast<char>(::toupper(mixed[3]));
    EXPECT_EQ(seed_to_key(upper), key);
    EXPECT_EQ(seed_to_key(mixed), key);
}

TEST(RecoveryWords, MalformedSeedsGiveTheirMessage) {
    auto words = split(key_to_seed(random_key()));
    auto fewer = words;
    fewer.pop_back();
    auto more = words;
    more.push_back("abandon");
    // The count is checked before the words are looked up. The comma-joined text below is a single
    // unknown word, yet it must give this message and not the one about unknown words. Empty and
    // blank input count as zero words.
    const std::string count = "recovery seed must be exactly 24 words";
    EXPECT_EQ(expect_data_error(join(fewer)), count);
    EXPECT_EQ(expect_data_error(join(more)), count);
    EXPECT_EQ(expect_data_error(""), count);
    EXPECT_EQ(expect_data_error("   \t\n "), count);
    // Commas join words into fewer, longer ones.
    EXPECT_EQ(expect_data_error(join(words, ",")), count);

    auto two_bad = words;
    // With two unknown words, at positions 2 and 9, the message names the one that comes first.
    two_bad[2] = "qwxzy";
    two_bad[9] = "mispelt";
    EXPECT_EQ(expect_data_error(join(two_bad)), "unknown word in recovery seed: 'qwxzy'");

    // A word given by its first four letters is unknown.
    auto abbreviated = words;
    abbreviated[0] = "aban";  // "abandon"
    EXPECT_EQ(expect_data_error(join(abbreviated)), "unknown word in recovery seed: 'aban'");

    auto commas = words;
    // A comma stuck to one word leaves 24 words, so the count passes and the lookup fails.
    // Punctuation is not stripped, and the message shows the word with its comma.
    commas[5] = commas[5] + ",";
    EXPECT_EQ(expect_data_error(join(commas)), "unknown word in recovery seed: '" + commas[5] + "'");

    auto quoted = words;
    // A word that holds an apostrophe is shown in double quotes, where the other unknown words get
    // single quotes.
    quoted[0] = "it's";
    EXPECT_EQ(expect_data_error(join(quoted)), "unknown word in recovery seed: \"it's\"");
}

TEST(RecoveryWords, WrongLastWordFailsTheChecksum) {
    for (int round = 0; round < 20; ++round) {
        auto words = split(key_to_seed(random_key()));
        // The search for the index needs no bound, because the last word came from key_to_seed and
        // so is in the list.
        unsigned idx = 0;
        while (BIP39_WORDS[idx] != words.back()) ++idx;
        // Same first 3 bits (last key bits), different last 8 bits (the checksum).
        for (unsigned low = 0; low < 256; ++low) {
            // Clearing the low 8 bits keeps the 3 key bits. Index 1967 is 0x7AF, so the candidates
            // run from 0x700 to 0x7FF, 1792 to 2047, which stays inside the list of 2048 words.
            unsigned other = (idx & ~0xFFu) | low;
            // Skipping the right word leaves 255 candidates per round. Each one encodes the same
            // key with a wrong checksum, so every one of them must be refused.
            if (other == idx) continue;
            auto changed = words;
            changed.back() = std::string(BIP39_WORDS[other]);
            EXPECT_EQ(expect_data_error(join(changed)), "recovery seed checksum mismatch (a word is wrong?)");
        }
    }
}

// ---- the key file ----

namespace {
std::string read_bytes(const fs::path& p) { return testsupport::read_text(p); }
}  // namespace

TEST(BackupKey, WrongLengthKeyFileIsReplacedByANewOwnerOnlyKey) {
    for (std::size_t n : {0u, 31u, 33u}) {
        testsupport::TempDir tmp;
        BackupManager m(tmp.path());
        testsupport::write_text(m.key_file, std::string(n, 'x'));
        // The file exists in all three cases, so has_key must judge its length and not just its
        // presence.
        EXPECT_FALSE(m.has_key()) << n;
        const std::string key = m.ensure_key();
        EXPECT_EQ(key.size(), 32u);
        EXPECT_TRUE(m.has_key());
        EXPECT_EQ(read_bytes(m.key_file), key);
        struct stat st{};
        ASSERT_EQ(::stat(m.key_file.c_str(), &st), 0);
        // The mask drops the file type bits of st_mode and leaves the permissions: read and write
        // for the owner, nothing for group and others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(BackupKey, ValidKeyFileGivesTheSameWordsAndIsNotRewritten) {
    testsupport::TempDir tmp;
    std::string first_seed;
    {
        // The first call to seed makes and saves the key. The scope then ends this manager, so the
        // next one has to take the key from the file.
        BackupManager m(tmp.path());
        first_seed = m.seed();
    }
    BackupManager m(tmp.path());
    // Time and bytes are taken before the calls to seed, so a rewrite with the same content can
    // show up as well as a changed key.
    const auto before = fs::last_write_time(m.key_file);
    const std::string bytes = read_bytes(m.key_file);
    EXPECT_EQ(m.seed(), first_seed);
    EXPECT_EQ(m.seed(), first_seed);
    EXPECT_EQ(fs::last_write_time(m.key_file), before);
    EXPECT_EQ(read_bytes(m.key_file), bytes);
    EXPECT_EQ(seed_to_key(first_seed), bytes);
}

TEST(BackupKey, SetKeyFromSeed) {
    testsupport::TempDir tmp;
    BackupManager m(tmp.path());
    m.ensure_key();
    const std::string before = read_bytes(m.key_file);
    portal_test::LogCapture logs("Zandrel.Backup");
    // A refused seed is reported by a false result and a log line, not by an exception, and the
    // key file keeps its old bytes.
    EXPECT_FALSE(m.set_key_from_seed("abandon abandon"));
    EXPECT_EQ(read_bytes(m.key_file), before);
    EXPECT_TRUE(logs.contains("backup: seed rejected: recovery seed must be exactly 24 words"));

    const std::string other = random_key();
    std::string words = key_to_seed(other);
    std::string messy = words;
    std::transform(messy.begin(), messy.end(), messy.begin(), ::toupper);
    EXPECT_TRUE(m.set_key_from_seed("  " + messy + "\n"));
    EXPECT_EQ(read_bytes(m.key_file), other);
    // The words were entered in capitals with extra white space, but seed returns the standard
    // lower-case form, since it is derived from the key and not from the typed text.
    EXPECT_EQ(m.seed(), words);
    // Twenty characters reach into the third word, as list words have at most 8 letters. A message
    // that happens to use one of the words does not match, while one that quotes the phrase does.
    for (const auto& msg : logs.messages()) EXPECT_EQ(msg.find(words.substr(0, 20)), std::string::npos);
}

TEST(BackupKey, NewKeyClearsEarlierConfirmationsAndSaysSo) {
    testsupport::TempDir tmp;
    BackupManager m(tmp.path());
    // The state file is written by hand with both confirmations, their times and one unrelated
    // entry, to show which entries a new key removes.
    testsupport::write_text(m.state_file,
                            R"({"seed_confirmed": true, "seed_confirmed_utc": 5.0, "restore_tested": true,)"
                            R"( "restore_tested_utc": 6.0, "other": 1})");
    testsupport::write_text(m.key_file, "short");  // damaged key file
    portal_test::LogCapture logs("Zandrel.Backup");
    m.ensure_key();
    EXPECT_FALSE(m.seed_confirmed());
    EXPECT_FALSE(m.restore_tested());
    Json state = m._load_state();
    EXPECT_TRUE(state.contains("key_replaced_utc"));
    // The replacement time differs on each run, so it is taken out before the exact comparison.
    // What is left must be the unrelated entry alone, without the old flags or their times.
    state.erase("key_replaced_utc");
    EXPECT_EQ(state, Json::parse(R"({"other": 1})"));
    EXPECT_TRUE(logs.contains("a new backup key was made"));
    EXPECT_TRUE(m.key_replaced());
    EXPECT_EQ(m.nag_message(), std::string(KEY_REPLACED_NAG));
    // Confirming the new words ends the replacement.
    m.confirm_seed();
    EXPECT_FALSE(m.key_replaced());
}

// Damaged or missing, before a new key is made: the status shows the key as lost and neither
// confirmation of the old key; the reminder says the key was lost. Asking writes nothing.
TEST(BackupKey, LostKeyShowsNoConfirmationOfTheOldKey) {
    for (const bool damaged : {true, false}) {
        SCOPED_TRACE(damaged ? "damaged" : "missing");
        testsupport::TempDir tmp;
        {
            // This manager leaves a saved key and both confirmations behind, so the next one meets
            // a state file that speaks for a key it cannot find.
            BackupManager before(tmp.path());
            before.ensure_key();
            before.confirm_seed();
            before.mark_restore_tested();
        }
        const fs::path key_file = tmp / "backup/backup.key";
        if (damaged) testsupport::write_text(key_file, "0123456789");
        else fs::remove(key_file);
        // Kept for comparison after the status, reminder and due checks, which must leave the
        // state file as it was.
        const std::string state_before = testsupport::read_text(tmp / "backup/backup_state.json");

        BackupManager m(tmp.path());  // the next start
        const Json st = m.status();
        EXPECT_FALSE(st["has_key"].get<bool>());
        EXPECT_TRUE(st["key_lost"].get<bool>());
        EXPECT_FALSE(st["seed_confirmed"].get<bool>());
        EXPECT_FALSE(st["restore_tested"].get<bool>());
        EXPECT_EQ(m.nag_message(), std::string(KEY_LOST_NAG));
        // A lost key must not start a scheduled backup, since that would be made under words the
        // user has not seen.
        EXPECT_FALSE(m.due_now());
        EXPECT_EQ(testsupport::read_text(tmp / "backup/backup_state.json"), state_before);
        // The damaged file is still there and the missing one is still missing, so asking neither
        // removed nor created a key.
        EXPECT_EQ(fs::exists(key_file), damaged);

        // Once the new key is made, the replacement is what is told.
        m.ensure_key();
        EXPECT_FALSE(m.status()["key_lost"].get<bool>());
        EXPECT_EQ(m.nag_message(), std::string(KEY_REPLACED_NAG));
    }
    // A folder that never had a key is not a loss: with no earlier key the reminder asks for setup
    // instead. The search with position 0 tests that the message starts with this text.
    testsupport::TempDir fresh;
    BackupManager never(fresh.path());
    EXPECT_FALSE(never.status()["key_lost"].get<bool>());
    EXPECT_EQ(never.nag_message().rfind("Your conversations and memory are not protected yet.", 0), 0u);
}

// A backup asked for after the key file was damaged makes the new key, clears the earlier
// confirmation and refuses: nothing is sealed under words the user has not seen. Once the new
// words are confirmed, the backup opens with them, and not with the old ones.
TEST(BackupKey, DamagedKeyRefusesTheBackupUntilTheNewWordsAreConfirmed) {
    testsupport::TempDir tmp;
    testsupport::write_text(tmp / "memory/user_biography.md", "# Bio\n");
    BackupManager m(tmp.path());
    const std::string old_words = m.seed();
    m.confirm_seed();
    // Leaves exactly one local backup, sealed under the old key. The later count of 1 shows that
    // the refused attempt added none.
    m.create_and_push();
    const std::string old_key = testsupport::read_text(m.key_file);
    testsupport::write_text(m.key_file, old_key.substr(0, 10));  // truncated to 10 bytes

    BackupManager after(tmp.path());  // the next start
    EXPECT_TRUE(after.key_lost());
    try {
        // One call does two things: it makes the new key, then throws. That is why has_key is true
        // and key_lost is false afterwards although no backup was made.
        after.create_and_push();
        FAIL() << "a backup was made under a key whose words were never shown";
    } catch (const BackupKeyReplaced& e) {
        EXPECT_EQ(std::string(e.what()), std::string(KEY_REPLACED_NOTICE));
    }
    EXPECT_EQ(after.local_backups().size(), 1u);
    EXPECT_TRUE(after.has_key());
    EXPECT_FALSE(after.seed_confirmed());
    EXPECT_FALSE(after.key_lost());

    const std::string new_words = after.seed();
    EXPECT_NE(new_words, old_words);
    after.confirm_seed();
    const std::string sum = after.create_and_push().sum;
    const std::string envelope = testsupport::read_text(after.roots / (sum + ".kelvabak"));

    // The restorer works in a folder of its own, so it has nothing but the envelope and the words
    // given to it.
    testsupport::TempDir elsewhere;
    BackupManager restorer(elsewhere.path());
    ASSERT_TRUE(restorer.set_key_from_seed(old_words));
    // The old words are a valid seed and are accepted as a key, so the mismatch shows only when
    // the envelope is authenticated.
    EXPECT_THROW(restorer.test_restore(envelope), EnvelopeAuthError);
    ASSERT_TRUE(restorer.set_key_from_seed(new_words));
    const RestoreTestReport r = restorer.test_restore(envelope);
    EXPECT_EQ(testsupport::read_text(fs::path(r.staging) / "memory/user_biography.md"), "# Bio\n");
}

TEST(BackupKey, UnsavableKeyStopsTheBackup) {
    testsupport::TempDir tmp;
    BackupManager m(tmp.path());
    // A folder with something in it cannot be overwritten by a file. Unlike permission bits, this
    // also stops a test run as root.
    fs::create_directories(m.key_file / "blocked");  // a folder where the key file belongs
    portal_test::LogCapture logs("Zandrel.Backup");
    const std::string key = m.ensure_key();
    EXPECT_EQ(key.size(), 32u);
    // ensure_key still returns a usable key when the save fails, but has_key goes by what is on
    // disk.
    EXPECT_FALSE(m.has_key());
    EXPECT_TRUE(logs.contains("backup: could not persist key file: "));
    try {
        m.create_and_push();
        FAIL() << "backup made with a key that was never saved";
    } catch (const BackupError& e) {
        EXPECT_NE(std::string(e.what()).find("Could not save the backup key"), std::string::npos) << e.what();
    }
    // The refusal must come before anything is stored: no backup file and no state file that would
    // claim one. is_empty throws for a missing folder, so the backup folder itself does exist.
    EXPECT_TRUE(fs::is_empty(m.roots));
    EXPECT_FALSE(fs::exists(m.state_file));
}

// On a full disk the key cannot be kept: setup's words are refused with the key file named,
// the key is not held either (each try makes a new one), and nothing is set up. With room
// again the words are those of the key the file holds.
TEST(BackupKey, SetupWordsOnlyForAKeyThatIsKept) {
    testsupport::TempDir tmp;
    // The small file system is mounted before the manager is made, so the manager's files land on
    // it. Where mounting is not possible the test is skipped, not failed.
    testsupport::SmallTmpfs full(tmp / "backup");
    if (!full.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << full.error();
    BackupManager m(tmp.path());
    full.fill();
    m.ensure_key();  // a backup step made a key it could not save
    // The second attempt shows that the first failure left no key in memory that would then pass
    // as kept.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            m.seed_of_kept_key();
            ADD_FAILURE() << "words shown for a key that is not kept";
        } catch (const BackupError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("could not save the backup key (cannot write " + m.key_file.string() +
                                ": No space left on device), "),
                      std::string::npos)
                << what;
            EXPECT_NE(what.find("nothing was set up"), std::string::npos) << what;
        }
        EXPECT_FALSE(m.has_key());
        EXPECT_FALSE(fs::exists(m.key_file));
    }
    // Failed saves must not count as a lost or replaced key, so the reminder is still the one for
    // a first setup.
    EXPECT_EQ(m.nag_message(),
              "Your conversations and memory are not protected yet. Run /backup setup to create your recovery seed.");

    // Removing the filler frees the space. The same manager must then succeed without a restart,
    // with words that match the key in the file.
    fs::remove(tmp / "backup" / "filler");
    const std::string words = m.seed_of_kept_key();
    ASSERT_TRUE(m.has_key());
    EXPECT_EQ(words, key_to_seed(testsupport::read_text(m.key_file)));
    EXPECT_EQ(m.seed(), words);
}
