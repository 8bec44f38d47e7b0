// The temporary folder: which of the system's candidates serves, and the
// frames and two-pass logs that go there, through the command host in a
// mount namespace of its own where /tmp and /var/tmp are the test's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/media.hpp"
#include "engine/temp_folder.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

TEST(TempFolder, FirstCandidateThatServes) {
    TempDir dir;
    const std::string good = dir.mkdirs("good");
    const std::string latin1 = dir.mkdirs("caf\xe9");
    const std::string missing = dir.file("missing");
    const std::string file = dir.file("a file");
    write_file(file, "");
    using C = platform::TempCandidate;
    struct Case {
        std::vector<C> candidates;
        std::string want;  // the folder, or the error
    } cases[] = {
        {{{"TMPDIR", good}, {"", missing}}, good},
        {{{"TMPDIR", "tmp/relative"}, {"", latin1}, {"", missing}, {"", file}, {"", good}}, good},
        {{{"TMPDIR", "tmp/relative"}, {"", latin1}, {"", missing}, {"", file}},
         "Nessuna cartella temporanea utilizzabile (TMPDIR=tmp/relative: non è un percorso assoluto; " +
             dir.path() + "/caf\uFFFD: il nome non è in UTF-8; " + missing +
             ": No such file or directory (os error 2); " + file + ": Not a directory (os error 20))"},
        {{}, "Nessuna cartella temporanea utilizzabile ()"},
    };
    for (const auto& c : cases) {
        auto got = temp_folder(c.candidates);
        EXPECT_EQ(got ? *got : got.error(), c.want);
    }
    // The check leaves nothing behind.
    EXPECT_TRUE(platform::list_directory(good).empty());
    EXPECT_TRUE(platform::list_directory(latin1).empty());
}

TEST(TempFolder, SystemCandidatesInOrder) {
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    auto paths = [] {
        std::vector<std::string> out;
        for (const auto& c : platform::temp_directory_candidates()) out.push_back(c.origin + ":" + c.path);
        return out;
    };
    ::setenv("TMPDIR", "/some/where", 1);
    EXPECT_EQ(paths(), (std::vector<std::string>{"TMPDIR:/some/where", ":/tmp", ":/var/tmp"}));
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(paths(), (std::vector<std::string>{":/tmp", ":/var/tmp"}));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(paths(), (std::vector<std::string>{":/tmp", ":/var/tmp"}));
    if (keep) ::setenv("TMPDIR", keep->c_str(), 1);
}

namespace {

// Runs the command host with the given TMPDIR (none: unset) in a mount
// namespace where /tmp is root/tmp and /var/tmp is root/var-tmp, each
// read-only when asked; the lines it wrote. A build tree that sits under
// /tmp or /var/tmp (a clone there) is bound back at its own path inside
// them, so the host and the bundled ffmpeg are still there to run.
struct PrivateTmp {
    TempDir dir;
    std::string tmp = dir.mkdirs("tmp");
    std::string var_tmp = dir.mkdirs("var-tmp");

    static bool available() {
        return ::geteuid() == 0 && run_program("/usr/bin/unshare", {"-m", "true"}).exit_code == 0;
    }

    // The folders of the build that the two mounts hide: none, or the build
    // tree (with the host's folder when that lies elsewhere), as real paths.
    static std::vector<std::string> hidden_build_folders() {
        std::vector<std::string> out;
        for (const std::string& folder :
             {build_dir(), std::filesystem::path(ZELVO_COMMAND_HOST).parent_path().string()}) {
            const std::string real = std::filesystem::canonical(folder).string();
            bool inside = false;
            for (const auto& seen : out) inside = inside || (real + "/").rfind(seen + "/", 0) == 0;
            if (inside) continue;
            for (const std::string top : {"/tmp", "/var/tmp"})
                if ((real + "/").rfind(top + "/", 0) == 0) out.push_back(real);
        }
        return out;
    }

    std::vector<Json> host(const std::optional<std::string>& tmpdir, bool read_only,
                           const std::string& input) const {
        const std::string ro = read_only ? "mount -o remount,bind,ro /tmp\nmount -o remount,bind,ro /var/tmp\n" : "";
        const auto build = hidden_build_folders();
        // Every folder is opened before any mount hides where it is; the
        // build's come back below the new /tmp and /var/tmp, on folders made
        // there for them (the test's own, removed with it). mount is told
        // not to resolve /proc/self/fd/N itself: the path it would find
        // names, by then, the empty folder just made.
        std::string open = "exec 3<\"$1\" 4<\"$2\"", back, close = "exec 3<&- 4<&-";
        for (std::size_t i = 0; i < build.size(); ++i) {
            const std::string fd = std::to_string(5 + i), arg = "\"${" + std::to_string(3 + i) + "}\"";
            open += " " + fd + "<" + arg;
            back += "mkdir -p " + arg + "\nmount -c --bind /proc/self/fd/" + fd + " " + arg + "\n";
            close += " " + fd + "<&-";
        }
        const std::string script = "set -e\n" + open + "\nmount -c --bind /proc/self/fd/3 /tmp\n"
                                   "mount -c --bind /proc/self/fd/4 /var/tmp\n" + back + close + "\n" + ro +
                                   "shift " + std::to_string(2 + build.size()) + "\nexec \"$@\"\n";
        std::vector<std::string> args = {"-m", "--propagation", "private", "/bin/sh", "-c", script,
                                         "sh", tmp, var_tmp};
        args.insert(args.end(), build.begin(), build.end());
        args.insert(args.end(), {"/usr/bin/env", "-u", "TMPDIR"});
        if (tmpdir) args.push_back("TMPDIR=" + *tmpdir);
        args.insert(args.end(), {ZELVO_COMMAND_HOST, "--resource-dir", build_dir(), "--exe-dir", ""});
        auto r = run_program("/usr/bin/unshare", args, input);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        std::vector<Json> lines;
        for (auto line : text::split_lines(r.out)) lines.push_back(Json::parse(line));
        return lines;
    }
};

std::string snapshot_line(int id, const std::string& input, double seconds) {
    return Json{{"id", id}, {"cmd", "trim_snapshot"}, {"args", {{"inputPath", input}, {"timestampSeconds", seconds}}}}
               .dump() +
           "\n";
}

std::string two_pass_line(int id, const std::string& input, const std::string& output) {
    return Json{{"id", id},
                {"cmd", "start_conversion"},
                {"args",
                 {{"request",
                   {{"input_path", input}, {"output_path", output}, {"container", "mp4"}, {"hw", "none"},
                    {"vcodec", "h264"}, {"acodec", "aac"}, {"video_bitrate_kbps", 200},
                    {"pass_count", 2}}}}}}
               .dump() +
           "\n";
}

// The reply to the command with that id, and the events in order.
Json reply(const std::vector<Json>& lines, int id) {
    for (const auto& l : lines)
        if (l.contains("id") && l["id"] == id) return l;
    return nullptr;
}
std::vector<std::string> events(const std::vector<Json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.contains("event") && l["event"] != "conversion://progress")
            out.push_back(l["event"].get<std::string>().substr(13) + ":" + l["payload"].get<std::string>());
    return out;
}

}  // namespace

