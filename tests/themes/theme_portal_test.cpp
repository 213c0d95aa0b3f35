// Portal packs in the library, the sync pass and its tick against the loopback portal fake,
// and the catalogue manager.
#include "theme_test_util.h"

#include "fakes/fake_portal.h"
#include "platform/crypto.h"
#include "platform/fs_util.h"
#include "platform/text.h"
#include "themes/zandrel_theme.h"
#include "themes/zandrel_theme_morvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace zandrel_theme;
using namespace zandrel_theme_morvane;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::read_text;
using testsupport::write_text;
using themetest::LogCapture;
using themetest::files_below;
using themetest::make_zip;
using themetest::manifest;
using themetest::pack_zip;

namespace {

// Follows portal packs from a listing to folders on disk, using a loopback portal and a fresh
// themes folder for each test. portal_diff compares listing rows with the library's registry,
// install_portal_zip and uninstall_theme change folder and registry together, and
// sync_assigned_themes carries out a whole pass. ThemeSyncTick adds pacing, an online check and
// the library lock, and ThemeWatchdog runs the drop-zone scan and then the tick on another thread.
// ThemeManager takes a separate path: it only saves zips into the themes folder, and a later
// library scan installs them.
Json row(const std::string& slug, const Json& id, const Json& zip_sum) {
    Json r = {{"slug", slug}, {"id", id}};
    if (!zip_sum.is_null()) r["zipSum"] = zip_sum;
    return r;
}

// Members are destroyed in reverse order, so the library and the device manager go before the
// environment settings, the portal and finally the temporary folder they rely on.
struct Portal : ::testing::Test {
    TempDir tmp;
    fs::path themes = tmp / "themes";
    fakes::FakePortal portal;
    std::optional<ScopedEnv> profile, url;
    std::unique_ptr<DeviceManager> dm;
    std::unique_ptr<ThemeLibrary> lib;

    void SetUp() override {
        // Both variables are set before the two objects below are built, so anything read during
        // construction already points at the temporary folder and the loopback portal.
        profile.emplace("USERPROFILE", tmp.path().string());
        url.emplace("KELVA_API_URL", portal.base_url());
        dm = std::make_unique<DeviceManager>(tmp / "state");
        lib = std::make_unique<ThemeLibrary>(themes);
    }
    // Assigns a pack on the portal; returns its row.
    nlohmann::ordered_json assign(const std::string& slug, long long id, const std::string& zip) {
        // The sum is the real hash of the zip, so packs assigned this way pass verification. A
        // test that wants a mismatch calls add_theme directly.
        nlohmann::ordered_json info = {{"id", id}, {"slug", slug}, {"name", slug + " pack"}, {"version", "1"},
                                       {"zipSum", crypto::sha256_hex(zip)}};
        portal.add_theme(info, zip);
        return info;
    }
    std::vector<std::string> strings(const Json& list) {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s.get<std::string>());
        return out;
    }
    // Writes straight to disk and bypasses the library, so the registry has no record of the pack
    // and it counts as the user's own.
    void manual_pack(const std::string& slug) {
        fs::create_directories(themes / slug);
        write_text(themes / slug / "theme.yaml", "name: " + slug + "\n");
    }
};

}  // namespace

