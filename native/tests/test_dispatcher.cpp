/*
 * Checks invoke_handler, which routes a command name and JSON arguments to a handler that answers
 * through a callback. call records whether a name was handled, how many answers came and the last
 * reply. FakeFfmpeg puts a script named ffmpeg in a temporary folder used as the shell's resource
 * folder, and logs the first two arguments of each run. PathOverride swaps PATH for the test that
 * looks there. The tests cover exact name matching, argument errors that stop a command before any
 * work, and the ffmpeg_info reply built from ffmpeg's answers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "engine/dispatcher.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

// One invocation. handled is invoke_handler's result, and answers counts callback calls so that a
// missing or doubled reply shows. reply holds the last reply given.
struct Call {
    bool handled = false;
    int answers = 0;
    CommandReply reply;
};

Call call(const App& app, std::string_view cmd, const Json& args = Json::object()) {
    Call c;
    c.handled = invoke_handler(app, cmd, args, [&](CommandReply r) {
        ++c.answers;
        c.reply = std::move(r);
    });
    return c;
}

// A fake ffmpeg that logs each run's first argument and answers by script.
struct FakeFfmpeg {
    TempDir dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    explicit FakeFfmpeg(const std::string& body) {
        // Each run appends "$1 $2" to the runs file before the body answers, so a run with one
        // argument logs a trailing space, as in "-version ".
        write_script(dir.file("ffmpeg"), "echo \"$1 $2\" >> '" + dir.file("runs") + "'\n" + body);
        // With the resource folder set to the script's folder, tool lookup finds this ffmpeg.
        shell->resource = dir.path();
    }
    std::string runs() const { return read_file(dir.file("runs")); }
};

class PathOverride {
public:
    // Replaces PATH for the object's lifetime; the destructor writes the saved value back.
    explicit PathOverride(const std::string& path) : old_(std::getenv("PATH")) {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathOverride() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

}  // namespace

TEST(Dispatcher, NamesAreMatchedExactly) {
    auto shell = std::make_shared<RecordingShell>();
    // A changed letter case, a trailing space, a shorter name and the empty name are each refused,
    // with no answer.
    for (const char* name : {"FFMPEG_INFO", "ffmpeg_info ", "ffmpeg", "", "cancel"}) {
        Call c = call(shell, name);
        EXPECT_FALSE(c.handled) << name;
        EXPECT_EQ(c.answers, 0) << name;
    }
    // cancel_conversion succeeds with the JSON body "null" even when it is given a bare number.
    Call c = call(shell, "cancel_conversion", Json(42));  // arguments play no part
    EXPECT_TRUE(c.handled);
    EXPECT_TRUE(c.reply.ok);
    EXPECT_EQ(c.reply.body, "null");
}

TEST(Dispatcher, UnreadableArgumentStopsTheCallBeforeAnyWork) {
    FakeFfmpeg fake("echo v1");
    Call c = call(fake.shell, "trim_snapshot", Json::parse(R"({"inputPath": "/x.mp4"})"));
    ASSERT_TRUE(c.handled);
    EXPECT_EQ(c.answers, 1);
    EXPECT_FALSE(c.reply.ok);
    EXPECT_EQ(c.reply.body,
              "invalid args `timestampSeconds` for command `trim_snapshot`: command trim_snapshot "
              "missing required key timestampSeconds");
    // The call fails before any tool is resolved, so the state's cached tools stay empty.
    EXPECT_FALSE(fake.shell->state()->tools.lock()->has_value());  // no tool resolution

    // A null struct and a null string each get an error that names both the argument and the
    // command.
    c = call(fake.shell, "start_conversion", Json::parse(R"({"request": null})"));
    EXPECT_EQ(c.reply.body,
              "invalid args `request` for command `start_conversion`: invalid type: null, expected "
              "struct ConvertRequest");
    c = call(fake.shell, "probe_media", Json::parse(R"({"inputPath": null})"));
    EXPECT_EQ(c.reply.body,
              "invalid args `inputPath` for command `probe_media`: invalid type: null, expected a "
              "string");
    // No run of ffmpeg was logged for any of the three calls.
    EXPECT_EQ(fake.runs(), "");
}

TEST(FfmpegInfo, AnswersFromTheFoundFfmpeg) {
    struct Case {
        std::string script;
        std::string reply;
        std::string runs;
    };
    // Each case pairs a script with the expected JSON reply and the expected run log. In the first
    // case the encoder list keeps the legend line's "=" but not the dashed line.
    for (const Case& c : std::vector<Case>{
             {"case \"$2\" in -hwaccels) printf 'Hardware acceleration methods:\\ncuda\\n';;"
              " -encoders) printf ' V..... = Video\\n ------\\n V....D libx264 x\\n';;"
              " *) echo 'ffmpeg version 9';; esac",
              R"({"available":true,"version":"ffmpeg version 9","hwaccels":["cuda"],"encoders":["=","libx264"]})",
              "-version \n-hide_banner -hwaccels\n-hide_banner -encoders\n"},
             // -version fails: nothing else is asked.
             {"exit 1", R"({"available":false,"version":null,"hwaccels":[],"encoders":[]})",
              "-version \n"},
             // A blank first line is a present, empty version.
             {"[ \"$1\" = -version ] && printf '\\nx\\n'; exit 0",
              R"({"available":true,"version":"","hwaccels":[],"encoders":[]})",
              "-version \n-hide_banner -hwaccels\n-hide_banner -encoders\n"},
             {"case \"$2\" in -hwaccels) exit 1;; -encoders) echo ' A..... aac x';; *) echo v;; esac",
              R"({"available":true,"version":"v","hwaccels":[],"encoders":["aac"]})",
              "-version \n-hide_banner -hwaccels\n-hide_banner -encoders\n"},
         }) {
        FakeFfmpeg fake(c.script);
        Call r = call(fake.shell, "ffmpeg_info");
        ASSERT_TRUE(r.reply.ok);
        EXPECT_EQ(r.reply.body, c.reply) << c.script;
        EXPECT_EQ(fake.runs(), c.runs) << c.script;
    }
}

TEST(FfmpegInfo, FallsBackToFfmpegOnThePathWhenNoToolIsFound) {
    TempDir bin;
    write_script(bin.file("ffmpeg"), "echo 'ffmpeg from PATH'");
    auto shell = std::make_shared<RecordingShell>();  // neither base folder
    {
        PathOverride path(bin.path());
        // The script answers every question with the same line. That line becomes the version, is
        // kept whole as a hardware method, and gives its second word as the one encoder.
        Call r = call(shell, "ffmpeg_info");
        EXPECT_EQ(r.reply.body,
                  R"({"available":true,"version":"ffmpeg from PATH","hwaccels":["ffmpeg from PATH"],"encoders":["from"]})");
    }
    {
        // PATH names a folder entry with nothing in it, so no ffmpeg is found and the reply is
        // unavailable with empty lists.
        PathOverride path(bin.file("empty"));
        EXPECT_EQ(call(shell, "ffmpeg_info").reply.body,
                  R"({"available":false,"version":null,"hwaccels":[],"encoders":[]})");
    }
}

// Runs the real ffmpeg found through build_dir. Afterwards the state holds the bundled ffmpeg and
// ffprobe paths.
TEST(FfmpegInfo, RealBundledFfmpeg) {
    auto shell = std::make_shared<RecordingShell>();
    shell->resource = build_dir();
    Call r = call(shell, "ffmpeg_info");
    ASSERT_TRUE(r.reply.ok);
    auto info = Json::parse(r.reply.body);
    EXPECT_TRUE(info["available"].get<bool>());
    EXPECT_EQ(info["version"].get<std::string>().rfind("ffmpeg version ", 0), 0u);
    auto enc = info["encoders"];
    EXPECT_NE(std::find(enc.begin(), enc.end(), "libx264"), enc.end());
    auto tools = shell->state()->tools.lock();
    ASSERT_TRUE(tools->has_value());
    EXPECT_EQ((*tools)->ffmpeg, bundled_ffmpeg());
    EXPECT_EQ((*tools)->ffprobe, bundled_ffprobe());
}
