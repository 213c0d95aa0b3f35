// Slash commands typed at the text prompt or into the window.
#include "assistant/commands.h"

#include "assistant/app.h"
#include "assistant/background_jobs.h"
#include "assistant/gui_mode.h"
#include "voice/zandrel_audio.h"
#include "voice/zandrel_speaker.h"
#include "voice/zandrel_tts.h"
#include "portal/zandrel_backup.h"
#include "portal/zandrel_morvane.h"

#include "platform/clock.h"
#include "platform/logging.h"

#include "platform/text.h"

#include <algorithm>

namespace zandrel_app {

namespace {

// The dispatcher still returns true after printing this, so a mistyped command is not handed back
// to the caller as ordinary text.
const char* const kUnknownCommand = "Unknown command. Type /help for available commands.";

// The list is kept by hand: a branch added to App::handle_command needs its own line here. Aliases
// such as /receipts, "/tts check" and "/backup bump" are accepted without being listed.
void help(App& app) {
    app.print("\nInteractive Commands:\n");
    for (const char* line : {
             "  /speaker <Name>  - Set current speaker",
             "  /speakers        - List known speakers",
             "  /enroll <Name>   - Enroll voice profile",
             "  /backup          - Encrypted backup status (setup/seed/confirm/now/test/restore/list)",
             "  /agentic         - Gated local connector status (Thunderbird/GnuCash/Vadez)",
             "  /agentic search <query>  - Search Thunderbird mail (read-only)",
             "  /agentic link <doc_id>   - Create a stable local Vadez receipt copy",
             "  /agentic attach <doc_id> <guid> confirm  - Attach receipt to GnuCash",
             "  /tts test        - Speak a probe and report synthesis/playback/device",
             "  /help            - Show this help",
         })
        app.print(std::string(line) + "\n");
    // The window has no exit words of its own: a goodbye in a typed or spoken line ends it
    // once the reply is done.
    if (app.gui_mode) app.print("  bye / goodbye    - Say goodbye: the window closes 10 seconds after the reply\n\n");
    else app.print("  exit / quit      - Exit\n\n");
}

// Asks the loaded engine to diagnose itself and prints each stage, so a silent voice can be traced
// to synthesis, device or playback.
void tts_test(App& app, const std::vector<std::string>& parts) {
    if (!app.tts) {
        app.print("No TTS engine loaded.\n");
        return;
    }
    // parts[1] is all the text after the command word: "/tts" and "/tts Test" run the probe, while
    // "/tts test now" gets the usage line.
    const std::string arg = parts.size() > 1 ? text::lower(text::strip(parts[1])) : "test";
    if (arg != "test" && arg != "check") {
        app.print("Usage: /tts test\n");
        return;
    }
    app.print("Speaking a voice check...\n");
    const zandrel_tts::TTSDiagnosis r = app.tts->diagnose();
    // played has three states: no value when the engine cannot measure playback, otherwise true or
    // false. Testing for a value first keeps "not measurable" from being reported as a failure.
    const std::string played = !r.played ? "not measurable on this engine (see log)"
                               : *r.played ? "yes"
                                           : "NO - see log for the failing stage";
    // An absent and an empty device name both become "unknown"; the dereference is reached just
    // when there is a non-empty value.
    const std::string device = r.device.value_or("").empty() ? "unknown" : *r.device;
    app.print("  engine      : " + r.engine + "\n");
    app.print("  synthesized : " + r.synthesized + "\n");
    app.print("  device      : " + device + "\n");
    app.print(std::string("  sapi5     : ") + (r.sapi5_ready ? "ready" : "unavailable") + "\n");
    app.print("  played      : " + played + "\n");
    app.print("  elapsed     : " + text::format("%.1f", r.seconds) + "s\n");
}

// The speaker module's profiles win over the saved state. Without the module, a state that lacks
// the list gives the single name "Unknown", but a list of the wrong type gives no names at all.
std::vector<std::string> known_speaker_names(const App& app) {
    if (app.speaker) return app.speaker->list_profiles();
    if (!app.state.is_object() || !app.state.contains("known_speakers")) return {"Unknown"};
    std::vector<std::string> names;
    const Json& list = app.state["known_speakers"];
    if (!list.is_array()) return names;
    // An entry that is not a string is shown in its text form, so one odd value in the state does
    // not break the listing.
    for (const Json& n : list) names.push_back(n.is_string() ? n.get<std::string>() : json_text::text_form(n));
    return names;
}

void list_speakers(App& app) {
    std::vector<std::string> names = known_speaker_names(app);
    // Sorts the local copy without regard to letter case. The sort is stable, so two names that
    // differ in case alone keep the order they were stored in.
    std::stable_sort(names.begin(), names.end(),
                     [](const std::string& a, const std::string& b) { return text::lower(a) < text::lower(b); });
    app.print("\nKnown Speakers:\n");
    for (const std::string& n : names) app.print("  - " + n + "\n");
    app.print("\n");
}

// Stores the name as typed, less its outer white space, and saves the state at once. It is not
// compared with the known speakers, so a name that /speakers does not list is accepted.
void set_speaker(App& app, const std::string& arg) {
    const std::string name = text::strip(arg);
    app.state["last_speaker"] = name;
    app.save_state_or_warn();
    app.print("Speaker set to: " + name + "\n");
    // The window answers typed lines as "Unknown" and spoken ones by the voice it recognises.
    if (app.gui_mode)
        app.print("In the window this name is not used: typed lines count as Unknown and spoken ones are matched "
                  "by voice. The text prompt uses it from its next start.\n");
}

// Records one utterance and hands it to the speaker module under the given name. It needs both the
// audio and the speaker objects, and either may be null.
void enroll(App& app, const std::string& arg) {
    if (!app.audio || !app.speaker) {
        app.print("Enrollment requires voice mode (not interactive) and speaker module.\n");
        return;
    }
    app.print("Say something for 2+ seconds...\n");
    // The stop token lets a shutdown end the recording. The stop is tested before the empty
    // result, so that a shutdown is not reported as missing speech.
    auto recording = app.audio->capture_speech(5.0, 3.0, 2.0, 0.5, app.stop_source.get_token());
    if (app.stop_source.stop_requested()) return;  // the program is stopping: nothing to enrol or say
    if (!recording) {
        app.print("No speech captured.\n");
        return;
    }
    const std::string name = text::strip(arg);
    if (app.speaker->enroll(name, *recording)) app.print("Voice profile for " + name + " saved!\n");
    else app.print("Enrollment failed.\n");
}

}  // namespace

// Returns false just for a line without a leading slash, which leaves it to the caller. Lines with
// a slash return true even when the command is unknown or refused.
bool App::handle_command(const std::string& text_in) {
    const std::string cmd = text::strip(text_in);
    if (!text::starts_with(cmd, "/")) return false;
    const std::vector<std::string> parts = zandrel_commands::split_command(cmd);
    // split_command returns at least one element, so parts[0] exists. The command word alone is
    // lowered; the argument keeps its case for names.
    const std::string command = text::lower(parts[0]);
    const bool has_arg = parts.size() > 1;

    // The order of the branches matters: the missing-name test must come before the two branches
    // that read parts[1]. "/backup" is matched as a prefix and the others as whole words. The
    // agent command gets the whole trimmed line rather than the split parts.
    if (command == "/help") help(*this);
    else if (command == "/tts") tts_test(*this, parts);
    else if (command == "/speakers") list_speakers(*this);
    else if ((command == "/speaker" || command == "/enroll") && !has_arg) print("Usage: " + command + " <Name>\n");
    else if (command == "/speaker") set_speaker(*this, parts[1]);
    else if (command == "/enroll") enroll(*this, parts[1]);
    else if (text::starts_with(command, "/backup")) return zandrel_commands::_backup_command(*this, command, parts);
    else if (command == "/agentic" || command == "/receipts") _agentic_reply(run_agent_command(cmd));
    else print(std::string(kUnknownCommand) + "\n");
    return true;
}

}  // namespace zandrel_app