TEST_F(Portal, InstallRecordsThePackAndLeavesNoTemporaryArchive) {
    LogCapture logs("Zandrel.Theme");
    Json pack = {{"id", 7}, {"slug", "ocean"}, {"zipSum", "abc"}, {"version", "2"}};
    EXPECT_EQ(lib->install_portal_zip(pack, pack_zip("Ocean")), "ocean");
    const Json& reg = lib->registry();
    // The registry stores the sum twice: directly under the slug, and in the fuller record below
    // PORTAL_KEY that marks the pack as portal-managed.
    EXPECT_EQ(reg["ocean"], "abc");
    const Json& rec = reg[PORTAL_KEY]["ocean"];
    EXPECT_EQ(rec["packId"], 7);
    EXPECT_EQ(rec["name"], "ocean") << "the slug stands in for a missing name";
    EXPECT_EQ(rec["version"], "2");
    EXPECT_EQ(rec["zipSum"], "abc");
    // The time stamp carries an explicit UTC offset.
    EXPECT_NE(rec["syncedAt"].get<std::string>().find("+00:00"), std::string::npos);
    EXPECT_EQ(lib->portal_slugs(), std::set<std::string>{"ocean"});
    EXPECT_TRUE(logs.any_message_contains("Portal theme installed: ocean"));

    // Refused archives and missing slugs.
    EXPECT_FALSE(lib->install_portal_zip({{"slug", "bad"}}, make_zip({{"../x", "x"}, {"theme.yaml", manifest("Bad")}})));
    // The entry "../x" would be written outside the pack folder, so the whole archive is turned
    // down, not just that entry.
    EXPECT_TRUE(logs.any_message_contains("Portal pack 'bad' failed the theme-library checks"));
    EXPECT_FALSE(lib->install_portal_zip({{"id", 1}}, pack_zip("X")));
    EXPECT_TRUE(logs.any_message_contains("Portal pack has no slug \u2014 skipping install"));
    // Covers the successful install and both refusals above: the temporary archive must be gone
    // whichever way the call ended.
    for (const auto& f : files_below(themes)) EXPECT_EQ(f.find(".portal_"), std::string::npos) << f;
    EXPECT_EQ(files_below(themes).count("bad"), 0u);

    // A manifest that names the pack otherwise files the record under the installed slug.
    EXPECT_EQ(lib->install_portal_zip({{"id", 9}, {"slug", "sunset"}}, pack_zip("Sunset Glow")), "sunset_glow");
    EXPECT_TRUE(logs.any_message_contains("Portal slug 'sunset' installed as 'sunset_glow' \u2014 normalizing"));
    // The row had no zipSum, so the registry holds an empty string under the installed slug.
    EXPECT_EQ(lib->registry()["sunset_glow"], "");
}

TEST_F(Portal, DiffRules) {
    manual_pack("mine");
    manual_pack("takeover");
    ASSERT_TRUE(lib->install_portal_zip(row("same", 1, "s1"), pack_zip("Same")));
    ASSERT_TRUE(lib->install_portal_zip(row("changed", 2, "old"), pack_zip("Changed")));
    ASSERT_TRUE(lib->install_portal_zip(row("nosum", 3, nullptr), pack_zip("Nosum")));
    ASSERT_TRUE(lib->install_portal_zip(row("deleted", 4, "d"), pack_zip("Deleted")));
    ASSERT_TRUE(lib->install_portal_zip(row("revoked", 5, "r"), pack_zip("Revoked")));
    ASSERT_TRUE(lib->install_portal_zip(row("renamed", 6, "n"), pack_zip("Renamed Pack")));  // installed as renamed_pack
    // Removes the folder behind the library's back. The registry record stays, which is how a pack
    // ends up recorded but not present.
    fs::remove_all(themes / "deleted");
    // Rows for each outcome: "same" matches and needs nothing, "nosum" has no sum to compare and
    // is therefore fetched again, and "renamed" is recognised by id 6 although it is installed as
    // renamed_pack. "revoked" is left out on purpose. The entry that is no object and the one with
    // an empty slug are skipped.
    Json rows = Json::array({row("same", 1, "s1"), row("changed", 2, "new"), row("nosum", 3, nullptr),
                             row("deleted", 4, "d"), row("takeover", 8, "t"), row("fresh", 9, "f"), row("renamed", 6, "n"),
                             Json("not a row"), Json({{"slug", ""}}), row("fresh", 10, "f2")});
    PortalDiff d = lib->portal_diff(Json{{"themes", rows}});
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [r, why] : d.install) got.emplace_back(r["slug"].get<std::string>(), why);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"changed", "remote updated"},
                                                                     {"nosum", "remote updated"},
                                                                     {"deleted", "new assignment"},
                                                                     {"takeover", "present but unmanaged"},
                                                                     {"fresh", "new assignment"}}));
    EXPECT_EQ(d.install.back().first["id"], 10) << "a repeated slug keeps its place and takes the later row";
    // "mine" is also missing from the listing, but it has no portal record and so is not proposed
    // for removal.
    EXPECT_EQ(d.remove, std::vector<std::string>{"revoked"});
    // The bare list gives the same answer; nothing assigned removes every portal pack only.
    EXPECT_EQ(lib->portal_diff(rows).install.size(), d.install.size());
    // portal_diff itself reads a null or missing list as nothing assigned. Telling a broken reply
    // from an empty assignment has to happen before it is called, as the sync pass does.
    for (const Json& none : {Json{{"themes", nullptr}}, Json::object(), Json::array(), Json(nullptr)}) {
        PortalDiff e = lib->portal_diff(none);
        EXPECT_TRUE(e.install.empty());
        // Six portal installs were made above, and "deleted" still counts because its record
        // outlives its folder. The two manual packs are not included.
        EXPECT_EQ(e.remove.size(), 6u);
    }
}

