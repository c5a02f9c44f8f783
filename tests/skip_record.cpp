// Appends each skipped test's name and reason to the run's skip log, which
// ctest prints after the run (tests/skipped.sh): ctest shows the output of
// failed tests only, so a skip would otherwise say nothing of why.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

class skip_recorder : public testing::EmptyTestEventListener {
    std::string why_;

    void OnTestStart(const testing::TestInfo &) override { why_.clear(); }
    void OnTestPartResult(const testing::TestPartResult &r) override {
        if (r.skipped())
            why_ = r.message();
    }
    void OnTestEnd(const testing::TestInfo &info) override {
        if (!info.result()->Skipped())
            return;
        std::string line = std::string(info.test_suite_name()) + "." + info.name() + ": " +
                           (why_.empty() ? "(no reason given)" : why_);
        for (char &c : line)
            if (c == '\n')
                c = ' ';
        std::ofstream(DISPVOP_SKIP_LOG, std::ios::app) << line + "\n";
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new skip_recorder);
    return true;
}();

} // namespace