namespace zandrel_commands {

// Gives one or two elements: "/enroll  New  Name" becomes "/enroll" and "New  Name", with the
// inner spaces kept. Cutting by the first word's length works because the caller has trimmed the
// line.
std::vector<std::string> split_command(const std::string& trimmed) {
    std::vector<std::string> parts = text::split_ws(trimmed);
    // A blank line gives back one empty element instead of an empty list, so callers may read
    // parts[0] without a test.
    if (parts.size() <= 1) return parts.empty() ? std::vector<std::string>{trimmed} : parts;
    // The rest keeps its inner white space: the text after the first word (the line is trimmed,
    // so it begins with that word).
    return {parts[0], text::lstrip(std::string_view(trimmed).substr(parts[0].size()))};
}

void show_on_screen_only(zandrel_app::App& app, const std::string& line) { app.print(line + "\n"); }

namespace {

using zandrel_app::App;
using zandrel_backup::BackupManager;

std::string yes_no(bool v) { return v ? "yes" : "no"; }
// A string comes back without the quotes a JSON dump would add. Other values, including the null
// that field() gives for a missing member, still yield printable text.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json_text::text_form(v); }
// A member of a mapping, null when missing.
Json field(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key) ? obj[key] : Json(nullptr); }
std::string sum12(const Json& v) { return text::head(as_text(v), 12); }
// Takes seconds since 1970, so 0 would print as 1970-01-01 00:00 UTC; status() therefore tests for
// zero before it calls this.
std::string utc_minutes(double epoch) { return clock_util::strftime_utc("%Y-%m-%d %H:%M UTC", epoch); }
// A field of a portal list entry as the portal sent it, "?" when missing.
std::string sent_or_unknown(const Json& entry, const char* key) {
    return entry.is_object() && entry.contains(key) ? as_text(entry[key]) : std::string("?");
}

const char* const kNoKey = "Backup: no key yet. Run /backup setup first.";
const char* const kKeyLost =
    "Backup: the backup key was lost or damaged, and your earlier recovery words do not open new backups. Run "
    "/backup setup to make a new key and get its recovery words.";

// One "/backup" command. A step that "stops" returns false: the status line is then not
// refreshed.
class BackupCommand {
public:
    // Keeps references, not copies: the object is made for a single command, and both the app and
    // the manager must outlive it.
    BackupCommand(App& app, BackupManager& mgr) : app_(app), mgr_(mgr) {}