TEST_F(Portal, UninstallRemovesFolderAndRecords) {
    ASSERT_TRUE(lib->install_portal_zip(row("a", 1, "x"), pack_zip("A")));
    ASSERT_TRUE(lib->install_portal_zip(row("b", 2, "y"), pack_zip("B")));
    EXPECT_TRUE(lib->uninstall_theme("a"));
    EXPECT_FALSE(fs::exists(themes / "a"));
    EXPECT_FALSE(lib->registry().contains("a"));
    fs::remove_all(themes / "b");
    EXPECT_TRUE(lib->uninstall_theme("b")) << "a pack folder already gone is fine";
    // Reads the file again from disk, which shows that the removal was saved and not only made in
    // memory.
    auto saved = json_text::parse(read_text(themes / REGISTRY_FILE));
    EXPECT_FALSE(saved.contains(PORTAL_KEY)) << "the block goes with its last record";
    LogCapture logs("Zandrel.Theme");
    // A slug that is really a path must be refused before anything is deleted, since it would
    // resolve to a folder outside the library.
    EXPECT_FALSE(lib->uninstall_theme("../../home"));
    EXPECT_TRUE(logs.any_message_contains("Failed to remove theme ../../home: "));
    EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST_F(Portal, SyncAssignsAndUnassignsAgainstThePortal) {
    manual_pack("mine");
    assign("ocean", 11, pack_zip("Ocean"));
    assign("forest", 12, pack_zip("Forest"));
    Json r = sync_assigned_themes(lib.get(), dm.get());
    // Packs are reported in the order of the portal's listing.
    EXPECT_EQ(strings(r["installed"]), (std::vector<std::string>{"ocean", "forest"}));
    EXPECT_TRUE(r["error"].is_null());
    EXPECT_TRUE(lib->theme_dir("ocean") && lib->theme_dir("forest"));

    // A pass with nothing to change costs one listing and no download.
    const auto before = portal.requests().size();
    r = sync_assigned_themes(lib.get(), dm.get());
    EXPECT_TRUE(r["installed"].empty() && r["removed"].empty());
    // The single extra request is the listing itself, so a download of an unchanged pack would
    // break this count.
    EXPECT_EQ(portal.requests().size(), before + 1);

    portal.remove_theme("ocean");
    r = sync_assigned_themes(lib.get(), dm.get());
    EXPECT_EQ(strings(r["removed"]), std::vector<std::string>{"ocean"});
    EXPECT_FALSE(lib->theme_dir("ocean"));
    EXPECT_TRUE(lib->theme_dir("forest"));
    EXPECT_TRUE(lib->theme_dir("mine")) << "the user's own pack is never removed";
}

TEST_F(Portal, PackUnderAnotherSlugIsMatchedByItsId) {
    assign("sunset", 21, pack_zip("Sunset Glow"));
    // The result names the slug the pack was installed under, taken from its manifest, not the
    // portal's "sunset". Removal below reports the same installed slug.
    EXPECT_EQ(strings(sync_assigned_themes(lib.get(), dm.get())["installed"]), std::vector<std::string>{"sunset_glow"});
    const auto before = portal.requests().size();
    Json r = sync_assigned_themes(lib.get(), dm.get());
    EXPECT_TRUE(r["installed"].empty() && r["removed"].empty());
    EXPECT_EQ(portal.requests().size(), before + 1) << "not downloaded again";
    portal.remove_theme("sunset");
    EXPECT_EQ(strings(sync_assigned_themes(lib.get(), dm.get())["removed"]), std::vector<std::string>{"sunset_glow"});
}

TEST_F(Portal, FailedListingsRemoveNothing) {
    assign("ocean", 11, pack_zip("Ocean"));
    // Something must be installed first, or the checks that nothing is removed would pass without
    // proving anything.
    ASSERT_EQ(sync_assigned_themes(lib.get(), dm.get())["installed"].size(), 1u);
    // Each row is one bad listing reply and the error the pass must report. Three of them have
    // status 200 and success true, so the pass has to check the shape of the data as well as the
    // status.
    struct Case {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, R"({"success":false,"error":"Invalid device credential."})", "Device credential revoked."},
        {200, R"({"success":true})", "Malformed theme list response."},
        {200, R"({"success":true,"data":{"themes":null}})", "Malformed theme list response."},
        {200, R"({"success":true,"data":[1]})", "Malformed theme list response."},
        {503, "", "HTTP 503"},
    };
    for (const auto& c : cases) {
        portal.script("GET", "/api/v1/themes.php", {c.status, c.body, {}});
        Json r = sync_assigned_themes(lib.get(), dm.get());
        EXPECT_EQ(r["error"], c.error) << c.body;
        EXPECT_TRUE(r["removed"].empty()) << c.body;
        EXPECT_TRUE(lib->theme_dir("ocean")) << c.body;
    }
    portal.clear_faults();
    // The contrast to the cases above: a well-formed empty list is a real answer, so the pack does
    // go.
    portal.script("GET", "/api/v1/themes.php", {200, R"({"success":true,"data":{"themes":[]}})", {}});
    EXPECT_EQ(strings(sync_assigned_themes(lib.get(), dm.get())["removed"]), std::vector<std::string>{"ocean"});
    EXPECT_EQ(sync_assigned_themes(nullptr, dm.get())["error"], "Theme library unavailable.");
}

