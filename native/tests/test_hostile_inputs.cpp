// What a caller could send or leave behind that must neither crash, freeze
// nor misreport: deep nesting, broken lines, FIFOs and devices as inputs,
// paths that ffmpeg would read as options or protocols, a reader that goes
// away, a host that is killed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "conversion_fake.hpp"
#include "engine/conversion.hpp"
#include "engine/media.hpp"
#include "engine/queries.hpp"
#include "engine/text.hpp"
#include "records/json_read.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

using Strings = std::vector<std::string>;

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view inner = "1",
                   std::string_view close = "]") {
    std::string s;
    s.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// Every line of the host's output, each of which must be valid UTF-8 JSON.
std::vector<Json> parse_lines(const std::string& out) {
    std::vector<Json> lines;
    for (auto line : text::split_lines(out)) {
        EXPECT_TRUE(text::is_valid_utf8(line)) << line.substr(0, 200);
        EXPECT_LT(line.size(), 2000u) << "a reply repeats too much of its input";
        try {
            lines.push_back(Json::parse(line));
        } catch (const Json::exception& e) {
            ADD_FAILURE() << "not JSON: " << e.what() << ": " << line.substr(0, 200);
        }
    }
    return lines;
}

std::string start_line(const std::string& id, const std::string& output) {
    return R"({"id":)" + id + R"(,"cmd":"start_conversion","args":{"request":{"input_path":"in.mov",)"
           R"("output_path":")" + output + R"(","container":"mp4","hw":"none","vcodec":"h264",)"
           R"("acodec":"aac"}}})" "\n";
}

// A command host with both ends of its standard streams in hand.
struct HostSession {
    platform::Process process;
    explicit HostSession(const std::string& resource_dir) {
        platform::Command cmd;
        cmd.program = ZELVO_COMMAND_HOST;
        cmd.args = {"--resource-dir", resource_dir, "--exe-dir", ""};
        cmd.stdin_mode = platform::Stdio::Pipe;
        cmd.stdout_mode = platform::Stdio::Pipe;
        cmd.stderr_mode = platform::Stdio::Inherit;
        auto p = platform::spawn(cmd);
        EXPECT_TRUE(p);
        if (p) process = std::move(*p);
    }
    // Reads output up to the line that holds needle.
    std::string read_until(std::string_view needle) {
        std::string out;
        char buf[4096];
        while (out.find(needle) == std::string::npos) {
            auto r = platform::read_some(process.stdout_pipe, buf, sizeof buf);
            if (!r || *r == 0) break;
            out.append(buf, *r);
        }
        return out;
    }
};

}  // namespace

TEST(BoundedJson, NestingIsRefusedWhileParsing) {
    const std::string too_deep = "nesting deeper than 64 levels";
    struct Case {
        std::string name, text;
        std::optional<std::string> error;  // none: parses
    };
    const std::vector<Case> cases = {
        {"flat", R"( {"id": 1, "args": {"a": [1, 2]}} )", std::nullopt},
        {"at the limit", nested(64), std::nullopt},
        {"objects at the limit", nested(63, R"({"a":)", "[]", "}"), std::nullopt},
        {"one level too deep", nested(65), too_deep},
        {"100,000 arrays", nested(100000), too_deep},
        {"100,000 objects, never closed", std::string(100000 * 5, ' ').replace(0, 0, nested(100000, R"({"a":)", "", "")), too_deep},
        {"syntax error", "[1,", "syntax error"},
        {"two values", "1 2", "syntax error"},
        {"number out of range", "[1e400]", "number overflow"},
    };
    for (const auto& c : cases) {
        auto r = json::parse_bounded(c.text);
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().find(*c.error), std::string::npos) << c.name << ": " << r.error();
        }
    }
}

