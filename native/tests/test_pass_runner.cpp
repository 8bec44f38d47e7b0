#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "conversion_fake.hpp"
#include "engine/conversion.hpp"
#include "engine/text.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

std::vector<ProgressPayload> feed_all(ProgressParser& p, const std::vector<std::string>& lines) {
    std::vector<ProgressPayload> out;
    for (const auto& l : lines)
        if (auto step = p.feed(l); step.event) out.push_back(*step.event);
    return out;
}

// A run of a script standing in for ffmpeg.
struct ScriptRun {
    TempDir dir;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    explicit ScriptRun(const std::string& body) {
        write_script(dir.file("ff"), "trap '' PIPE\nD='" + dir.path() + "'\n" + std::string(kShAppend) + body);
    }
    Expected<void> run(std::optional<double> duration = 10, double offset = 0, double scale = 1.0,
                       const std::string& output = "out.mp4") {
        platform::Command cmd;
        cmd.program = dir.file("ff");
        cmd.args = {"-y", "-progress", "pipe:1", output};
        return run_ffmpeg_pass(shell, std::move(cmd), duration, offset, scale);
    }
    std::vector<Json> progress() const {
        std::vector<Json> out;
        for (const auto& p : payloads(*shell, "conversion://progress")) out.push_back(Json::parse(p));
        return out;
    }
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& p : payloads(*shell, "conversion://log")) out.push_back(Json::parse(p));
        return out;
    }
};

}  // namespace

TEST(ProgressParser, KeysAndValues) {
    ProgressParser p(std::nullopt, 0, 1.0);
    auto events = feed_all(p, {
        "out_time_ms=N/A", "progress=continue",          // no number yet: time 0, no speed
        "out_time_ms=12500000", "speed=N/A", "progress=continue",
        "out_time_ms=+7", "progress=continue",
        "out_time_ms= 7", "out_time_ms=1e6", "out_time_ms=99999999999999999999",
        "speed = 2x", "progress=continue",                // none of these read
        "  out_time_ms=3000000\r", "", "   ", "no equals sign", "frame=12",
        "speed=  1.5x", "progress=continue",
        "out_time_ms=-2000000", "progress=end",
    });
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].out_time_seconds, 0);
    EXPECT_FALSE(events[0].speed);
    EXPECT_EQ(events[1].out_time_seconds, 12.5);
    EXPECT_EQ(events[1].speed, "N/A");
    EXPECT_EQ(events[2].out_time_seconds, 0.000007);
    EXPECT_EQ(events[3].out_time_seconds, 0.000007);
    EXPECT_EQ(events[3].speed, "N/A");
    EXPECT_EQ(events[4].out_time_seconds, 3);
    EXPECT_EQ(events[4].speed, "  1.5x");  // blanks after "=" stay
    EXPECT_EQ(events[5].out_time_seconds, -2);
    for (const auto& e : events) EXPECT_EQ(e.percent, 0);  // no duration
    EXPECT_TRUE(p.feed("progress=end").end);
    EXPECT_FALSE(p.feed("progress=ends").end);
}

TEST(ProgressParser, PercentArithmetic) {
    struct Case {
        std::optional<double> duration;
        double offset, scale, time_s, want;
    } cases[] = {
        {200, 50, 0.5, 100, 75},   {100, 0, 1.0, 150, 150}, {100, 0, 1.0, 110, 110},
        {0, 50, 0.5, 100, 50},     {std::nullopt, 50, 0.5, 100, 50},
        {10, 0, 1.0, -1, -10},     {std::nan(""), 0, 1.0, 5, 0},
        {3, 0, 1.0, 1, 1.0 / 3 * 100},
    };
    for (const auto& c : cases) {
        ProgressParser p(c.duration, c.offset, c.scale);
        p.feed("out_time_ms=" + std::to_string(static_cast<long long>(c.time_s * 1e6)));
        auto step = p.feed("progress=continue");
        ASSERT_TRUE(step.event);
        EXPECT_DOUBLE_EQ(step.event->percent, c.want) << c.time_s;
    }
}