TEST_F(Portal, FailedDownloadsSkipOnlyTheirPack) {
    LogCapture logs("Zandrel.Morvane.Theme");
    nlohmann::ordered_json noid = {{"slug", "noid"}, {"zipSum", "x"}};
    portal.add_theme(noid, pack_zip("Noid"));
    // Sixty-four letters look like a hash but do not match the archive, so this pack fails at
    // verification.
    nlohmann::ordered_json wrong = {{"id", 31}, {"slug", "wrong"}, {"zipSum", std::string(64, 'a')}};
    portal.add_theme(wrong, pack_zip("Wrong"));
    assign("good", 32, pack_zip("Good"));
    // The sum is correct here, so the download passes. The archive is then refused at install
    // because of its absolute path entry.
    assign("hostile", 33, make_zip({{"theme.yaml", manifest("Hostile")}, {"/etc/x", "x"}}));
    Json r = sync_assigned_themes(lib.get(), dm.get());
    EXPECT_EQ(strings(r["installed"]), std::vector<std::string>{"good"});
    EXPECT_TRUE(logs.any_message_contains("Portal theme noid download failed: "));
    EXPECT_TRUE(logs.any_message_contains("Portal theme wrong could not be verified/downloaded"));
    EXPECT_FALSE(lib->theme_dir("hostile"));
    // Still assigned and not installed: tried again next pass.
    const auto before = portal.requests().size();
    sync_assigned_themes(lib.get(), dm.get());
    // One request is the listing; anything beyond it shows that failed packs are fetched again.
    EXPECT_GT(portal.requests().size(), before + 1);
}

TEST_F(Portal, TickIsPacedOnlineOnlyAndExclusive) {
    // A hand-driven clock in seconds, so pacing is tested without waiting.
    double now = 1000;
    int refreshed = 0;
    bool online = false;
    std::vector<std::string> lines, debug;
    // The callbacks are given by position: online check, log line, debug line, refresh, device
    // manager and clock. Reordering the fields would swap callbacks of the same type unnoticed.
    ThemeSyncTick tick(*lib, {[&] { return online; }, [&](const std::string& s) { lines.push_back(s); },
                              [&](const std::string& s) { debug.push_back(s); }, [&] { ++refreshed; },
                              [&] { return dm.get(); }, [&] { return now; }});
    assign("ocean", 11, pack_zip("Ocean"));
    EXPECT_FALSE(tick.run()) << "offline";
    online = true;
    now += 30;
    EXPECT_FALSE(tick.run()) << "the offline attempt still paced the next one";
    // The clock now reads 1061, which is 61 seconds after the offline attempt at 1000. The call at
    // 1030 came too early.
    now += 31;
    EXPECT_TRUE(tick.run());
    EXPECT_EQ(lines, std::vector<std::string>{"Theme pack(s) installed via portal: ocean"});
    EXPECT_EQ(refreshed, 1);
    now += 61;
    // Another thread holding the library (a scan) makes the tick skip, not wait.
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // Takes the library lock first and then waits on the condition variable. Waiting gives up only
    // m, so the library stays locked until the test sets release.
    std::thread holder([&] {
        std::lock_guard lock(lib->sync_lock());
        std::unique_lock l(m);
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    });
    {
        std::unique_lock l(m);
        // Without this wait the tick could run before the holder has the lock, and the next check
        // would depend on timing.
        cv.wait(l, [&] { return held; });
    }
    EXPECT_FALSE(tick.run());
    {
        std::lock_guard l(m);
        // The flag changes under m, so the holder cannot miss the wake-up between testing it and
        // going to sleep.
        release = true;
    }
    cv.notify_all();
    // Joining guarantees that the library lock is free again before the next tick.
    holder.join();
    now += 61;
    portal.remove_theme("ocean");
    EXPECT_TRUE(tick.run());
    EXPECT_EQ(lines.back(), "Theme pack(s) removed (assignment revoked): ocean");
    now += 61;
    portal.fail_all(500);
    // A failed listing still counts as a run. The error goes to the debug line only, and refreshed
    // stays at 2: one for the install and one for the removal.
    EXPECT_TRUE(tick.run());
    EXPECT_EQ(debug.back(), "Portal theme sync: HTTP 500");
    EXPECT_EQ(refreshed, 2);
}