// Each hostile line is answered with one error that keeps the id when the id
// itself reads; the host stays up and serves the next call.
TEST(CommandHost, HostileCallsAreAnsweredAndTheNextIsServed) {
    struct Case {
        std::string name, line;
        Json id;
        std::string error_start;
    };
    const std::string big(10 * 1024 * 1024, 't');
    const std::vector<Case> cases = {
        {"args 100,000 levels deep", R"({"id":1,"cmd":"probe_media","args":)" + nested(100000) + "}", 1,
         "invalid command line: nesting deeper than 64 levels"},
        {"id 100,000 levels deep", R"({"id":)" + nested(100000) + R"(,"cmd":"ffmpeg_info"})", nullptr,
         "invalid command line: nesting deeper than 64 levels"},
        {"id after deep args", R"({"cmd":"x","args":)" + nested(100000, R"({"k":)", "\"}]\"", "}") + R"(,"id":"after"})",
         "after", "invalid command line: nesting deeper than 64 levels"},
        {"number out of range", R"({"id":5,"cmd":"probe_media","args":{"inputPath":1e400}})", 5,
         "invalid command line: "},
        {"raw invalid bytes", "{\"id\":6,\"cmd\":\"\xff\xfe\x80\"}", 6, "invalid command line: "},
        {"a 10 MB bad token", R"({"id":7,"cmd":"ffmpeg_info","args":)" + big + "}", 7, "invalid command line: "},
        {"a 10 MB command name", R"({"id":8,"cmd":")" + big + R"("})", 8, "command ttttt"},
        {"not an object", "[1,2]", nullptr, "invalid command call: "},
        {"id of a broken line is itself bad", R"({"id":1e400,"cmd":"x")", nullptr, "invalid command line: "},
    };
    std::string input;
    for (const auto& c : cases) input += c.line + "\n" + R"({"id":"next","cmd":"cancel_conversion"})" "\n";
    auto r = run_program(ZELVO_COMMAND_HOST, {"--resource-dir", build_dir(), "--exe-dir", ""}, input);
    EXPECT_EQ(r.exit_code, 0);
    auto lines = parse_lines(r.out);
    ASSERT_EQ(lines.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Json& reply = lines[2 * i];
        EXPECT_EQ(reply["id"], cases[i].id) << cases[i].name;
        ASSERT_TRUE(reply.contains("err")) << cases[i].name;
        EXPECT_EQ(reply["err"].get<std::string>().rfind(cases[i].error_start, 0), 0u)
            << cases[i].name << ": " << reply["err"];
        EXPECT_EQ(lines[2 * i + 1], Json::parse(R"({"id":"next","ok":null})")) << cases[i].name;
    }
}

TEST(CommandHost, SurvivesAReaderThatGoesAway) {
    HostSession host(build_dir());
    host.process.stdout_pipe.reset();  // nobody reads the replies any more
    ASSERT_TRUE(platform::write_all(host.process.stdin_pipe,
                                    "{\"id\":1,\"cmd\":\"cancel_conversion\"}\n"
                                    "{\"id\":2,\"cmd\":\"ffmpeg_info\"}\n"));
    host.process.stdin_pipe.reset();
    auto status = host.process.wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->signaled) << "ended by signal " << status->value;
    EXPECT_EQ(status->value, 0);
}

// ffmpeg's error output can stay open a little longer than the process
// (here a child of its own writes the last line): a run that ended well is
// judged on the whole of it, so its last lines come before the end event.
TEST(CommandHost, EndOfInputWaitsForTheLastLogLines) {
    FakeTools fake;
    fake.set_run(progress_block(1000000, "1x", "end") +
                 "(sleep 0.3; echo 'last line' >&2) &\nexit 0\n");
    auto r = run_program(ZELVO_COMMAND_HOST,
                         {"--resource-dir", *fake.shell->resource, "--exe-dir", ""},
                         start_line("1", fake.file("out.mp4")));
    EXPECT_EQ(r.exit_code, 0);
    auto lines = parse_lines(r.out);
    std::vector<std::string> seen;
    for (const auto& l : lines)
        if (l.contains("event")) seen.push_back(l["event"].get<std::string>() + " " + l["payload"].dump());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "conversion://log \"last line\"");
    EXPECT_EQ(seen.back(), "conversion://done \"Conversione completata\"");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "conversion://done \"Conversione completata\""), 1);
}

