/*
 * Exercises the platform layer against the real system: error text, process spawning with argument
 * vectors, descriptor passing, exit status and kill, file tests, path helpers, the clock and
 * private directories. A spawn returns an Expected whose error() is an errno number. A spawned
 * child is driven in a fixed order: build a Command, spawn it, read any piped output to its end,
 * then wait(). Reading before waiting keeps a child that fills its pipe from blocking forever.
 * Several checks list /proc/self/fd, so they need Linux.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/platform.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

TEST(Platform, SystemErrorText) {
    // The text is the system's message plus the number in "(os error N)" form; the expected
    // strings assume Linux numbering and glibc wording.
    EXPECT_EQ(platform::system_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(platform::system_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Platform, SpawnMissingProgramReportsErrno) {
    platform::Command cmd;
    // An absolute path that does not exist and a bare name that no PATH entry holds both come back
    // as ENOENT, not as a generic failure.
    cmd.program = "/nonexistent/ffmpeg";
    auto p = platform::spawn(cmd);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), ENOENT);
    cmd.program = "zelvo-no-such-program-on-path";
    auto q = platform::spawn(cmd);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), ENOENT);
}

TEST(Platform, SpawnPassesArgumentsVerbatimAndFindsBareNamesOnPath) {
    TempDir dir;
    // A shell would split, glob or expand these; an argument vector keeps them.
    const std::vector<std::string> args = {"a b", "$HOME", "*", "'q'", "", "è\"\\"};
    platform::Command cmd;
    // A bare name, so it must be found through PATH; printf repeats "%s\n" for each argument, so
    // every argument becomes one line and the empty one an empty line.
    cmd.program = "printf";
    cmd.args = {"%s\\n"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdout_mode = platform::Stdio::Pipe;
    cmd.stdin_mode = platform::Stdio::Null;
    auto p = platform::spawn(cmd);
    ASSERT_TRUE(p.ok());
    // Drained before wait() so the child can never block on a full pipe.
    auto out = platform::read_to_end(p->stdout_pipe);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, "a b\n$HOME\n*\n'q'\n\nè\"\\\n");
    auto st = p->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
}

TEST(Platform, NoDescriptorLeaksIntoChildren) {
    // A descriptor opened without close-on-exec must not reach the child either.
    int stray = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    TempDir dir;
    const std::string script = dir.file("fds.sh");
    // Lists one entry per open descriptor of the listing process, one a line.
    write_script(script, "ls /proc/self/fd");
    platform::Command cmd;
    cmd.program = script;
    cmd.stdout_mode = platform::Stdio::Pipe;
    cmd.stderr_mode = platform::Stdio::Pipe;
    cmd.stdin_mode = platform::Stdio::Null;
    auto p = platform::spawn(cmd);
    ASSERT_TRUE(p.ok());
    auto out = platform::read_to_end(p->stdout_pipe);
    (void)p->wait();
    ::close(stray);
    // 0, 1, 2 and the descriptor ls opens for the listing itself.
    auto lines = std::count(out->begin(), out->end(), '\n');
    // The stray descriptor would make a fifth line.
    EXPECT_LE(lines, 4) << *out;
}

TEST(Platform, ExitStatusAndSignals) {
    TempDir dir;
    write_script(dir.file("exit3.sh"), "exit 3");
    platform::Command cmd;
    cmd.program = dir.file("exit3.sh");
    auto p = platform::spawn(cmd);
    ASSERT_TRUE(p.ok());
    auto st = p->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->signaled);
    // A normal exit leaves signaled false and puts the exit code in value.
    EXPECT_EQ(st->value, 3);
    // wait() again gives the same status; kill() after the end is a success.
    EXPECT_EQ(p->wait()->value, 3);
    EXPECT_TRUE(p->kill().ok());

    // exec makes sleep take the script's pid, so the kill reaches the sleeping process itself and
    // not just a shell.
    write_script(dir.file("hang.sh"), "exec sleep 1000");
    cmd.program = dir.file("hang.sh");
    auto h = platform::spawn(cmd);
    ASSERT_TRUE(h.ok());
    const int pid = h->pid();
    EXPECT_TRUE(process_alive(pid));
    EXPECT_TRUE(h->kill().ok());
    EXPECT_TRUE(h->kill().ok());  // a zombie still counts as terminated
    auto hs = h->wait();
    ASSERT_TRUE(hs.ok());
    EXPECT_TRUE(hs->signaled);
    // When signaled, value holds the signal number; 9 is SIGKILL.
    EXPECT_EQ(hs->value, 9);
    // wait() has reaped the child, so the pid no longer names a live process.
    EXPECT_FALSE(process_alive(pid));
}

TEST(Platform, FileTestsFollowLinks) {
    TempDir dir;
    write_file(dir.file("f"), "x");
    dir.mkdirs("d");
    std::filesystem::create_symlink(dir.file("f"), dir.file("lf"));
    std::filesystem::create_symlink(dir.file("d"), dir.file("ld"));
    std::filesystem::create_symlink(dir.file("missing"), dir.file("broken"));
    EXPECT_TRUE(platform::is_regular_file(dir.file("f")));
    // Symbolic links are followed: lf counts as a regular file and ld as a directory, while a
    // dangling link is neither.
    EXPECT_TRUE(platform::is_regular_file(dir.file("lf")));
    EXPECT_FALSE(platform::is_regular_file(dir.file("d")));
    EXPECT_TRUE(platform::is_directory(dir.file("ld")));
    EXPECT_FALSE(platform::is_regular_file(dir.file("broken")));
    EXPECT_FALSE(platform::is_directory(dir.file("broken")));
    EXPECT_EQ(platform::file_size(dir.file("lf")), 1u);
    auto entries = platform::list_directory(dir.path());
    // Sorted because the listing's order is not fixed; entries are bare names, with no "." or
    // "..", and the dangling link is listed too.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"broken", "d", "f", "ld", "lf"}));
    // Listing something that is not a directory gives an empty vector, not an error.
    EXPECT_TRUE(platform::list_directory(dir.file("f")).empty());
}

TEST(Platform, PathsAndClock) {
    EXPECT_EQ(platform::join_path("/tmp/", "a"), "/tmp/a");
    // A separator is added only when the first part lacks one.
    EXPECT_EQ(platform::join_path("/tmp", "a"), "/tmp/a");
    EXPECT_EQ(platform::parent_directory("/a/b/c"), "/a/b");
    EXPECT_EQ(platform::parent_directory("/a"), "/");
    // The root has no parent, so nullopt, while "/a" gives "/".
    EXPECT_EQ(platform::parent_directory("/"), std::nullopt);
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(platform::is_regular_file(*exe));
    auto t = platform::unix_time_nanos();
    // Nanoseconds, not seconds: the bound is 1700000000 seconds times 10^9, which also needs more
    // than 32 bits.
    EXPECT_GT(t, static_cast<platform::u128>(1700000000) * 1000000000u);
    EXPECT_EQ(platform::u128_to_decimal(0), "0");
    // 2^100 is past the 64-bit range, so this needs the full 128-bit conversion; it has 31 digits.
    EXPECT_EQ(platform::u128_to_decimal(static_cast<platform::u128>(1) << 100),
              "1267650600228229401496703205376");
}

TEST(Platform, NulBytesNeverShortenAPathOrArgument) {
    TempDir dir;
    write_file(dir.file("a"), "x");
    // Passed through c_str() this would stop at the NUL and name the real file "a"; every call
    // must refuse it instead.
    const std::string cut = dir.file("a") + std::string("\0.mp4", 5);
    EXPECT_FALSE(platform::is_regular_file(cut));
    EXPECT_FALSE(platform::file_size(cut));
    EXPECT_FALSE(platform::ReadFile::open(cut).ok());
    EXPECT_TRUE(platform::list_directory(dir.path() + std::string("\0x", 2)).empty());
    platform::Command cmd;
    cmd.program = "true";
    cmd.args = {std::string("a\0b", 3)};
    auto p = platform::spawn(cmd);
    ASSERT_FALSE(p.ok());
    // An argument holding a NUL cannot become a C string whole, so spawn fails with EINVAL instead
    // of passing "a".
    EXPECT_EQ(p.error(), EINVAL);
}

// A passed descriptor reaches the child under its number, also when that
// number is one of the program's other descriptors, passed under another
// number itself; nothing else comes along.
TEST(Platform, SpawnPassesDescriptorsUnderTheirNumbers) {
    TempDir dir;
    write_file(dir.mkdirs("a") + "/f", "in a\n");
    write_file(dir.mkdirs("b") + "/f", "in b\n");
    // Both are opened close-on-exec, so their reaching the child shows that passed descriptors
    // arrive despite that flag.
    platform::Fd a(::open(dir.file("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::Fd b(::open(dir.file("b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(a.valid() && b.valid());
    // a goes under b's number and b under a's, so placing one would overwrite the other unless
    // spawn moves them with care.
    const int na = b.get(), nb = a.get();  // swapped
    platform::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", "cat /proc/self/fd/" + std::to_string(na) + "/f /proc/self/fd/" + std::to_string(nb) +
                          "/f /proc/self/fd/3/f; ls /proc/self/fd"};
    cmd.passed_fds = {{a.get(), na}, {b.get(), nb}, {b.get(), 3}};
    cmd.stdin_mode = platform::Stdio::Null;
    cmd.stdout_mode = platform::Stdio::Pipe;
    auto p = platform::spawn(cmd);
    ASSERT_TRUE(p.ok());
    const std::string out = platform::read_to_end(p->stdout_pipe).value();
    ASSERT_TRUE(p->wait()->success());
    // The output starts with "in a\nin b\nin b\n": searching from offset 10 finds the second "in
    // b" at 10, and adding 5 lands on the listing at offset 15.
    const auto listed = out.substr(out.find("in b\n", 10) + 5);
    std::set<std::string> fds;
    for (std::size_t pos = 0, nl; (nl = listed.find('\n', pos)) != std::string::npos; pos = nl + 1)
        fds.insert(listed.substr(pos, nl - pos));
    EXPECT_EQ(out.substr(0, 15), "in a\nin b\nin b\n");
    // 0, 1, 2, the three passed and the one ls lists with.
    std::set<std::string> expected = {"0", "1", "2", "3", std::to_string(na), std::to_string(nb)};
    for (const auto& e : expected) EXPECT_EQ(fds.count(e), 1u) << out;
    // At most one extra entry: the descriptor ls opens for its own listing.
    EXPECT_LE(fds.size(), expected.size() + 1) << out;

    // Targets 0 and 2 would replace standard input or error, and -1 is no descriptor, so each is
    // refused with EINVAL.
    for (const int bad : {0, 2, -1}) {
        cmd.passed_fds = {{a.get(), bad}};
        auto q = platform::spawn(cmd);
        ASSERT_FALSE(q.ok());
        EXPECT_EQ(q.error(), EINVAL);
    }
}

// A private folder is new, this user's and closed to everyone else whatever
// the umask; a child reaches it through its descriptor after its name has
// gone; where none can be made the reason is the system's.
TEST(Platform, PrivateDirectories) {
    TempDir dir;
    std::vector<std::string> made;
    std::vector<platform::PrivateDirectory> held;
    // Under a plain mkdir with mode 0700, a umask of 0277 would give 0500 and 0777 would give
    // 0000; each case must still come out 0700.
    for (const mode_t mask : {0000, 0022, 0277, 0777}) {
        const mode_t old = ::umask(mask);
        auto d = platform::create_private_directory(dir.path(), "pre.");
        ::umask(old);
        ASSERT_TRUE(d.ok()) << d.error();
        struct stat st;
        ASSERT_EQ(::lstat(d->path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << mask;
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(platform::parent_directory(d->path), dir.path());
        const std::string name = d->path.substr(dir.path().size() + 1);
        EXPECT_EQ(name.substr(0, 4), "pre.");
        // "pre." plus six generated characters.
        EXPECT_EQ(name.size(), 10u);
        EXPECT_TRUE(platform::list_directory(d->path).empty());
        made.push_back(d->path);
        // The PrivateDirectory is kept so its descriptor stays open for the renaming check below.
        held.push_back(std::move(*d));
    }
    std::sort(made.begin(), made.end());
    // No two of the four calls gave the same name.
    EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());

    // Renamed away: the passed descriptor still leads to it.
    std::filesystem::rename(held[0].path, dir.file("moved"));
    platform::Command cmd;
    cmd.program = "/bin/sh";
    // The child writes through /proc/self/fd/5, so it finds the directory by descriptor even after
    // its old name is gone.
    cmd.args = {"-c", "echo x > " + platform::passed_directory_path(5) + "/f"};
    cmd.passed_fds = {{held[0].fd.get(), 5}};
    auto p = platform::spawn(cmd);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(p->wait()->success());
    EXPECT_EQ(read_file(dir.file("moved/f")), "x\n");
    EXPECT_EQ(platform::passed_directory_path(3), "/proc/self/fd/3");

    write_file(dir.file("file"), "");
    struct Case {
        std::string dir;
        int error;
    };
    // The parent is missing, is a regular file, or holds a NUL; each failure must carry that
    // errno.
    for (const auto& c : {Case{dir.file("missing"), ENOENT}, Case{dir.file("file"), ENOTDIR},
                          Case{dir.path() + std::string("\0x", 2), EINVAL}}) {
        auto d = platform::create_private_directory(c.dir, "pre.");
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error(), c.error) << c.dir;
    }
}
