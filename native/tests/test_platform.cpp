#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/platform.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

TEST(Platform, SystemErrorText) {
    EXPECT_EQ(platform::system_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(platform::system_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Platform, SpawnMissingProgramReportsErrno) {
    platform::Command cmd;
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
    cmd.program = "printf";
    cmd.args = {"%s\\n"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdout_mode = platform::Stdio::Pipe;
    cmd.stdin_mode = platform::Stdio::Null;
    auto p = platform::spawn(cmd);
    ASSERT_TRUE(p.ok());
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
    EXPECT_EQ(st->value, 3);
    // wait() again gives the same status; kill() after the end is a success.
    EXPECT_EQ(p->wait()->value, 3);
    EXPECT_TRUE(p->kill().ok());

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
    EXPECT_EQ(hs->value, 9);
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
    EXPECT_TRUE(platform::is_regular_file(dir.file("lf")));
    EXPECT_FALSE(platform::is_regular_file(dir.file("d")));
    EXPECT_TRUE(platform::is_directory(dir.file("ld")));
    EXPECT_FALSE(platform::is_regular_file(dir.file("broken")));
    EXPECT_FALSE(platform::is_directory(dir.file("broken")));
    EXPECT_EQ(platform::file_size(dir.file("lf")), 1u);
    auto entries = platform::list_directory(dir.path());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"broken", "d", "f", "ld", "lf"}));
    EXPECT_TRUE(platform::list_directory(dir.file("f")).empty());
}

TEST(Platform, PathsAndClock) {
    EXPECT_EQ(platform::join_path("/tmp/", "a"), "/tmp/a");
    EXPECT_EQ(platform::join_path("/tmp", "a"), "/tmp/a");
    EXPECT_EQ(platform::parent_directory("/a/b/c"), "/a/b");
    EXPECT_EQ(platform::parent_directory("/a"), "/");
    EXPECT_EQ(platform::parent_directory("/"), std::nullopt);
    auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(platform::is_regular_file(*exe));
    auto t = platform::unix_time_nanos();
    EXPECT_GT(t, static_cast<platform::u128>(1700000000) * 1000000000u);
    EXPECT_EQ(platform::u128_to_decimal(0), "0");
    EXPECT_EQ(platform::u128_to_decimal(static_cast<platform::u128>(1) << 100),
              "1267650600228229401496703205376");
}

TEST(Platform, NulBytesNeverShortenAPathOrArgument) {
    TempDir dir;
    write_file(dir.file("a"), "x");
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
    EXPECT_EQ(p.error(), EINVAL);
}
