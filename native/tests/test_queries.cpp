/*
 * Tests the ffmpeg queries: pure parsers of tool output first, then the runners against small fake
 * tool scripts and against the bundled ffmpeg. Each runner spawns the tool with a fixed argument
 * list, reads only its standard output and gives a neutral value (nullopt or an empty list) when
 * the tool fails or prints bytes that are not valid text.
 */
#include <gtest/gtest.h>

#include "engine/queries.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

TEST(ToolQueries, OutputRules) {
    // The version is the first line with its CR removed; a blank or all-space first line gives "",
    // while output with no lines at all gives nullopt.
    EXPECT_EQ(version_from_output("ffmpeg version 6.0\r\nbuilt with gcc\n"), "ffmpeg version 6.0");
    EXPECT_EQ(version_from_output("\nsecond"), "");
    EXPECT_EQ(version_from_output("   \n"), "");
    EXPECT_EQ(version_from_output(""), std::nullopt);

    // Blank lines are skipped and spaces trimmed; the header is dropped only when its capitals
    // match exactly, as the next check shows.
    EXPECT_EQ(hwaccels_from_output("Hardware acceleration methods:\nvdpau\ncuda\n\nvaapi\n  qsv  \n"),
              (std::vector<std::string>{"vdpau", "cuda", "vaapi", "qsv"}));
    EXPECT_EQ(hwaccels_from_output("hardware acceleration methods:\nd3d11va"),
              (std::vector<std::string>{"hardware acceleration methods:", "d3d11va"}));

    // Only a line that starts with a flag column yields a name, the field after that column,
    // whether split by spaces or tabs; the legend therefore yields "=".
    EXPECT_EQ(parse_encoder_line("Encoders:"), std::nullopt);
    EXPECT_EQ(parse_encoder_line(" ------"), std::nullopt);
    EXPECT_EQ(parse_encoder_line(" V..... = Video"), "=");
    EXPECT_EQ(parse_encoder_line(" V....D libx264              libx264 H.264"), "libx264");
    EXPECT_EQ(parse_encoder_line("V....D\tlibx265\tH.265"), "libx265");
    EXPECT_EQ(parse_encoder_line("   "), std::nullopt);
}

class FakeToolTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string tool(const std::string& body) {
        // Static, so every script name stays distinct even across tests.
        static int n = 0;
        std::string p = dir.file("tool" + std::to_string(n++));
        write_script(p, body);
        return p;
    }
};

TEST_F(FakeToolTest, FailuresGiveTheNeutralValue) {
    EXPECT_EQ(ffmpeg_version(tool("echo 'ffmpeg version x'; exit 1")), std::nullopt);
    EXPECT_TRUE(list_encoders(tool("echo ' V....D libx264 x'; exit 1")).empty());
    // One invalid byte anywhere, even after the first line.
    EXPECT_EQ(ffmpeg_version(tool("printf 'ffmpeg version x\\nbad \\377\\n'")), std::nullopt);
    EXPECT_TRUE(list_hwaccels(tool("printf 'cuda\\n\\377'")).empty());
    EXPECT_EQ(ffmpeg_version(dir.file("missing")), std::nullopt);
    EXPECT_EQ(ffmpeg_version(tool("exit 0")), std::nullopt);  // empty output
    // Standard error is discarded and plays no part.
    EXPECT_EQ(ffmpeg_version(tool("echo noise >&2; echo 'v1'")), "v1");
}

TEST_F(FakeToolTest, QueriesPassTheirArgumentsAndCaptureStdout) {
    const std::string args_file = dir.file("args");
    // The script appends its arguments, each followed by "|", to a file and prints " 42 \r", so
    // both the arguments and the trimming can be checked.
    const std::string t = tool("printf '%s|' \"$@\" >> '" + args_file + "'; echo '  42 \r'");
    (void)ffmpeg_version(t);
    (void)list_hwaccels(t);
    (void)list_encoders(t);
    // The exact argument lists of the three queries, in call order.
    EXPECT_EQ(read_file(args_file), "-version|-hide_banner|-hwaccels|-hide_banner|-encoders|");

    platform::Command cmd;
    cmd.program = t;
    cmd.args = {"-v"};
    EXPECT_EQ(run_capture_stdout(cmd), "42");
    cmd.program = tool("exit 0");
    // Empty output here is "", not a failure, unlike ffmpeg_version.
    EXPECT_EQ(run_capture_stdout(cmd), "");
}

TEST(ToolQueries, RealFfmpeg) {
    auto v = ffmpeg_version(bundled_ffmpeg());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->rfind("ffmpeg version ", 0), 0u) << *v;
    auto enc = list_encoders(bundled_ffmpeg());
    EXPECT_NE(std::find(enc.begin(), enc.end(), "libx264"), enc.end());
    EXPECT_NE(std::find(enc.begin(), enc.end(), "aac"), enc.end());
    auto hw = list_hwaccels(bundled_ffmpeg());
    // The real tool prints the header, and it must not reach the list.
    EXPECT_EQ(std::find(hw.begin(), hw.end(), "Hardware acceleration methods:"), hw.end());
}