// With a frame's length given, the time is the frames encoded: ffmpeg's
// own time is passed over, whatever it says.
TEST(ProgressParser, TimeFromTheFramesEncoded) {
    ProgressParser p(10, 50, 0.5, 0.04);
    auto events = feed_all(p, {
        "frame=0", "out_time_ms=0", "progress=continue",
        "frame=125", "out_time_ms=900000", "speed=2x", "progress=continue",
        "out_time_ms=9000000", "frame=N/A", "progress=continue",
        "frame=250", "out_time_ms=9650000", "progress=end",
    });
    ASSERT_EQ(events.size(), 4u);
    EXPECT_DOUBLE_EQ(events[0].out_time_seconds, 0);
    EXPECT_DOUBLE_EQ(events[1].out_time_seconds, 5);
    EXPECT_DOUBLE_EQ(events[1].percent, 75);
    EXPECT_DOUBLE_EQ(events[2].out_time_seconds, 5);  // no number: the last one stands
    EXPECT_DOUBLE_EQ(events[3].out_time_seconds, 10);
    EXPECT_DOUBLE_EQ(events[3].percent, 100);
}

TEST(PassRunner, ExitStatusTexts) {
    EXPECT_EQ(exit_code_text(0), "exit code: 0");
    EXPECT_EQ(exit_code_text(1), "exit code: 1");
    EXPECT_EQ(exit_code_text(2147483647u), "exit code: 2147483647");
    EXPECT_EQ(exit_code_text(3221225477u), "exit code: 0xc0000005");
    EXPECT_EQ(exit_code_text(0x80000000u), "exit code: 0x80000000");
    EXPECT_EQ(exit_status_text({false, 255}), "exit code: 255");
    EXPECT_EQ(exit_status_text({true, 9}), "signal: 9");
}

TEST(PassRunner, ProgressLogAndSuccess) {
    ScriptRun r(
        "printf 'frame=1\\nout_time_ms=2500000\\nspeed=1.5x\\nprogress=continue\\n'\n"
        "printf 'line one\\n\\ncrlf line\\r\\nlast without newline' >&2\n"
        "printf 'out_time_ms=5000000\\nprogress=continue\\n'\n"
        "printf 'out_time_ms=10000000\\nspeed=2x\\nprogress=end\\n'\n"
        // After "end" the runner has closed its end: the write fails.
        "printf 'out_time_ms=11000000\\nprogress=continue\\n' 2>/dev/null\n"
        "exit 0\n");
    auto result = r.run(20, 50, 0.5);
    ASSERT_TRUE(result) << result.error();
    auto p = r.progress();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], Json::parse(R"({"percent":56.25,"out_time_seconds":2.5,"speed":"1.5x"})"));
    EXPECT_EQ(p[1], Json::parse(R"({"percent":62.5,"out_time_seconds":5.0,"speed":"1.5x"})"));
    EXPECT_EQ(p[2], Json::parse(R"({"percent":75.0,"out_time_seconds":10.0,"speed":"2x"})"));
    // The forwarder may still be on its last lines when the run returns.
    ASSERT_TRUE(r.shell->wait_for("conversion://log", 4));
    EXPECT_EQ(r.logs(), (std::vector<std::string>{"line one", "", "crlf line", "last without newline"}));
    EXPECT_EQ(registered_pid(*r.shell->state()), -1);
}

TEST(PassRunner, OutcomeTexts) {
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {"exit 1\n", "ffmpeg terminato con codice: exit code: 1"},
        {"exit 255\n", "ffmpeg terminato con codice: exit code: 255"},
        {"kill -TERM $$\n", "ffmpeg terminato con codice: signal: 15"},
        // Standard output closed early: the take-back comes at once, the wait
        // still sees the real end.
        {"exec >&-\nsleep 0.2\nexit 3\n", "ffmpeg terminato con codice: exit code: 3"},
    };
    for (const auto& c : cases) {
        ScriptRun r(c.body);
        auto result = r.run();
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error(), c.want);
    }
}