// The catalogue manager always talks through the process-wide portal client.
TEST_F(Portal, CatalogueManager) {
    fakes::FakePortal& p = portal;
    // The address is set on the shared client, since the manager's catalogue requests do not use
    // the fixture's own dm.
    zandrel_morvane::get_device_manager()._api_base = p.base_url();
    ThemeManager m(dm.get(), themes);
    manual_pack("ocean");
    fs::create_directories(themes / "Forest");
    // An empty manifest still makes a local entry, while the list in "bad" below does not.
    write_text(themes / "Forest" / "theme.yaml", "");
    fs::create_directories(themes / "bad");
    write_text(themes / "bad" / "theme.yaml", "- 1\n");
    const std::string forest = pack_zip("Forest");
    assign("ocean", 1, pack_zip("Ocean"));
    assign("forest", 2, forest);
    p.add_theme({{"slug", "plain"}}, "");
    auto all = m.get_available_themes();
    std::vector<std::string> ids;
    for (const auto& e : all) ids.push_back(e["id"].get<std::string>());
    // Folder order on disk is not fixed, so only the two local entries are sorted; the portal
    // entries after them keep the listing's order.
    std::sort(ids.begin(), ids.begin() + 2);
    // The portal's "ocean" is hidden by the local folder of that name. The comparison is
    // case-sensitive, so "Forest" and "forest" both appear.
    EXPECT_EQ(ids, (std::vector<std::string>{"Forest", "ocean", "forest", "plain"}));
    // This row has neither name nor id, so the slug serves as the name and the pack id is null.
    EXPECT_EQ(all.back()["name"], "plain");
    EXPECT_TRUE(all.back()["portal_pack_id"].is_null());

    LogCapture logs("Zandrel.Morvane.Theme");
    // A theme can be asked for by slug or by id, and the id may be text or a number. The file is
    // named after the slug either way.
    EXPECT_TRUE(m.download_theme(Json("2")));
    EXPECT_EQ(read_text(themes / "forest.zip"), forest);
    EXPECT_TRUE(m.download_theme(Json("forest"))) << "an existing zip is replaced";
    EXPECT_FALSE(m.download_theme(Json("nope")));
    EXPECT_TRUE(logs.any_message_contains("Portal theme 'nope' not in catalog"));
    // The sum in the reply header is checked against the bytes received, so a mismatch fails
    // although the status is 200.
    p.script("GET", "/api/v1/themes.zip.php?id=2", {200, forest, {{"X-Theme-Zip-Sum", std::string(64, 'b')}}});
    EXPECT_FALSE(m.download_theme(Json(2)));
    EXPECT_TRUE(logs.any_message_contains("Portal theme zip sha256 mismatch ("));
    // Blanks around the header value and capital hex digits must not cause a mismatch.
    p.script("GET", "/api/v1/themes.zip.php?id=2",
             {200, forest, {{"X-Theme-Zip-Sum", "  " + text::upper(crypto::sha256_hex(forest)) + " "}}});
    EXPECT_TRUE(m.download_theme(Json(2)));
    p.add_theme({{"id", 5}, {"slug", "../escape"}}, forest);
    // With this slug the file would land one level above the themes folder, which is the place the
    // next line checks.
    EXPECT_FALSE(m.download_theme(Json(5)));
    EXPECT_FALSE(fs::exists(tmp / "escape.zip"));
    // Neither the completed downloads nor the failed ones may leave a temporary file behind.
    for (const auto& f : files_below(themes)) EXPECT_EQ(f.find(".tmp-"), std::string::npos);
    EXPECT_FALSE(m.upload_theme("/x", Json::object()));

    // The downloaded zip installs at the library's next scan.
    EXPECT_EQ(lib->scan_drop_zone(), std::vector<std::string>{"forest"});

    // An unreachable portal: local entries alone.
    zandrel_morvane::get_device_manager()._api_base = "http://127.0.0.1:9/api/v1";
    // The three are "Forest", "ocean" and the "forest" pack that the scan has just installed;
    // "bad" is still left out.
    EXPECT_EQ(m.get_available_themes().size(), 3u);
    EXPECT_TRUE(logs.any_message_contains("Portal themes unavailable: Could not reach the portal: "));
    EXPECT_FALSE(m.download_theme(Json("ocean")));
}

