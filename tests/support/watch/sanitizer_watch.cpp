// Linked into every test program of a sanitizer build: opens the report folder before the
// first test and fails each test after which a child's report appeared.
#include "support/sanitizer_reports.h"

#include <gtest/gtest.h>

namespace {

class SanitizerWatch : public ::testing::EmptyTestEventListener {
    void OnTestProgramStart(const ::testing::UnitTest&) override { testsupport::open_sanitizer_report_dir(); }
    // End events reach listeners last-added first: this failure comes before the result line.
    void OnTestEnd(const ::testing::TestInfo&) override { testsupport::fail_on_sanitizer_reports(); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { testsupport::close_sanitizer_report_dir(); }
};

[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new SanitizerWatch);
    return true;
}();

}  // namespace
