// Two-pass statistics with the bundled ffmpeg: where they go, whatever the
// temporary folder, and that no other account can swap them between passes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "engine/conversion.hpp"
#include "engine/conversion_job.hpp"
#include "engine/temp_folder.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

using Strings = std::vector<std::string>;

// TMPDIR set for a scope, then put back.
class TmpdirScope {
public:
    explicit TmpdirScope(const std::string& dir) {
        if (const char* t = std::getenv("TMPDIR")) saved_ = t;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirScope() {
        if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> saved_;
};

// One second of 64x64 picture: ten frames.
const std::string& clip() {
    static TempDir* media = new TempDir;
    static const std::string file = [] {
        const std::string f = media->file("clip.mp4");
        EXPECT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-c:v", "libx264",
                                "-preset", "ultrafast", f}));
        return f;
    }();
    return file;
}

// Runs a two-pass job of the real ffmpeg to its end; its last event.
std::string run_two_pass(const std::shared_ptr<RecordingShell>& shell, const std::string& encoder,
                         const std::string& output) {
    ConversionJob job;
    job.app = shell;
    job.ffmpeg_path = bundled_ffmpeg();
    job.encoder = encoder;
    job.hw = "none";
    job.input_path = clip();
    job.output_path = output;
    job.rate_control = "vbr";
    job.acodec = "none";
    job.video_bitrate_kbps = 200;
    job.progress_duration = 1;
    job.pass_count = 2;
    run_conversion_job(std::move(job));
    const auto events = shell->events();
    if (events.empty()) return "";
    return events.back().name.substr(13) + ":" + Json::parse(events.back().payload).get<std::string>();
}

// The files each encoder's first pass leaves beside "-0.log".
Strings statistics_suffixes(const std::string& encoder) {
    if (encoder == "libx264") return {"-0.log", "-0.log.mbtree"};
    if (encoder == "libx265") return {"-0.log", "-0.log.cutree"};
    return {"-0.log"};
}

// A folder of this length exactly, made of folders of at most 200
// characters below root.
std::string folder_of_length(const std::string& root, std::size_t length) {
    std::string path = root;
    while (path.size() + 1 < length) {
        const std::size_t left = length - path.size();
        std::size_t part = std::min<std::size_t>(200, left - 1);
        if (left - part - 1 == 1) --part;  // room for one more "/e"
        path += "/" + std::string(part, 'e');
    }
    std::filesystem::create_directories(path);
    return path;
}

bool is_private_folder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

std::set<std::string> listed(const std::string& dir) {
    auto names = platform::list_directory(dir);
    return {names.begin(), names.end()};
}

}  // namespace