TEST(ThemeManagerSetup, NullServicesAndUnmakeableFolder) {
    TempDir tmp;
    // The theme manager is kept for the whole process, so one made by an earlier test would
    // otherwise be returned here.
    _reset_theme_manager_for_tests();
    LogCapture logs("Zandrel.Morvane.Theme");
    EXPECT_EQ(setup_morvane_themes(nullptr), nullptr);
    // Null services are an expected case and give null without a log line, unlike the folder
    // failure below.
    EXPECT_TRUE(logs.messages().empty());
    // A plain file with this name makes it impossible to create folders beneath it, so setup
    // fails, and it must report that by returning null.
    write_text(tmp / "Documents", "a file where the folder belongs");
    ScopedEnv profile("USERPROFILE", tmp.path().string());
    DeviceManager services(tmp / "state");
    EXPECT_EQ(setup_morvane_themes(&services), nullptr);
    EXPECT_TRUE(logs.any_message_contains("Error initializing morvane themes: "));
}

TEST_F(Portal, WatchdogScansAndSyncsOffTheCallingThread) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> lines;
    std::atomic<int> refreshes{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> off_thread{true};
    // Doubles as a brake: it records the line, wakes the test and then blocks until release is
    // set, which keeps the watchdog's run in progress. Once release is true, later calls pass
    // straight through.
    auto log = [&](const std::string& s) {
        if (std::this_thread::get_id() == caller) off_thread = false;
        std::unique_lock l(m);
        lines.push_back(s);
        cv.notify_all();
        cv.wait(l, [&] { return release; });
    };
    // The online check is null and no clock is given, and the tick still runs.
    ThemeSyncTick tick(*lib, {nullptr, log, log, [&] { ++refreshes; }, [&] { return dm.get(); }});
    ThemeWatchdog dog(*lib, &tick, {log, [&] { ++refreshes; }});
    assign("ocean", 11, pack_zip("Ocean"));
    fs_util::write_file(themes / "dropped.zip", pack_zip("Dropped"));
    EXPECT_TRUE(dog.kick());
    {
        std::unique_lock l(m);
        // The first recorded line proves that the run has reached the blocking log call, so the
        // second kick below surely meets a run in progress.
        cv.wait(l, [&] { return !lines.empty(); });
    }
    EXPECT_FALSE(dog.kick()) << "a run in progress is not started twice";
    {
        std::lock_guard l(m);
        release = true;
    }
    cv.notify_all();
    // Must come before the checks below, which read lines without taking m.
    dog.wait_idle();
    EXPECT_TRUE(off_thread);
    // The drop zone is scanned before the portal sync, so its line comes first.
    EXPECT_EQ(lines, (std::vector<std::string>{"Theme pack(s) installed from drop zone: dropped",
                                               "Theme pack(s) installed via portal: ocean"}));
    // One refresh for the scan's install and one for the portal's.
    EXPECT_EQ(refreshes, 2);
    EXPECT_TRUE(dog.kick());
    dog.wait_idle();
    EXPECT_EQ(refreshes, 2) << "nothing new, nothing posted";
}
