// The test support's watch over children's sanitizer reports, against a stand-in child that
// leaks or races on purpose (sanitizer builds only).
#include "support/sanitizer_reports.h"

#include "platform/process.h"
#include "platform/sanitizer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>

namespace {

#if defined(__SANITIZE_THREAD__)
// The fault has to be one the build's sanitizer can see: ThreadSanitizer has no leak check, so
// that build asks for a race and the other for a leak.
constexpr const char* kFault = "race";
constexpr const char* kHeadline = "WARNING: ThreadSanitizer: data race";
#else
constexpr const char* kFault = "leak";
constexpr const char* kHeadline = "ERROR: LeakSanitizer: detected memory leaks";
#endif

struct Ended {
    int pid = 0;
    int code = -1;
};

// Runs the stand-in with an explicit environment, as the suites start their children.
Ended run_fault(const char* mode) {
#ifdef SANITIZER_FAULT
    process::SpawnOptions opt;
    // PATH is the one variable passed here; the report folder's is not, and the child's report
    // must still land there.
    opt.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    opt.stderr_mode = "null";
    auto child = process::spawn({SANITIZER_FAULT, mode}, opt);
    Ended e{child.pid(), -1};
    auto code = child.wait(std::chrono::seconds(60));
    // A child still running after 60 seconds is killed, and its code is given as -1.
    if (!code) child.kill();
    e.code = code.value_or(-1);
    return e;
#else
    (void)mode;
    return {};
#endif
}

class SanitizerReports : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sanitizer::active()) GTEST_SKIP() << "sanitizer builds only";
        ASSERT_TRUE(std::getenv(sanitizer::LOG_DIR_ENV)) << "the report folder is named for children";
        testsupport::take_sanitizer_reports();  // none of an earlier test's
    }
    // The stand-in's reports were wanted: they leave nothing behind for a look.
    void TearDown() override {
        // TearDown also runs after a SetUp that skipped, where the variable may be unset, hence
        // the check before the folder is opened.
        if (const char* dir = std::getenv(sanitizer::LOG_DIR_ENV)) {
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove(e.path(), ec);
        }
    }
};

TEST_F(SanitizerReports, ChildReportIsFoundAndNamed) {
    Ended e = run_fault(kFault);
    EXPECT_NE(e.code, 0) << "the sanitizer's exit status";
    auto reports = testsupport::take_sanitizer_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].program, "sanitizer_fault");
    EXPECT_EQ(reports[0].pid, e.pid);
    EXPECT_EQ(reports[0].file.parent_path(), std::getenv(sanitizer::LOG_DIR_ENV));
    EXPECT_NE(reports[0].text.find(kHeadline), std::string::npos) << reports[0].text;
    // The first call used the report up. Without that, one child's report would also fail the
    // tests after it.
    EXPECT_TRUE(testsupport::take_sanitizer_reports().empty()) << "each report is returned once";
}

TEST_F(SanitizerReports, LeakBeforeAFastExitIsReported) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer has no leak check";
#endif
    // A child that ends by a fast exit must still have its leaks checked and written out first.
    Ended e = run_fault("leak-fast-exit");
    EXPECT_NE(e.code, 0);
    auto reports = testsupport::take_sanitizer_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].pid, e.pid);
    EXPECT_NE(reports[0].text.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << reports[0].text;
}

TEST_F(SanitizerReports, ChildReportFailsTheTestThatStartedIt) {
    run_fault(kFault);
    // The expected text stops before the number because the pid differs on each run.
    EXPECT_NONFATAL_FAILURE(testsupport::fail_on_sanitizer_reports(), "sanitizer report of child sanitizer_fault (pid ");
}

TEST_F(SanitizerReports, CleanChildLeavesNoReport) {
    Ended e = run_fault("none");
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(testsupport::take_sanitizer_reports().empty());
}

}  // namespace