// Frames and pass logs go to the first candidate that serves; a TMPDIR that
// is relative, not UTF-8, missing or a file is passed over for /tmp, so the
// page gets a path that leads to the frame.
TEST(TempFolder, FramesAndPassLogsGoToTheFolderThatServes) {
    if (!PrivateTmp::available()) GTEST_SKIP() << "needs root and mount namespaces";
    PrivateTmp ns;
    // Seen from inside: /tmp/clip.mp4.
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=2", "-c:v", "libx264",
                            ns.tmp + "/clip.mp4"}));
    ::mkdir((ns.tmp + "/caf\xe9").c_str(), 0700);
    write_file(ns.tmp + "/a file", "");
    const std::string frame = "/tmp/" + snapshot_cache_name(path_hash("/tmp/clip.mp4"), 1000);
    const std::string frame_inside = ns.tmp + frame.substr(4);
    for (const std::string tmpdir : {"relative/tmp", "/tmp/caf\xe9", "/tmp/missing", "/tmp/a file", ""}) {
        SCOPED_TRACE(text::lossy_utf8(tmpdir));
        std::filesystem::remove(frame_inside);
        auto lines = ns.host(tmpdir.empty() ? std::nullopt : std::optional(tmpdir), false,
                             snapshot_line(1, "/tmp/clip.mp4", 1.0));
        EXPECT_EQ(reply(lines, 1)["ok"], frame);
        EXPECT_EQ(read_file(frame_inside).substr(0, 2), "\xFF\xD8") << "not a JPEG";
    }
    EXPECT_TRUE(platform::list_directory(ns.tmp + "/caf\xe9").empty());

    auto lines = ns.host("relative/tmp", false, two_pass_line(1, "/tmp/clip.mp4", "/tmp/out.mp4"));
    EXPECT_TRUE(reply(lines, 1)["ok"].is_null()) << reply(lines, 1);
    const auto seen = events(lines);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "done:Conversione completata");
    bool pass_log = false;
    // The job's statistics lie in a folder of its own inside the folder that serves.
    for (const auto& folder : platform::list_directory(ns.tmp))
        if (folder.rfind("qoro_passlog.", 0) == 0)
            for (const auto& name : platform::list_directory(ns.tmp + "/" + folder))
                if (name.rfind("qoro_passlog_", 0) == 0 && name.size() > 6 && name.substr(name.size() - 6) == "-0.log")
                    pass_log = platform::file_size(ns.tmp + "/" + folder + "/" + name).value_or(0) > 0;
    EXPECT_TRUE(pass_log);
    EXPECT_TRUE(platform::is_regular_file(ns.tmp + "/out.mp4"));
}

// With no candidate that serves, a frame and a two-pass job are refused
// with a text that names each candidate and what is wrong with it; no pass
// runs.
TEST(TempFolder, NoFolderThatServes) {
    if (!PrivateTmp::available()) GTEST_SKIP() << "needs root and mount namespaces";
    PrivateTmp ns;
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=2", "-c:v", "libx264",
                            ns.var_tmp + "/clip.mp4"}));
    const std::string none =
        "Nessuna cartella temporanea utilizzabile (TMPDIR=/tmp/missing: No such file or directory (os error 2); "
        "/tmp: Read-only file system (os error 30); /var/tmp: Read-only file system (os error 30))";
    auto lines = ns.host("/tmp/missing", true,
                         snapshot_line(1, "/var/tmp/clip.mp4", 1.0) +
                             two_pass_line(2, "/var/tmp/clip.mp4", "/var/tmp/out.mp4"));
    EXPECT_EQ(reply(lines, 1)["err"], none);
    EXPECT_TRUE(reply(lines, 2)["ok"].is_null()) << reply(lines, 2);
    EXPECT_EQ(events(lines), (std::vector<std::string>{"error:" + none}));
    EXPECT_FALSE(std::filesystem::exists(ns.var_tmp + "/out.mp4"));
}
