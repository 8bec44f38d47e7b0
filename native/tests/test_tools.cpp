#include <gtest/gtest.h>

#include <filesystem>

#include "engine/tools.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

namespace {

void touch(const TempDir& d, const std::string& rel) { write_file(d.file(rel), "x"); }

std::string nested(int levels, const std::string& name) {
    std::string p;
    for (int i = 0; i < levels; ++i) p += "l" + std::to_string(i) + "/";
    return p + name;
}

}  // namespace

TEST(ToolSearch, PlacesAreTriedInOrderNameFirst) {
    struct Case {
        std::vector<std::string> files;
        std::string expected;  // relative to the base; empty: not found
    };
    for (const Case& c : std::vector<Case>{
             {{"ffmpeg.exe", "ffmpeg/ffmpeg.exe"}, "ffmpeg.exe"},
             {{"ffmpeg/ffmpeg.exe", "resources/ffmpeg/ffmpeg.exe"}, "ffmpeg/ffmpeg.exe"},
             // "ffmpeg.exe" is tried in all three places before "ffmpeg" anywhere.
             {{"ffmpeg", "resources/ffmpeg/ffmpeg.exe"}, "resources/ffmpeg/ffmpeg.exe"},
             {{"resources/ffmpeg/ffmpeg"}, "resources/ffmpeg/ffmpeg"},
             // A subfolder of resources/ffmpeg: only the depth-10 search of the base finds it.
             {{"resources/ffmpeg/bin/ffmpeg"}, "resources/ffmpeg/bin/ffmpeg"},
             // Seven levels below base/ffmpeg: missed by the depth-6 search, found by the
             // depth-10 one (eight below the base).
             {{"ffmpeg/" + nested(7, "ffmpeg.exe")}, "ffmpeg/" + nested(7, "ffmpeg.exe")},
             {{nested(10, "ffmpeg")}, nested(10, "ffmpeg")},
             {{nested(11, "ffmpeg")}, ""},
         }) {
        TempDir d;
        for (const auto& f : c.files) touch(d, f);
        auto hit = find_tool_in_dir(d.path(), kFfmpegNames);
        if (c.expected.empty())
            EXPECT_FALSE(hit) << c.files[0];
        else
            EXPECT_EQ(hit, d.file(c.expected)) << c.files[0];
    }
}

TEST(ToolSearch, FolderNamedLikeTheToolIsNoHitAndLinkLoopsEnd) {
    TempDir d;
    d.mkdirs("a/ffmpeg.exe");  // a folder, not a file
    std::filesystem::create_directory_symlink(d.path(), d.file("a/loop"));
    EXPECT_FALSE(find_tool_in_dir(d.path(), kFfmpegNames));
}

TEST(ToolSearch, LastListedSubfolderIsSearchedFirst) {
    TempDir d;
    touch(d, "x/ffmpeg");
    touch(d, "y/ffmpeg");
    auto listing = platform::list_directory(d.path());
    ASSERT_EQ(listing.size(), 2u);
    auto hit = search_tool_tree(d.path(), kFfmpegNames, 10);
    EXPECT_EQ(hit, d.file(listing[1] + "/ffmpeg"));
}

TEST(ResolveTools, CachesAndCompletesAPartialCache) {
    TempDir res, exe;
    touch(res, "resources/ffmpeg/ffmpeg");
    auto shell = std::make_shared<RecordingShell>();
    shell->resource = res.path();
    shell->exe_dir = exe.path();
    ConversionState& state = *shell->state();

    auto first = resolve_tools(*shell, state);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->ffmpeg, res.file("resources/ffmpeg/ffmpeg"));
    EXPECT_FALSE(first->ffprobe);

    // ffprobe appears beside the executable: the next call completes the cache.
    touch(exe, "ffprobe");
    auto second = resolve_tools(*shell, state);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ffprobe, exe.file("ffprobe"));

    // A complete cache is returned unchanged, even when the files are gone.
    std::filesystem::remove_all(res.file("resources"));
    auto third = resolve_tools(*shell, state);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, *second);
}

TEST(ResolveTools, FfprobeIsSoughtOnlyInTheFolderThatGaveFfmpeg) {
    TempDir res, exe;
    touch(res, "ffmpeg");
    touch(exe, "ffmpeg");
    touch(exe, "ffprobe");
    auto shell = std::make_shared<RecordingShell>();
    shell->resource = res.path();
    shell->exe_dir = exe.path();
    auto r = resolve_tools(*shell, *shell->state());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ffmpeg, res.file("ffmpeg"));
    EXPECT_FALSE(r->ffprobe);
}

TEST(ResolveTools, NotFoundAndMarkedLock) {
    auto shell = std::make_shared<RecordingShell>();  // no folders at all
    auto r = resolve_tools(*shell, *shell->state());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kToolsNotFound);
    EXPECT_EQ(r.error().size(), 110u);  // 109 characters; à takes two bytes

    // A holder that fails marks the lock; the cache then counts as empty and
    // nothing is stored, but the fresh result is still returned.
    TempDir res;
    touch(res, "ffmpeg");
    shell->resource = res.path();
    try {
        auto guard = shell->state()->tools.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(shell->state()->tools.lock().marked());
    auto a = resolve_tools(*shell, *shell->state());
    ASSERT_TRUE(a);
    EXPECT_FALSE(shell->state()->tools.lock()->has_value());
    std::filesystem::remove(res.file("ffmpeg"));
    EXPECT_FALSE(resolve_tools(*shell, *shell->state()));  // searched afresh
}

TEST(ResolveTools, InvalidUnicodeInPathBecomesReplacementCharacter) {
    TempDir d;
    touch(d, "bad\xFF/ffmpeg");
    auto shell = std::make_shared<RecordingShell>();
    shell->resource = d.path();
    auto r = resolve_tools(*shell, *shell->state());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ffmpeg, d.path() + "/bad\xEF\xBF\xBD/ffmpeg");
}