    // Expects the subcommand already in lower case, or empty for a bare "/backup". The result says
    // whether the status line should be refreshed, not whether the step succeeded.
    bool run(const std::string& sub) {
        if (sub.empty() || sub == "status") return status();
        if (sub == "setup") return setup();
        if (sub == "seed") return seed();
        if (sub == "confirm") return confirm();
        if (sub == "now" || sub == "bump") return now();
        if (sub == "list") return list();
        if (sub == "test") return test();
        if (sub == "restore") return restore();
        say("Backup: unknown subcommand. Try /backup, /backup setup, /backup now, /backup test, /backup list, "
            "/backup restore.");
        return true;
    }

private:
    // This path also reaches the log file, which is why setup() and seed() send the recovery words
    // another way.
    void say(const std::string& line) { app_.log(line); }
    // An empty message means there is nothing to remind the user of, so no bare "Backup:" line
    // appears.
    void nag() {
        const std::string n = mgr_.nag_message();
        if (!n.empty()) say("Backup: " + n);
    }

    bool status() {
        // One snapshot feeds all the lines below, so they describe the same moment even if a
        // background job changes the state meanwhile.
        const Json st = mgr_.status();
        say(std::string("Backup: enabled=") + yes_no(json_text::member_set(st, "enabled")) +
            " | crypto=" + (json_text::member_set(st, "crypto") ? "ok" : "UNAVAILABLE") +
            " | key=" + key_word(st) +
            " | seed=" + (json_text::member_set(st, "seed_confirmed") ? "confirmed" : "not confirmed") +
            " | restore test=" + test_word(st));
        // A missing, non-numeric or zero time reads as "never", so an unset value does not show up
        // as a date in 1970.
        const Json last = field(st, "last_backup_utc");
        const std::string last_text = last.is_number() && last.get<double>() != 0.0 ? utc_minutes(last.get<double>()) : "never";
        say("Backup: " + as_text(field(st, "backup_count")) + " local | every " + as_text(field(st, "interval_days")) +
            " days | keeping " + as_text(field(st, "keep")) + " | last: " + last_text);
        // With backups switched off there is no reminder about steps still to do.
        if (json_text::member_set(st, "enabled")) nag();
        return true;
    }