// Wherever the temporary folder is and whoever may write there, each job's
// statistics land complete in a new folder of its own there that only this
// account may enter, under the full "qoro_passlog_<ns>" names; two jobs
// started one after the other share neither folder nor names, and nothing
// lands beside the temporary folder.
TEST(PassLog, StatisticsStayInAFolderOfTheJobsOwn) {
    enum Kind { Plain, WorldWritable, Sticky, Long1030, Long1000 };
    struct Case {
        const char* name;
        Kind kind;
        const char* encoder;
    };
    const Case cases[] = {
        {"plain", Plain, "libx264"},
        {"everyone may write, no sticky bit", WorldWritable, "libx264"},
        {"sticky", Sticky, "libx264"},
        {"1030 characters", Long1030, "libx264"},
        {"1000 characters, near ffmpeg's 1024", Long1000, "libx264"},
        {"x265, everyone may write", WorldWritable, "libx265"},
        {"VP9, 1030 characters", Long1030, "libvpx-vp9"},
        {"AV1, sticky", Sticky, "libaom-av1"},
    };
    ASSERT_TRUE(platform::is_regular_file(clip()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root, outputs;
        std::string tmp = root.mkdirs("t");
        if (c.kind == WorldWritable) {
            ASSERT_EQ(::chmod(tmp.c_str(), 0777), 0);
        }
        if (c.kind == Sticky) {
            ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
        }
        if (c.kind == Long1030 || c.kind == Long1000) {
            const std::size_t length = c.kind == Long1030 ? 1030 : 1000;
            ASSERT_LT(root.path().size() + 10, length) << "the test's own folder is too long";
            tmp = folder_of_length(tmp, length);
            ASSERT_EQ(tmp.size(), length);
        }
        const auto parent = *platform::parent_directory(tmp);
        const auto beside = listed(parent);
        TmpdirScope scope(tmp);

        // Two jobs at once, as from two instances of the program.
        const platform::u128 since = platform::unix_time_nanos();
        std::string ends[2];
        {
            std::vector<std::thread> jobs;
            for (int job = 0; job < 2; ++job)
                jobs.emplace_back([&, job] {
                    ends[job] = run_two_pass(std::make_shared<RecordingShell>(), c.encoder,
                                             outputs.file("out" + std::to_string(job) + ".mkv"));
                });
            for (auto& t : jobs) t.join();
        }
        for (int job = 0; job < 2; ++job) {
            EXPECT_EQ(ends[job], "done:Conversione completata");
            EXPECT_GT(platform::file_size(outputs.file("out" + std::to_string(job) + ".mkv")).value_or(0), 0u);
        }
        // A folder each, private, holding exactly that job's files.
        std::set<std::string> stems;
        for (const auto& name : listed(tmp)) {
            SCOPED_TRACE(name);
            EXPECT_EQ(name.rfind("qoro_passlog.", 0), 0u);
            EXPECT_EQ(name.size(), 19u);
            const std::string folder = platform::join_path(tmp, name);
            EXPECT_TRUE(is_private_folder(folder));
            const auto inside = listed(folder);
            ASSERT_FALSE(inside.empty());
            const std::string first = *inside.begin();
            const std::string stem = first.substr(0, first.find('-'));
            ASSERT_EQ(stem.rfind("qoro_passlog_", 0), 0u) << first;
            const std::string digits = stem.substr(13);
            ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << first;
            platform::u128 ns = 0;
            for (char ch : digits) ns = ns * 10 + static_cast<unsigned>(ch - '0');
            EXPECT_GE(ns, since);
            std::set<std::string> expected;
            for (const auto& s : statistics_suffixes(c.encoder)) expected.insert(stem + s);
            EXPECT_EQ(inside, expected);
            for (const auto& f : inside)
                EXPECT_GT(platform::file_size(platform::join_path(folder, f)).value_or(0), 0u) << f;
            stems.insert(stem);
        }
        EXPECT_EQ(stems.size(), 2u) << "the two jobs shared their names";
        EXPECT_EQ(listed(tmp).size(), 2u);
        EXPECT_EQ(listed(parent), beside) << "something landed beside the temporary folder";
    }
}

// A candidate where the private folder cannot be made, as one whose path
// leaves no room for the folder's name, is passed over with its reason; with
// none left, the error names them all.
TEST(PassLog, FolderThatCannotTakeOneIsPassedOver) {
    TempDir root;
    const std::string good = root.mkdirs("good");
    // Room for the check's file name (17 characters), none for the folder's
    // (19), within the system's 4,095 characters: a path of 4,077.
    const std::string deep = folder_of_length(root.file("deep"), 4077);
    ASSERT_EQ(deep.size(), 4077u);
    ASSERT_TRUE(temp_folder({{"TMPDIR", deep}}).ok());
    const std::string missing = root.file("missing");
    auto made = private_temp_folder({{"TMPDIR", deep}, {"", missing}, {"", good}}, "qoro_passlog.");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(platform::parent_directory(made->path), good);
    EXPECT_TRUE(is_private_folder(made->path));

    auto none = private_temp_folder({{"TMPDIR", deep}, {"", missing}}, "qoro_passlog.");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Nessuna cartella temporanea utilizzabile (TMPDIR=" + deep +
                                ": File name too long (os error 36); " + missing +
                                ": No such file or directory (os error 2))");
}

namespace {

// A folder everyone may write to, without the sticky bit, where another
// account can reach it: every folder above it lets others through.
class SharedFolder {
public:
    SharedFolder() {
        for (const char* base : {"/var/tmp", "/dev/shm", "/tmp"}) {
            if (!reachable(base)) continue;
            std::string tmpl = std::string(base) + "/zelvo-shared-XXXXXX";
            if (!::mkdtemp(tmpl.data())) continue;
            path_ = tmpl;
            ::chmod(path_.c_str(), 0777);
            return;
        }
    }
    ~SharedFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    static bool reachable(std::string path) {
        for (;;) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !(st.st_mode & S_IXOTH)) return false;
            if (path == "/") return true;
            path = platform::parent_directory(path).value_or("/");
        }
    }
    std::string path_;
};

// What another account does in the shared folder between the passes, once
// it knows the names (ffmpeg's arguments are there for anyone to read):
// every entry is renamed away and replaced by one of its own (a folder
// holding files of the same names, or a file), holding statistics of
// another clip; and it tries to write into what it renamed.
struct Attack {
    struct Step {
        enum Kind { Rename, Mkdir, Plant, TryWrite } kind;
        std::string a, b;  // paths; for Plant, b is the content
    };
    std::vector<Step> steps;