// Every child dies with its program, even when the program is killed.
TEST(CommandHost, ItsFfmpegDiesWhenTheHostIsKilled) {
    FakeTools fake;
    fake.set_run(record_pid() + progress_block(1000000, "1x") + "exec sleep 1000\n");
    HostSession host(*fake.shell->resource);
    ASSERT_TRUE(platform::write_all(host.process.stdin_pipe, start_line("1", fake.file("out.mp4"))));
    const std::string out = host.read_until("conversion://progress");
    ASSERT_NE(out.find("conversion://progress"), std::string::npos) << out;
    ASSERT_EQ(fake.pids().size(), 1u);
    const int ffmpeg = fake.pids()[0];
    ASSERT_TRUE(process_alive(ffmpeg));
    ASSERT_TRUE(host.process.kill());
    ASSERT_TRUE(host.process.wait());
    EXPECT_TRUE(eventually([&] { return !process_alive(ffmpeg); }, std::chrono::seconds(10)));
}

// The signal that takes a child along follows the thread that started it; a
// child started from a thread that ends must live on.
TEST(Platform, ChildOutlivesTheThreadThatStartedIt) {
    std::optional<platform::Process> child;
    std::thread([&] {
        platform::Command cmd;
        cmd.program = "sleep";
        cmd.args = {"1000"};
        cmd.stdin_mode = platform::Stdio::Null;
        auto p = platform::spawn(cmd);
        ASSERT_TRUE(p);
        child = std::move(*p);
    }).join();
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(process_alive(child->pid()));
    ASSERT_TRUE(child->kill());
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->signaled);
}

// A FIFO without a writer blocks whoever opens it, and a device may act when
// opened: neither is opened nor handed to a tool.
TEST(Inputs, FifoOrDeviceIsNeverOpenedNorHandedToATool) {
    FakeTools fake;
    fake.add_ffprobe("{}");
    const std::string fifo = fake.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& input : {fifo, std::string("/dev/zero")}) {
        EXPECT_FALSE(mp4_duration(input)) << input;
        auto info = probe_media(fake.shell, *fake.shell->state(), input);
        ASSERT_TRUE(info) << input;
        EXPECT_FALSE(info->duration_seconds);
        EXPECT_FALSE(info->size_bytes);
        EXPECT_FALSE(info->bitrate_bps);

        ConvertRequest r;
        r.input_path = input;
        r.output_path = fake.file("out.mp4");
        r.container = "mp4";
        r.hw = "none";
        r.vcodec = "h264";
        r.acodec = "aac";
        auto started = start_conversion(fake.shell, *fake.shell->state(), r);
        ASSERT_FALSE(started) << input;
        EXPECT_EQ(started.error(), "File di input non valido");
    }
    EXPECT_TRUE(fake.calls().empty()) << "a tool was started";
    EXPECT_EQ(fake.shell->events().size(), 0u);
}

TEST(ToolPathArg, OptionAndProtocolLookalikesBecomeFileAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"-version", "file:-version"},
        {"-h", "file:-h"},
        {"-", "file:-"},
        {"pipe:1.ts", "file:pipe:1.ts"},
        {"http://example.invalid/x.mp4", "file:http://example.invalid/x.mp4"},
        {"subfile,,start,0,end,1,,:/etc/passwd", "file:subfile,,start,0,end,1,,:/etc/passwd"},
        {"a b:c.mp4", "file:a b:c.mp4"},
        {"file:x.mp4", "file:file:x.mp4"},
        {"/tmp/a:b.mp4", "/tmp/a:b.mp4"},
        {"dir/pipe:1.ts", "dir/pipe:1.ts"},
        {"./-version", "./-version"},
        {"/home/me/video -h.mp4", "/home/me/video -h.mp4"},
        {"out.mp4", "out.mp4"},
        {"", ""},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(tool_path_arg(path), want) << path;

    ConversionJob job;
    job.ffmpeg_path = "ffmpeg";
    job.encoder = "libx264";
    job.acodec = "copy";
    job.input_path = "-i";
    job.output_path = "pipe:1.ts";
    auto one = build_ffmpeg_command(job, false, 0, std::nullopt, job.output_path, false).args;
    EXPECT_EQ(one[5], "-i");
    EXPECT_EQ(one[6], "file:-i");
    EXPECT_EQ(one.back(), "file:pipe:1.ts");
    auto first = build_ffmpeg_command(job, true, 1, std::string("/tmp/p"), "NUL", true).args;
    EXPECT_EQ(first.back(), "NUL");
    EXPECT_EQ(snapshot_args(1, "-x", "/tmp/o.jpg")[7], "file:-x");
}