    // A passed test is looked at first, so it wins if both members are set; with neither set the
    // test counts as not run.
    static std::string test_word(const Json& st) {
        if (json_text::member_set(st, "restore_tested")) return "passed";
        return json_text::member_set(st, "restore_test_failed") ? "FAILED" : "NOT RUN";
    }
    // An existing key wins over the lost mark; "not created" is what remains when neither is set.
    static std::string key_word(const Json& st) {
        if (json_text::member_set(st, "has_key")) return "created";
        return json_text::member_set(st, "key_lost") ? "lost or damaged" : "not created";
    }
    // Without a key file: says whether there never was one or it was lost.
    void say_no_key() { say(mgr_.key_lost() ? kKeyLost : kNoKey); }

    bool setup() {
        // Both answers are read before seed_of_kept_key(), because that call can create a key and
        // so change them. Read afterwards, a new key would be announced as an existing one.
        const bool reused = mgr_.has_key();
        const bool replacing = mgr_.key_lost();
        // Makes and stores the key when there is none. The words go to the screen only, and
        // only for a key that was kept.
        std::string words;
        // BackupError is shown as a plain answer and ends the setup before any words are
        // announced. Other exceptions go up to _backup_command.
        try {
            words = mgr_.seed_of_kept_key();
        } catch (const zandrel_backup::BackupError& e) {
            say(std::string("Backup: ") + e.what());
            return true;
        }
        show_intro(reused);
        if (replacing) {
            say("Backup: the earlier key file was damaged or missing, so this is a NEW key: your earlier recovery "
                "words do not open backups made from now on.");
        }
        say("WRITE DOWN THESE 24 WORDS and keep them somewhere safe:");
        zandrel_commands::show_on_screen_only(app_, words);
        say("Run /backup confirm once you have stored them.");
        say("A scheduled backup will NOT run until you confirm the seed AND pass a test restore (/backup test).");
        return true;
    }
    void show_intro(bool reused) {
        const std::string privacy = " No one but you can decrypt your backups \u2014 not even the Morvane portal.";
        if (reused) say("Backup: your ENCRYPTION KEY already exists and stays in use; here are its words again." + privacy);
        else say("Backup: your ENCRYPTION KEY has been generated." + privacy);
    }

    // Shows the words of the existing key again. Unlike setup() it makes no key, so without one it
    // stops and points to /backup setup.
    bool seed() {
        if (!mgr_.has_key()) {
            say_no_key();
            return false;
        }
        // The words are fetched before the heading is written, so an exception here does not leave
        // a heading with nothing under it.
        const std::string words = mgr_.seed();
        say("Backup: recovery seed (write it down \u2014 it is NOT stored anywhere):");
        zandrel_commands::show_on_screen_only(app_, words);
        return true;
    }

    // Running the command is itself the confirmation: no words are asked for. The nag afterwards
    // tells what is still left to do.
    bool confirm() {
        if (!mgr_.has_key()) {
            say_no_key();
            return false;
        }
        mgr_.confirm_seed();
        say("Backup: recovery seed confirmed. Next: run /backup test to prove you can restore, then scheduled backups "
            "will arm.");
        nag();
        return true;
    }

    // A backup by hand needs a confirmed seed but no passed restore test; the missing test brings
    // just a reminder. The lost key is checked before creating, since that case ends in a refusal.
    bool now() {
        if (!mgr_.seed_confirmed()) {
            say("Backup: you must confirm your recovery seed first (/backup setup, then /backup confirm).");
            return false;
        }
        if (mgr_.key_lost()) return refuse_lost_key();
        if (!mgr_.restore_tested())
            say("Backup: to arm scheduled backups, run /backup test first. The backup below is taken now regardless.");
        say("Backup: creating encrypted backup\u2026");
        // The backup counts as saved even when uploaded is false, so the line below reports the
        // two facts separately.
        const zandrel_backup::BackupSummary s = mgr_.create_and_push();
        say("Backup: saved " + s.sum.substr(0, 12) + " (" + std::to_string(s.bytes) + " bytes) \u2014 uploaded=" +
            yes_no(s.uploaded));
        zandrel_backup::tell_left_out(s, [this](const std::string& line) { say(line); });
        return true;
    }