    Attack(const std::string& shared, const std::map<std::string, std::string>& decoy) {
        const auto content = [&](const std::string& name) {
            for (const auto& [suffix, bytes] : decoy)
                if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                    return bytes;
            return std::string("not statistics");
        };
        for (const auto& name : platform::list_directory(shared)) {
            const std::string path = platform::join_path(shared, name);
            const std::string away = path + ".away";
            steps.push_back({Step::Rename, path, away});
            if (platform::is_directory(path)) {
                steps.push_back({Step::Mkdir, path, ""});
                for (const auto& inner : platform::list_directory(path)) {
                    steps.push_back({Step::Plant, platform::join_path(path, inner), content(inner)});
                    steps.push_back({Step::TryWrite, platform::join_path(away, inner), ""});
                }
                steps.push_back({Step::TryWrite, platform::join_path(away, "planted"), ""});
            } else {
                steps.push_back({Step::Plant, path, content(name)});
            }
        }
    }

    // Runs the steps as that account, from the root folder; the exit code
    // holds 1 when every rename worked, 2 when any write into a renamed
    // entry worked, 4 when the account could not be taken on. The child
    // only makes system calls: the program has other threads.
    int run_as(uid_t uid, gid_t gid) const {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir("/") != 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
                ::_exit(4);
            bool renamed = true, wrote = false;
            for (const auto& s : steps) {
                switch (s.kind) {
                case Step::Rename: renamed = ::rename(s.a.c_str(), s.b.c_str()) == 0 && renamed; break;
                case Step::Mkdir: ::mkdir(s.a.c_str(), 0777); break;
                case Step::Plant: {
                    const int fd = ::open(s.a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
                    if (fd >= 0) {
                        [[maybe_unused]] auto n = ::write(fd, s.b.data(), s.b.size());
                        ::close(fd);
                    }
                    break;
                }
                case Step::TryWrite: {
                    const int fd = ::open(s.a.c_str(), O_WRONLY | O_CREAT, 0666);
                    if (fd >= 0) {
                        wrote = true;
                        ::close(fd);
                    }
                    break;
                }
                }
            }
            ::_exit((renamed ? 1 : 0) | (wrote ? 2 : 0));
        }
        if (pid < 0) return -1;
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
};

}  // namespace

// Another account renames what the job made in a shared temporary folder
// between the passes and puts statistics of a shorter clip in its place,
// where x264 would fail on them: pass 2 still reads the job's own, and the
// other account can write nothing into the job's folder.
TEST(PassLog, AnotherAccountCannotSwapTheStatistics) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody";
    ASSERT_TRUE(platform::is_regular_file(clip()));
    SharedFolder shared;
    if (shared.path().empty()) GTEST_SKIP() << "no folder that another account can reach";

    // The other account's statistics: three frames of another size.
    TempDir decoy_dir;
    const std::string decoy = decoy_dir.file("decoy");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10:duration=0.3", "-c:v", "libx264",
                            "-b:v", "100k", "-pass", "1", "-passlogfile", decoy, "-an", "-f", "null", "-"}));
    const std::map<std::string, std::string> decoy_stats = {{"-0.log.mbtree", read_file(decoy + "-0.log.mbtree")},
                                                            {"-0.log", read_file(decoy + "-0.log")}};

    TempDir out_dir;
    const std::string out = out_dir.file("out.mkv");
    TmpdirScope scope(shared.path());
    auto shell = std::make_shared<RecordingShell>();
    int attack = -1;
    std::map<std::string, std::string> before;
    shell->on_emit = [&](const RecordedEvent& e) {
        if (e.name != "conversion://log" || Json::parse(e.payload) != "Pass 2/2") return;
        for (const auto& name : platform::list_directory(shared.path())) {
            const std::string path = platform::join_path(shared.path(), name);
            for (const auto& inner : platform::list_directory(path))
                before[name + "/" + inner] = read_file(platform::join_path(path, inner));
        }
        attack = Attack(shared.path(), decoy_stats).run_as(nobody->pw_uid, nobody->pw_gid);
    };
    EXPECT_EQ(run_two_pass(shell, "libx264", out), "done:Conversione completata");
    EXPECT_EQ(attack, 1) << "every entry renamed, nothing written into the job's";
    EXPECT_EQ(before.size(), 2u);
    for (const auto& [name, bytes] : before) {
        const auto slash = name.find('/');
        EXPECT_EQ(read_file(platform::join_path(shared.path(), name.substr(0, slash) + ".away" + name.substr(slash))),
                  bytes)
            << name;
    }
    auto probe = run_program(bundled_ffprobe(), {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out});
    EXPECT_EQ(probe.out, "10\n");
}