TEST(PassRunner, ProgramThatCannotStart) {
    auto shell = std::make_shared<RecordingShell>();
    platform::Command cmd;
    cmd.program = "/nonexistent/ffmpeg";
    auto result = run_ffmpeg_pass(shell, cmd, 10, 0, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Impossibile avviare ffmpeg: No such file or directory (os error 2)");
    EXPECT_TRUE(shell->events().empty());
}

TEST(PassRunner, TextThatIsNotUtf8) {
    // On the error output: such a line reaches the log with U+FFFD in place
    // of each bad sequence, and every line after it is forwarded too.
    ScriptRun err(
        "printf 'good\\n    title : \\351t\\351 \\377\\376\\r\\nafter the bad line\\n' >&2\n"
        "printf 'out_time_ms=1000000\\nprogress=continue\\n'\n"
        "printf '\\342\\202 reason for the failure' >&2\n"
        "printf 'out_time_ms=2000000\\nprogress=end\\n'\nexit 1\n");
    auto result = err.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "ffmpeg terminato con codice: exit code: 1");
    EXPECT_EQ(err.progress().size(), 2u);
    ASSERT_TRUE(err.shell->wait_for("conversion://log", 4));
    EXPECT_EQ(err.logs(), (std::vector<std::string>{"good", "    title : \uFFFDt\uFFFD \uFFFD\uFFFD",
                                                    "after the bad line",
                                                    "\uFFFD reason for the failure"}));

    // On standard output: the reading ends silently; the result is the exit.
    ScriptRun out(
        "printf 'out_time_ms=1000000\\nprogress=continue\\nspeed=\\377\\nprogress=continue\\n'\n"
        "exit 0\n");
    ASSERT_TRUE(out.run());
    EXPECT_EQ(out.progress().size(), 1u);
}

TEST(PassRunner, StandardInputIsTheNullDevice) {
    ScriptRun r("readlink /proc/$$/fd/0 > \"$D/stdin\"\nexit 0\n");
    ASSERT_TRUE(r.run());
    EXPECT_EQ(read_file(r.dir.file("stdin")), "/dev/null\n");
}

TEST(PassRunner, ProcessIsRegisteredWhileItRuns) {
    ScriptRun r("echo $$ > \"$D/pid\"\nprintf 'progress=continue\\n'\nread x < \"$D/fifo\"\nexit 0\n");
    ASSERT_EQ(::mkfifo(r.dir.file("fifo").c_str(), 0600), 0);
    std::thread runner([&] { ASSERT_TRUE(r.run()); });
    ASSERT_TRUE(r.shell->wait_for("conversion://progress"));
    const int pid = std::stoi(read_file(r.dir.file("pid")));
    EXPECT_EQ(registered_pid(*r.shell->state()), pid);
    write_file(r.dir.file("fifo"), "go\n");
    runner.join();
    EXPECT_EQ(registered_pid(*r.shell->state()), -1);
}

TEST(PassRunner, CancelDuringTheRun) {
    ScriptRun r(record_pid() + "printf 'out_time_ms=1000000\\nprogress=continue\\n'\nexec sleep 1000\n");
    std::optional<Expected<void>> result;
    std::thread runner([&] { result.emplace(r.run()); });
    ASSERT_TRUE(r.shell->wait_for("conversion://progress"));
    ASSERT_TRUE(cancel_conversion(*r.shell->state()));
    runner.join();
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), kCancelledText);
    const int pid = std::stoi(read_file(r.dir.file("pids")));
    EXPECT_FALSE(process_alive(pid));
}

TEST(PassRunner, MarkedLockRefusesRegistrationAndEndsTheProcess) {
    ScriptRun r(record_pid() + "exec sleep 1000\n");
    try {
        auto guard = r.shell->state()->child.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    auto result = r.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "lock conversion state");
    EXPECT_TRUE(r.shell->events().empty());
    // The script may not have written its pid before it was killed; when it
    // did, that process is gone.
    const std::string pids = read_file(r.dir.file("pids"));
    if (!pids.empty()) {
        EXPECT_FALSE(process_alive(std::stoi(pids)));
    }
}

