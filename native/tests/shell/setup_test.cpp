// The setup hook: which tools run at start-up, in which order, and what is
// left in the tools cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/setup.hpp"
#include "support/support.hpp"

namespace zelvo {
namespace {

using test::TempDir;

// expected_log lists, in order, one line per run of a fake tool: its name and arguments.
struct SetupCase {
    const char* name;
    const char* ffmpeg_body;   // nullptr: no ffmpeg in the resource folder
    const char* ffprobe_body;  // nullptr: no ffprobe
    const char* expected_log;
};

class SetupHook : public ::testing::TestWithParam<SetupCase> {};

// Each fake tool appends its name and arguments to the log before running its body. So the log
// proves that each tool ran exactly once with -version, ffmpeg before ffprobe, whatever it printed
// or returned. The cache must name ffmpeg whenever ffmpeg exists, with ffprobe optional.
TEST_P(SetupHook, RunsVersionQueriesOnceInOrderAndIgnoresResults) {
    const SetupCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.file("runs.log");
    const std::string res = dir.mkdirs("res");
    auto script = [&](const char* tool, const char* body) {
        // The log path is single-quoted inside the script and $* expands to the tool's arguments,
        // so "-version" lands in the record.
        test::write_script(res + "/" + tool,
                           std::string("echo \"") + tool + " $*\" >> '" + log + "'\n" + body + "\n");
    };
    if (c.ffmpeg_body) script("ffmpeg", c.ffmpeg_body);
    if (c.ffprobe_body) script("ffprobe", c.ffprobe_body);

    auto shell = std::make_shared<test::RecordingShell>();
    shell->resource = res;
    App app = shell;
    setup_app(app);

    // No log file means no tool ran at all, which the NoneFound case expects as an empty string.
    std::string runs = platform::is_regular_file(log) ? test::read_file(log) : "";
    EXPECT_EQ(runs, c.expected_log);
    EXPECT_TRUE(shell->events().empty()) << "the hook sends nothing to the page";

    // lock() yields a guard over the cache, an optional that is empty when no ffmpeg was found.
    auto cache = shell->state()->tools.lock();
    if (!c.ffmpeg_body) {
        EXPECT_FALSE(cache->has_value());
    } else {
        ASSERT_TRUE(cache->has_value());
        EXPECT_EQ((*cache)->ffmpeg, res + "/ffmpeg");
        EXPECT_EQ((*cache)->ffprobe.has_value(), c.ffprobe_body != nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, SetupHook,
    ::testing::Values(
        SetupCase{"NoneFound", nullptr, nullptr, ""},
        SetupCase{"FfmpegOnly", "echo 'ffmpeg version 6.0'", nullptr, "ffmpeg -version\n"},
        SetupCase{"Both", "echo 'ffmpeg version 6.0'", "echo 'ffprobe version 6.0'",
                  "ffmpeg -version\nffprobe -version\n"},
        SetupCase{"FailingToolsAreIgnored", "exit 3", "exit 1",
                  "ffmpeg -version\nffprobe -version\n"},
        SetupCase{"SilentTools", "true", "true", "ffmpeg -version\nffprobe -version\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Being found on the search is enough for the cache: a file that cannot be executed is still
// recorded as ffmpeg, and setup_app must not fail on it.
TEST(SetupHook, ToolThatCannotStartIsIgnored) {
    TempDir dir;
    const std::string res = dir.mkdirs("res");
    // A regular file that is not executable: found by the search, fails to start.
    test::write_file(res + "/ffmpeg", "not a program");
    auto shell = std::make_shared<test::RecordingShell>();
    shell->resource = res;
    setup_app(shell);
    auto cache = shell->state()->tools.lock();
    ASSERT_TRUE(cache->has_value());
    EXPECT_EQ((*cache)->ffmpeg, res + "/ffmpeg");
}

}  // namespace
}  // namespace zelvo