// With the real ffmpeg, in a folder of its own: an output named like an
// option is written as that file, and one that names no format fails
// instead of reporting a conversion that wrote nothing.
TEST(ToolPathArg, RealFfmpegWritesOrRefusesThoseNames) {
    TempDir dir;
    const std::string input = dir.file("in.mp4");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v",
                            "libx264", "-preset", "ultrafast", input}));
    char old_cwd[4096];
    ASSERT_TRUE(::getcwd(old_cwd, sizeof old_cwd));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    struct Case {
        std::string output;
        std::string want_end;
    };
    for (const Case& c : {Case{"-out.mp4", "conversion://done"}, Case{"-version", "conversion://error"},
                          Case{"pipe:1.mp4", "conversion://done"}}) {
        auto shell = std::make_shared<RecordingShell>();
        shell->resource = build_dir() + "/resources";
        ConvertRequest r;
        r.input_path = input;
        r.output_path = c.output;
        r.container = "mp4";
        r.hw = "none";
        r.vcodec = "h264";
        r.acodec = "copy";
        ASSERT_TRUE(start_conversion(shell, *shell->state(), r)) << c.output;
        ASSERT_TRUE(eventually([&] {
            return shell->count("conversion://done") + shell->count("conversion://error") > 0;
        })) << c.output;
        EXPECT_EQ(shell->count(c.want_end), 1u) << c.output;
        EXPECT_EQ(platform::is_regular_file(dir.file(c.output)), c.want_end == "conversion://done")
            << c.output;
    }
    ASSERT_EQ(::chdir(old_cwd), 0);
}

namespace {

// The children of every thread of this process that are still there,
// running or ended but not yet waited for.
std::vector<int> child_processes() {
    std::vector<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (int pid; children >> pid;) out.push_back(pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The test encodes of hw "auto" run side by side, what still runs at the
// time limit is killed and waited for, and a failure is tested again once its
// memory has passed. No step depends on how fast the fake encodes start.
TEST(HardwareTests, RunAtOnceAndForgetFailuresAfterAWhile) {
    using std::chrono::milliseconds;
    const Strings encoders = {"h264_nvenc", "h264_qsv", "h264_amf"};
    const milliseconds ample = std::chrono::seconds(30);
    {
        // Each of these succeeds only once all three are running: one after
        // another, the first would wait for the others until the limit.
        FakeTools together;
        together.set_probe(record_pid() + "until [ \"$(wc -l < \"$D/pids\")\" -ge 3 ]; do sleep 0.01; done\n");
        const auto verdicts = hardware_encoders_work(together.ffmpeg(), encoders, ample, milliseconds(0));
        for (const auto& e : encoders) EXPECT_TRUE(verdicts.at(e)) << e;
        EXPECT_EQ(together.pids().size(), 3u);
    }

    // Encodes that never end fail at the limit, killed and waited for
    // however far each had come: none is left behind, nor a zombie.
    FakeTools fake;
    fake.set_probe(record_pid() + "exec sleep 1000\n");
    const auto before = child_processes();
    auto verdicts = hardware_encoders_work(fake.ffmpeg(), encoders, milliseconds(200), milliseconds(0));
    for (const auto& e : encoders) EXPECT_FALSE(verdicts[e]) << e;
    EXPECT_EQ(child_processes(), before);
    for (int pid : fake.pids()) EXPECT_FALSE(process_alive(pid));

    // Past its memory (none here) a failure is tested again ...
    const std::size_t runs = hardware_probe_runs();
    fake.set_probe("exit 0\n");
    verdicts = hardware_encoders_work(fake.ffmpeg(), {"h264_qsv"}, ample, milliseconds(0));
    EXPECT_TRUE(verdicts["h264_qsv"]);
    EXPECT_EQ(hardware_probe_runs(), runs + 1);
    // ... within it, it is not; and a success is kept.
    verdicts = hardware_encoders_work(fake.ffmpeg(), encoders, ample);
    EXPECT_EQ(hardware_probe_runs(), runs + 1);
    EXPECT_TRUE(verdicts["h264_qsv"]);
    EXPECT_FALSE(verdicts["h264_nvenc"]);
}