// ffmpeg ends with 0 when the end of its output could not be written (the
// index of an MP4 on a disk that fills as it is written) or the file could
// not be closed: the run has failed, with ffmpeg's report as the reason.
// ffmpeg's report names the output exactly and comes once it writes, after
// its first progress block; the same words from a name or a tag come with
// the headers before that block. A report from before that block counts
// when the file holds more than ffmpeg's last block says it wrote in full.
TEST(PassRunner, OutputThatFfmpegCouldNotFinish) {
    // In the texts, {out} stands for the output as ffmpeg prints it.
    const std::string trailer = "Error writing trailer of {out}: No space left on device";
    const std::string closing = "Error closing file {out}: No space left on device";
    const std::string stats = "frame= 1500 fps=0.0 q=-1.0 Lsize=5840kB";
    struct Case {
        std::string before;  // error output before the first progress block
        std::string after;   // error output once the run has read its progress
        int code = 0;
        std::optional<std::string> want;  // none: success
        std::string name = "film.mp4";    // the output's name in the run's folder
        std::string on_disk = "";          // "BYTES/TOTAL": file size, last block's total_size
    } cases[] = {
        {"", trailer + "\n" + stats + "\n" + closing + "\n", 0, "File di output incompleto: " + trailer},
        {"", closing + "\n", 0, "File di output incompleto: " + closing},
        {"", trailer + "\n", 1, "ffmpeg terminato con codice: exit code: 1"},
        // Printed with the headers, as a tag key or a name with line feeds is.
        {"    x\n" + trailer + ": 1\n", "", 0, std::nullopt},
        {"Input #0, mov, from 'a\n" + closing + "':\n", stats + "\n", 0, std::nullopt},
        // Later, but not ffmpeg's words about this output.
        {"", "    title           : " + trailer + "\n", 0, std::nullopt},
        {"", "Error writing trailer of {out}.mkv: No space left on device\n", 0, std::nullopt},
        {"", "Error while decoding stream #0:0: Invalid data found when processing input\n", 0, std::nullopt},
        // A report before the first block (a run that ended at once): the
        // file tells. One byte more than written in full: a failed write.
        // The last report is ffmpeg's, after any from a tag.
        {"    y\nError closing file {out}: tag\n" + trailer + "\n", "", 0, "File di output incompleto: " + trailer,
         "film.mp4", "4097/4096"},
        {trailer + "\n", "", 0, std::nullopt, "film.mp4", "4096/4096"},
        // ffmpeg's "file:" before a name that it would take for an option.
        {trailer + "\n", "", 0, "File di output incompleto: " + trailer, "file:-film.mp4", "9/8"},
        {trailer + "\n", "", 0, std::nullopt, "film.mp4", "4096/N/A"},
        {trailer + "\n", "", 0, std::nullopt, "film.mp4", "4096/"},
        // An output whose name holds line feeds and control characters:
        // ffmpeg's report spans lines, with "?" for the control characters.
        {"", trailer + "\n" + closing + "\n", 0, "File di output incompleto: " + trailer,
         "two\nlines\r\n\001.mp4"},
        {trailer + "\n", "", 0, "File di output incompleto: " + trailer, "two\nlines\r\n\001.mp4", "9/8"},
        {"", "Error writing trailer of {dir}/two\nother.mp4: x\n", 0, std::nullopt, "two\nlines.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before + "|" + c.after + "|" + c.name);
        TempDir dir;
        const bool prefixed = c.name.starts_with("file:");
        const std::string target = (prefixed ? "file:" : "") + dir.file(c.name.substr(prefixed ? 5 : 0));
        std::string shown = target;
        for (char& ch : shown)
            if (ch == '\001') ch = '?';
        const auto fill = [&](std::string t) {
            for (std::size_t at; (at = t.find("{out}")) != std::string::npos;) t.replace(at, 5, shown);
            for (std::size_t at; (at = t.find("{dir}")) != std::string::npos;) t.replace(at, 5, dir.path());
            return t;
        };
        const auto quote = [](const std::string& t) {
            std::string q = "'";
            for (char ch : t) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
            return q + "'";
        };
        std::string last_block = "progress=end";
        std::string body = "printf '%s' " + quote(fill(c.before)) + " >&2\n" +
                           progress_block(1000000, "1x");
        if (!c.on_disk.empty()) {
            const auto slash = c.on_disk.find('/');
            body += "head -c " + c.on_disk.substr(0, slash) + " /dev/zero > \"$out\"\n";
            last_block = "total_size=" + c.on_disk.substr(slash + 1) + "\\n" + last_block;
        }
        // The runner closes its end once it has read the last block.
        body += "printf '" + last_block + "\\n'\nwhile printf '\\n' 2>/dev/null; do sleep 0.01; done\n" +
                "printf '%s' " + quote(fill(c.after)) + " >&2\nexit " + std::to_string(c.code) + "\n";
        ScriptRun r("eval \"out=\\${$#}\"\nout=${out#file:}\n" + body);
        auto result = r.run(10, 0, 1.0, target);
        if (c.want) {
            // The report as its lines are shown, joined by line feeds.
            std::string want = fill(*c.want);
            for (std::size_t at; (at = want.find("\r\n")) != std::string::npos;) want.erase(at, 1);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), want);
        } else {
            EXPECT_TRUE(result) << result.error();
        }
        // ffmpeg's own lines reach the log as they are.
        const std::string err = fill(c.before) + fill(c.after);
        std::vector<std::string> lines;
        for (auto l : text::split_lines(err)) lines.emplace_back(l);
        ASSERT_TRUE(r.shell->wait_for("conversion://log", lines.size()));
        EXPECT_EQ(r.logs(), lines);
    }
}