    // Files a restored copy does not hold, so no restore looks complete when it is not.
    void say_missing(const zandrel_backup::RestoreTestReport& r) {
        if (r.missing.empty()) return;
        say("Backup: the backup does not hold " + std::to_string(r.missing.size()) + " file(s) or folder(s); they are NOT in "
            "the restored copy:");
        for (const std::string& m : r.missing) say("  " + m);
    }

    // An earlier restored copy is never replaced; the user hears where the new one went.
    void say_kept(const zandrel_backup::RestoreTestReport& r) {
        if (r.kept_earlier.empty()) return;
        say("Backup: an earlier restored copy of this backup in " + r.kept_earlier +
            " was left as it is; this copy is in " + r.staging + ".");
    }

    // The backup makes the new key and refuses; the screen says why and what to do.
    bool refuse_lost_key() {
        // create_and_push() is called for the exception it raises when it replaces the key. Any
        // other exception passes on to _backup_command, which reports it as an error.
        try {
            mgr_.create_and_push();
        } catch (const zandrel_backup::BackupKeyReplaced& e) {
            say(std::string("Backup: ") + e.what());
        }
        return true;
    }

    // Local backups are listed before the portal is asked, so they are on the screen even when the
    // remote listing fails or is stopped.
    bool list() {
        const Json local = mgr_.local_backups();
        say("Backup: " + std::to_string(local.size()) + " local backup(s):");
        for (const Json& e : local) {
            // A numeric date is taken as seconds since 1970 and formatted; any other form is shown
            // as it stands, or as "?" when missing.
            const Json date = field(e, "date");
            say("  " + (date.is_number() ? utc_minutes(date.get<double>()) : sent_or_unknown(e, "date")) + "  " +
                sum12(field(e, "sum")) + "  " + sent_or_unknown(e, "bytes") + " bytes  local=" + yes_no(json_text::member_set(e, "local")));
        }
        if (app_.morvane_manager) list_remote(*app_.morvane_manager);
        return true;
    }
    void list_remote(zandrel_morvane::DeviceManager& portal) {
        const std::stop_token stop = mgr_.stop_token();
        const Json answer = portal.backup_list(stop);
        // Tested before the answer is read, so that a request cut off by shutdown is not reported
        // as a failed listing. _backup_command catches this exception and writes its text.
        if (stop.stop_requested()) throw zandrel_backup::BackupStopped("the listing of remote backups was stopped");
        if (!json_text::member_set(answer, "success")) {
            say("Backup: could not list remote backups (" + as_text(field(answer, "error")) + ")");
            return;
        }
        Json remote = field(answer, "backups");
        // A successful answer without a usable list counts as zero backups, so the count and the
        // loop below need no special case.
        if (!remote.is_array()) remote = Json::array();
        say("Backup: " + std::to_string(remote.size()) + " remote backup(s) on the portal:");
        for (const Json& e : remote) {
            // A missing checksum leaves its column empty instead of showing the text form of null.
            const std::string sum = e.is_object() && e.contains("sum") ? sum12(e["sum"]) : "";
            say("  " + sent_or_unknown(e, "date") + "  " + sum + "  " + sent_or_unknown(e, "bytes") + " bytes");
        }
    }

