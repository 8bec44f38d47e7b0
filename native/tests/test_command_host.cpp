/*
 * Runs the command host as a child process, feeding it one JSON request per input line and parsing
 * each output line as a JSON reply. The first test shows one reply per line, in order, even for a
 * last line with no newline. Each reply repeats the request's id as it was sent (null when the
 * line is not JSON) and carries "ok" or "err". The second test shows that with no resource folder,
 * no executable folder and an empty PATH, ffmpeg_info reports nothing available.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/text.hpp"
#include "support/support.hpp"

using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

// Any output line that is not JSON makes Json::parse throw, which fails the test.
std::vector<Json> host(const std::vector<std::string>& args, const std::string& input) {
    auto r = run_program(ZELVO_COMMAND_HOST, args, input);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<Json> lines;
    for (auto line : zelvo::text::split_lines(r.out)) lines.push_back(Json::parse(line));
    return lines;
}

}  // namespace

TEST(CommandHost, AnswersEachLineInOrder) {
    // The build folder serves as the resource folder, where ffmpeg_info finds an ffmpeg that
    // prints its version.
    auto out = host({"--resource-dir", build_dir(), "--exe-dir", ""},
                    "{\"id\": 1, \"cmd\": \"ffmpeg_info\"}\n"
                    "{\"id\": \"two\", \"cmd\": \"no_such_command\", \"args\": {}}\n"
                    "this is not json\n"
                    "{\"id\": [3], \"cmd\": \"probe_media\", \"args\": {\"inputPath\": 1}}\n"
                    "{\"id\": 4, \"cmd\": \"cancel_conversion\"}");  // no final newline
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0]["id"], 1);
    EXPECT_TRUE(out[0]["ok"]["available"].get<bool>());
    EXPECT_NE(out[0]["ok"]["version"].get<std::string>().find("ffmpeg version"), std::string::npos);
    EXPECT_EQ(out[1]["id"], "two");
    EXPECT_TRUE(out[1].contains("err"));
    EXPECT_TRUE(out[2]["id"].is_null());
    EXPECT_TRUE(out[2].contains("err"));
    EXPECT_EQ(out[3]["id"], Json::array({3}));
    EXPECT_EQ(out[3]["err"],
              "invalid args `inputPath` for command `probe_media`: invalid type: integer `1`, "
              "expected a string");
    EXPECT_EQ(out[4]["id"], 4);
    EXPECT_TRUE(out[4]["ok"].is_null());
}

TEST(CommandHost, NoResourceFolderAndNoExecutableFolderMeansNoTools) {
    TempDir empty;
    // With --exe-dir "" only PATH is left, which ffmpeg_info falls back to;
    // an empty PATH folder finds nothing.
    auto r = run_program("/usr/bin/env", {"PATH=" + empty.path(), ZELVO_COMMAND_HOST, "--exe-dir", ""},
                         "{\"id\":1,\"cmd\":\"ffmpeg_info\"}\n");
    ASSERT_EQ(r.exit_code, 0);
    auto reply = Json::parse(r.out);
    EXPECT_EQ(reply["ok"],
              Json::parse(R"({"available":false,"version":null,"hwaccels":[],"encoders":[]})"));
}
