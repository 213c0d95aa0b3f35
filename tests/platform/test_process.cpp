/*
 * Checks starting, feeding, waiting for and stopping child processes, using real commands. run()
 * covers a whole life and returns a result, while spawn() returns a Child whose pipes and signals
 * the test handles itself. Death by a signal shows as 128 plus the signal's number; a failed start
 * shows as -1 with an error text from run() and as ProcessError from spawn(). The later tests put
 * the same demands on both ways of starting, plain and fork-and-exec, the latter being chosen by
 * parent_death_signal. Where a child must have got to some point first, the test waits for its
 * output or for a file it makes.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "platform/fs_util.h"
#include "platform/sanitizer.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Process, RunCapturesOutputAndExitCodes) {
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::string out, err;
    };
    // In the fourth case the shell sends itself SIGTERM, number 15, so the expected code is 143.
    const Case cases[] = {
        {{"echo", "hello", "world"}, 0, "hello world\n", ""},
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
        {{"false"}, 1, "", ""},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
        // An argument with shell syntax is passed through untouched.
        {{"printf", "%s", "$(id); `x` | y"}, 0, "$(id); `x` | y", ""},
    };
    for (const auto& c : cases) {
        auto r = process::run(c.argv, 10s);
        EXPECT_EQ(r.exit_code, c.code) << c.argv[0];
        EXPECT_EQ(r.out, c.out) << c.argv[0];
        EXPECT_EQ(r.err, c.err) << c.argv[0];
        EXPECT_FALSE(r.timed_out);
        // A non-zero code is a result and not an error, so the error text stays empty even after
        // exit 3 or death by a signal.
        EXPECT_TRUE(r.error.empty());
    }
}

TEST(Process, RunFeedsLargeInputWhileReadingBothStreams) {
    // More than a pipe buffer each way, so a sequential writer/reader would deadlock.
    std::string input;
    for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + i % 26);
    // tee copies its input to both outputs, so three pipes carry 200000 bytes each at the same
    // time, against a usual Linux pipe buffer of 64 KiB.
    auto r = process::run({"sh", "-c", "tee /dev/stderr"}, 30s, input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, input);
    EXPECT_EQ(r.err, input);
}

TEST(Process, RunSurvivesAChildThatIgnoresItsInput) {
    // One MiB does not fit into the pipe, and `true` exits without reading. The write therefore
    // meets a closed pipe, which must neither end the test process by SIGPIPE nor turn the child's
    // 0 into a failure.
    std::string input(1 << 20, 'x');
    auto r = process::run({"true"}, 10s, input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
}

TEST(Process, RunKillsOnTimeOut) {
    // exec puts sleep in the shell's place, so the kill hits the sleeper itself and no leftover
    // process holds the output pipe open. What was written before the time-out is kept.
    auto r = process::run({"sh", "-c", "echo started; exec sleep 30"}, 300ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    EXPECT_EQ(r.out, "started\n");
}

// A stop requested while the child runs ends the run (the child killed), whether its output
// is read through pipes or goes elsewhere; no time-out is needed for it.
TEST(Process, RunEndsOnAStop) {
    for (const char* output : {"pipe", "null"}) {
        SCOPED_TRACE(output);
        testsupport::TempDir dir;
        const auto started = dir / "started";
        process::SpawnOptions o;
        // With "pipe" the run has output to read while it waits; with "null" there is none, so the
        // stop has to be noticed by other means.
        o.stdout_mode = o.stderr_mode = output;
        std::stop_source stop;
        std::thread stopper([&] {
            // Waits up to 1200 times 50 ms, one minute, for the child's file and then asks for the
            // stop in any case, so the test cannot hang. The exists() check further down tells
            // whether the child really started.
            for (int i = 0; i < 1200 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(50ms);
            stop.request_stop();
        });
        auto r = process::run({"sh", "-c", "touch '" + started.string() + "'; exec sleep 600"}, std::nullopt, {}, o,
                              stop.get_token());
        stopper.join();
        EXPECT_TRUE(std::filesystem::exists(started));
        EXPECT_TRUE(r.stopped);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    }
}

TEST(Process, MissingProgram) {
    auto r = process::run({"zandrel-no-such-program-xyz"});
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_NE(r.error.find("zandrel-no-such-program-xyz"), std::string::npos);
    // spawn() throws where run() returns -1: for a name that is not on PATH, an absolute path that
    // does not exist and an empty argument list.
    EXPECT_THROW(process::spawn({"zandrel-no-such-program-xyz"}), process::ProcessError);
    EXPECT_THROW(process::spawn({"/nonexistent/bin/tool"}), process::ProcessError);
    EXPECT_THROW(process::spawn({}), process::ProcessError);
    EXPECT_EQ(process::run({}).exit_code, -1);
}

TEST(Process, WhichSearchesPathForExecutables) {
    testsupport::TempDir dir;
    auto bin = dir / "bin";
    fs::create_directories(bin);
    testsupport::write_text(bin / "tool", "#!/bin/sh\necho tool-ran \"$@\"\n");
    ::chmod((bin / "tool").c_str(), 0755);
    testsupport::write_text(bin / "notexec", "#!/bin/sh\n");
    ::chmod((bin / "notexec").c_str(), 0644);
    // A folder normally has its execute bits set, so a test of permissions alone would take it for
    // a program.
    fs::create_directories(bin / "adir");

    // The first entry does not exist and must be passed over without ending the search.
    testsupport::ScopedEnv path("PATH", "/nonexistent:" + bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(process::which("tool"), bin / "tool");
    EXPECT_EQ(process::which("notexec"), std::nullopt);
    EXPECT_EQ(process::which("adir"), std::nullopt);
    EXPECT_EQ(process::which("zandrel-no-such-program-xyz"), std::nullopt);
    // A name with a slash is checked directly instead of being looked up in PATH, and it must be
    // executable all the same.
    EXPECT_EQ(process::which((bin / "tool").string()), bin / "tool");
    EXPECT_EQ(process::which((bin / "notexec").string()), std::nullopt);
    EXPECT_TRUE(process::which("sh").has_value());

    auto r = process::run({"tool", "a b"}, 10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "tool-ran a b\n");
}

TEST(Process, WorkingFolderAndEnvironment) {
    testsupport::TempDir dir;
    process::SpawnOptions o;
    o.cwd = dir.path();
    auto r = process::run({"pwd"}, 10s, {}, o);
    // The temporary folder may be reached through a symbolic link, so the expected path is
    // resolved first.
    EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");

    testsupport::ScopedEnv inherited("ZANDREL_TEST_INHERITED", "from-parent");
    process::SpawnOptions over;
    over.env_overrides = {{"ZANDREL_TEST_EXTRA", "x y"}, {"ZANDREL_TEST_INHERITED", "replaced"}};
    // The first two values show that overrides replace and add variables; ${HOME:+home} prints
    // "home" if HOME is set and not empty, which shows that the rest is still inherited.
    r = process::run({"sh", "-c", "echo \"$ZANDREL_TEST_INHERITED|$ZANDREL_TEST_EXTRA|${HOME:+home}\""}, 10s, {}, over);
    EXPECT_EQ(r.out, "replaced|x y|" + std::string(std::getenv("HOME") ? "home" : "") + "\n");

    process::SpawnOptions exact;
    // env replaces the inherited environment altogether, and the overrides are then laid over it.
    // The program is given by its full path, as no PATH is passed on.
    exact.env = std::map<std::string, std::string>{{"ONLY", "1"}};
    exact.env_overrides = {{"ALSO", "2"}};
    r = process::run({"/usr/bin/env"}, 10s, {}, exact);
    std::string carried;  // a sanitizer build carries its report folder into every child
    if (const char* dir = std::getenv(sanitizer::LOG_DIR_ENV); dir && sanitizer::active())
        carried = std::string(sanitizer::LOG_DIR_ENV) + "=" + dir + "\n";
    EXPECT_EQ(r.out, "ALSO=2\nONLY=1\n" + carried);

    process::SpawnOptions bad_cwd;
    // A working folder that cannot be entered counts as a failed start; the program must not run
    // in some other folder instead.
    bad_cwd.cwd = dir / "missing";
    r = process::run({"pwd"}, 10s, {}, bad_cwd);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(r.error.empty());
}

TEST(Process, OutputToFilesAndNull) {
    testsupport::TempDir dir;
    auto log = dir / "out.log";
    testsupport::write_text(log, "earlier\n");
    process::SpawnOptions o;
    // A mode that is neither "pipe" nor "null" is taken as a file path. By default the file is
    // appended to, and r.out stays empty because nothing comes back through a pipe.
    o.stdout_mode = log.string();
    o.stderr_mode = "null";
    auto r = process::run({"sh", "-c", "echo appended; echo hidden >&2"}, 10s, {}, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs_util::read_file(log), "earlier\nappended\n");

    o.append_output = false;
    r = process::run({"echo", "replaced"}, 10s, {}, o);
    EXPECT_EQ(fs_util::read_file(log), "replaced\n");

    // Default stdin is /dev/null: cat ends at once instead of waiting on our terminal.
    r = process::run({"cat"}, 10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
}

TEST(Process, SpawnedChildWithPipesAndWait) {
    process::SpawnOptions o;
    o.stdin_mode = "pipe";
    o.stdout_mode = "pipe";
    auto child = process::spawn({"cat"}, o);
    ASSERT_GT(child.pid(), 0);
    ASSERT_GE(child.stdin_fd(), 0);
    ASSERT_GE(child.stdout_fd(), 0);
    EXPECT_TRUE(child.running());
    // Our ends must not leak into other children.
    EXPECT_TRUE(::fcntl(child.stdin_fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(child.stdout_fd(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::write(child.stdin_fd(), "ping", 4), 4);
    // cat ends when its input does, so without this close the read loop below would wait for ever.
    child.close_stdin();
    EXPECT_EQ(child.stdin_fd(), -1);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(child.wait(5s), 0);
    EXPECT_FALSE(child.running());
    // The kernel hands out an exit status once, so a second wait() has to answer from the stored
    // value.
    EXPECT_EQ(child.wait(), 0);  // the status is kept
}

TEST(Process, WaitTimesOutThenTerminateAndKill) {
    auto child = process::spawn({"sleep", "30"});
    // A wait that runs out returns no value and leaves the child alone; ending it is up to the
    // caller.
    EXPECT_EQ(child.wait(50ms), std::nullopt);
    EXPECT_TRUE(child.running());
    child.terminate();
    EXPECT_EQ(child.wait(10s), 128 + SIGTERM);

    process::SpawnOptions o;
    o.stdout_mode = "pipe";
    // The shell ignores SIGTERM, so it takes SIGKILL, which cannot be ignored, to end it. "ready"
    // and its newline are the six bytes read below; a SIGTERM sent before they arrive could come
    // ahead of the trap.
    auto stubborn = process::spawn({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"}, o);
    char buf[6];
    ASSERT_EQ(::read(stubborn.stdout_fd(), buf, sizeof buf), 6);  // the trap is in place
    // The process now belongs to `moved`; the source reports pid -1 and no longer stands for it.
    process::Child moved = std::move(stubborn);
    EXPECT_EQ(stubborn.pid(), -1);
    moved.terminate();
    EXPECT_EQ(moved.wait(200ms), std::nullopt);
    moved.kill();
    EXPECT_EQ(moved.wait(10s), 128 + SIGKILL);
}

TEST(Process, ChildStartsWithDefaultSignalsAndNewSession) {
    // Even if we ignore SIGPIPE and SIGTERM, the child gets the default dispositions.
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    // Ignored signals stay ignored across exec. Unless the start resets them, the shell would
    // survive its own SIGTERM, sleep for five seconds and exit with 0.
    auto old_term = std::signal(SIGTERM, SIG_IGN);
    auto r = process::run({"sh", "-c", "kill -TERM $$; sleep 5"}, 10s);
    std::signal(SIGPIPE, old_pipe);
    std::signal(SIGTERM, old_term);
    EXPECT_EQ(r.exit_code, 128 + SIGTERM);

    process::SpawnOptions o;
    o.new_session = true;
    o.stdout_mode = "pipe";
    // The leader of a new session has a session id equal to its pid, so the child's pid must
    // appear in the output. Where ps fails, the shell prints its stat entry from /proc, which
    // holds the same number.
    auto child = process::spawn({"sh", "-c", "ps -o sid= -p $$ 2>/dev/null || cat /proc/$$/stat"}, o);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child.wait(10s), 0);
    EXPECT_NE(got.find(std::to_string(child.pid())), std::string::npos) << got;
    EXPECT_NE(::getsid(0), child.pid());
}

// The fork-and-exec start (taken for a parent-death signal) honours every option as the
// plain start does.
TEST(Process, StartWithParentDeathSignalKeepsEveryOption) {
    testsupport::TempDir dir;
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec: closed by close_other_fds
    process::SpawnOptions o;
    o.parent_death_signal = SIGTERM;
    o.cwd = dir.path();
    o.env = std::map<std::string, std::string>{{"ONLY", "1"}, {"PATH", "/usr/bin:/bin"}};
    o.stdin_mode = "pipe";
    o.stdout_mode = "pipe";
    o.stderr_mode = (dir / "err.log").string();
    o.new_session = true;
    o.close_other_fds = true;
    // The argument after the script becomes $0, here the number of the leaked descriptor, which
    // the shell looks up among its own in /proc. Field 6 of its stat entry is the session id. The
    // last command sends SIGPIPE, which ends the shell if the signal is back at its default.
    auto child = process::spawn(
        {"sh", "-c",
         "read line; echo \"$line|$(pwd)|$ONLY\"; echo oops >&2; [ -e /proc/$$/fd/$0 ] && echo leaked; "
         "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own-session; kill -PIPE $$",
         std::to_string(leaked)},
        o);
    std::signal(SIGPIPE, old_pipe);
    ::close(leaked);
    // The shell is held in `read line` until this arrives, and what it read comes back as the
    // first part of its output.
    ASSERT_EQ(::write(child.stdin_fd(), "hi\n", 3), 3);
    child.close_stdin();
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child.wait(10s), 128 + SIGPIPE);  // SIGPIPE back at its default
    EXPECT_EQ(got, "hi|" + fs::canonical(dir.path()).string() + "|1\nown-session\n");
    EXPECT_EQ(fs_util::read_file(dir / "err.log"), "oops\n");

    // The copy keeps parent_death_signal, so a bad folder is also tried with the fork-and-exec
    // start and must be reported as ProcessError there too.
    process::SpawnOptions bad = o;
    bad.cwd = dir / "missing";
    EXPECT_THROW(process::spawn({"true"}, bad), process::ProcessError);
    EXPECT_THROW(process::spawn({(dir / "err.log").string()}, bad), process::ProcessError);
}

TEST(Process, ParentDeathSignalReachesTheChildWhenItsStarterEnds) {
    // The signal follows the thread that started the child: one that ends stands in for a
    // parent killed outright.
    process::Child child;
    // The Child lives outside the thread so that it can be waited for after the join. Nothing here
    // calls terminate(), and sleep would need 30 seconds to exit with 0, so 143 within 10 seconds
    // comes from the death signal.
    std::thread([&] {
        process::SpawnOptions o;
        o.parent_death_signal = SIGTERM;
        child = process::spawn({"sleep", "30"}, o);
    }).join();
    EXPECT_EQ(child.wait(10s), 128 + SIGTERM);
}

// The first line of a child's output (its own report of a process it started).
int read_pid_line(int fd) {
    // Reads one byte at a time so that nothing after the newline is taken from the pipe. If the
    // child printed no number, std::stoi throws and the test fails.
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return std::stoi(line);
}

// A child with a group of its own takes what it started along: signals reach the whole group,
// and it counts as running until nothing of the group is left, though its leader exited
// (whose id stays reserved until then). Both ways of starting, plain and fork-and-exec.
TEST(Process, ChildWithAGroupOfItsOwnEndsWithEverythingInIt) {
    // 0 asks for no parent-death signal and so takes the plain start; SIGTERM takes the
    // fork-and-exec one.
    for (int death_signal : {0, SIGTERM}) {
        SCOPED_TRACE(death_signal);
        process::SpawnOptions o;
        o.new_process_group = true;
        o.parent_death_signal = death_signal;
        o.stdout_mode = "pipe";

        // The shell starts sleep in the background, prints its pid through $! and waits for it, so
        // leader and sleeper are both alive when the signal comes.
        auto waiting = process::spawn({"sh", "-c", "sleep 30 & echo $!; wait"}, o);
        const int sleeper = read_pid_line(waiting.stdout_fd());
        // A group bears the pid of its leader, so the sleeper's group id must equal the shell's
        // pid.
        EXPECT_EQ(::getpgid(sleeper), waiting.pid());
        EXPECT_NE(::getpgid(0), waiting.pid());
        waiting.terminate();
        EXPECT_EQ(waiting.wait(10s), 128 + SIGTERM);
        // The sleeper is the shell's child and not ours, so wait() cannot collect it and the test
        // has to watch its pid instead.
        EXPECT_TRUE(testsupport::wait_until_exited(sleeper));

        // Without the final `wait` the shell exits at once and leaves sleep as the last live
        // member of the group.
        auto leaving = process::spawn({"sh", "-c", "sleep 30 & echo $!"}, o);
        const int left_behind = read_pid_line(leaving.stdout_fd());
        EXPECT_EQ(leaving.wait(300ms), std::nullopt);  // the shell is done, its sleep is not
        EXPECT_TRUE(leaving.running());
        EXPECT_EQ(::kill(leaving.pid(), 0), 0);  // unreaped: the group's id is still ours
        EXPECT_TRUE(process::group_has_live_members(leaving.pid()));
        leaving.kill();
        // The shell had exited with 0 before the kill, so that is the code reported, not the 137
        // that SIGKILL would give.
        EXPECT_EQ(leaving.wait(10s), 0);  // the leader's own exit
        EXPECT_TRUE(testsupport::wait_until_exited(left_behind));
        EXPECT_FALSE(process::group_has_live_members(leaving.pid()));

        // Without a group of its own, only the child itself is signalled.
        process::SpawnOptions plain = o;
        plain.new_process_group = false;
        auto alone = process::spawn({"sh", "-c", "sleep 30 & echo $!; wait"}, plain);
        const int kept = read_pid_line(alone.stdout_fd());
        alone.terminate();
        EXPECT_EQ(alone.wait(10s), 128 + SIGTERM);
        // The sleeper must still be alive after 200 ms. The test then kills it by its pid, or it
        // would linger for the rest of its 30 seconds.
        EXPECT_FALSE(testsupport::wait_until_exited(kept, 200ms));
        ::kill(kept, SIGKILL);
    }
}

}  // namespace