    // Needs the key and then the confirmed seed; either refusal returns false, so the status line
    // is left alone. A pass is what arms the scheduled backups.
    bool test() {
        if (!mgr_.has_key()) {
            say_no_key();
            return false;
        }
        if (!mgr_.seed_confirmed()) {
            say("Backup: seed not yet confirmed \u2014 run /backup confirm first.");
            return false;
        }
        say("Backup: running restore test (creating the first backup if needed)\u2026");
        try {
            // A failed restore throws, so the pass is recorded after test_restore() has returned
            // and not before.
            const zandrel_backup::RestoreTestReport r = mgr_.test_restore();
            mgr_.mark_restore_tested();
            say("Backup: RESTORE TEST PASSED \u2014 " + std::to_string(r.files.size()) + " files recovered to " + r.staging);
            say_kept(r);
            say_missing(r);
            say("Backup: recovery is verified. Scheduled backups are now armed.");
        } catch (const zandrel_backup::BackupStopped&) {
            // This handler must stay ahead of the general one: a stop is not a failed restore and
            // must not be recorded as such.
            throw;
        } catch (const std::exception& e) {
            // Recorded, so the status stops saying an earlier test passed.
            mgr_.mark_restore_failed(e.what());
            say(std::string("Backup: restore test FAILED: ") + e.what());
        }
        return true;
    }

    // Restores the newest remote backup into a staging folder. A failure is reported but, unlike
    // in test(), does not change the recorded test result.
    bool restore() {
        // Only the key that sealed a backup opens it: a key made now could open none of them.
        if (!mgr_.has_key()) {
            say("Backup: restore needs this device's backup key, and there is none here; nothing was downloaded. "
                "A backup can only be opened with the key that made it.");
            return false;
        }
        say("Backup: restore downloads the latest remote backup to a NEW folder (your live data is never overwritten).");
        try {
            const zandrel_backup::RestoreTestReport r = mgr_.restore_latest([this](const zandrel_backup::DownloadedBackup& d) {
                say("Backup: downloaded " + d.sum.substr(0, 12) + " (" + std::to_string(d.bytes) +
                    " bytes), verified sha256.");
            });
            say("Backup: restored to " + r.staging + " \u2014 " + std::to_string(r.files.size()) +
                " files (see /backup list for others).");
            say_kept(r);
            say_missing(r);
        } catch (const zandrel_backup::BackupStopped&) {
            // Passed on for the same reason as in test(): a shutdown should not read as "restore
            // failed".
            throw;
        } catch (const std::exception& e) {
            say(std::string("Backup: restore failed: ") + e.what());
        }
        return true;
    }

    App& app_;
    BackupManager& mgr_;
};

// The first word after the command word, in lower case like the command word itself.
std::string subcommand_of(const std::vector<std::string>& parts) {
    // "/backup Restore latest" gives "restore": later words are ignored, and a bare "/backup"
    // gives the empty string that run() takes as status.
    if (parts.size() < 2) return "";
    const std::vector<std::string> words = text::split_ws(parts[1]);
    return words.empty() ? "" : text::lower(words[0]);
}

}  // namespace

// Runs the subcommand and turns whatever it throws into an answer, so no exception from a backup
// step reaches the caller. The command word itself is not needed, since parts already holds the
// subcommand.
bool _backup_command(App& app, const std::string& /*command*/, const std::vector<std::string>& parts) {
    if (!app.backup_mgr) {
        app.log("Backup module is not available on this build.");
        return true;
    }
    // Starts as true and is replaced only when run() returns. After an exception the status line
    // is therefore still refreshed, because the step may have changed the state before it failed.
    bool refresh = true;
    try {
        refresh = BackupCommand(app, *app.backup_mgr).run(subcommand_of(parts));
    } catch (const zandrel_backup::BackupStopped& e) {
        // The program is stopping: not a failure, and the status line is going away.
        app.log(std::string("Backup: ") + e.what() + ".");
        return true;
    } catch (const std::exception& e) {
        // The logger may be absent, while the line through app.log below reaches the user either
        // way.
        if (app.logger) app.logger->log(logging::ERROR, text::format("Backup command error: %s", e.what()), e.what());
        app.log(std::string("Backup: error (") + e.what() + ")");
    } catch (...) {
        if (app.logger) app.logger->error("Backup command error: unknown error");
        app.log("Backup: error (unknown error)");
    }
    // There is a status line to refresh only in the window, and only while the background jobs
    // exist.
    if (refresh && app.gui_mode && app.jobs) app.jobs->_refresh_backup_status();
    return true;
}

}  // namespace zandrel_commands
