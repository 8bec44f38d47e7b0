// A conversion counts as done only when its file is there and whole: real
// ffmpeg on a disk that fills as it writes the file's index, and on a folder
// that is removed while it writes.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "conversion_fake.hpp"
#include "engine/conversion.hpp"
#include "platform/platform.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

class FinishedOutput : public testing::Test {
protected:
    void SetUp() override { shell_->resource = build_dir() + "/resources"; }

    // A clip of 60 s: 64x64 with a tone. Its MP4 index is tens of
    // kilobytes, written after all of the media data.
    std::string clip() {
        const std::string file = dir_.file("clip.mp4");
        EXPECT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=60", "-f", "lavfi",
                                "-i", "sine=frequency=440:duration=60", "-c:v", "libx264", "-preset",
                                "ultrafast", "-c:a", "aac", "-shortest", file}));
        return file;
    }

    ConvertRequest request(const std::string& input, const std::string& output) const {
        ConvertRequest r;
        r.input_path = input;
        r.output_path = output;
        r.container = "mp4";
        r.hw = "none";
        r.vcodec = "h264";
        r.acodec = "aac";
        return r;
    }

    // Runs the request to its end; its one end event as "done:..." or
    // "error:...".
    std::string convert(const ConvertRequest& r) {
        shell_ = std::make_shared<RecordingShell>();
        shell_->resource = build_dir() + "/resources";
        shell_->on_emit = on_emit_;
        EXPECT_TRUE(start_conversion(shell_, *shell_->state(), r));
        EXPECT_TRUE(eventually([&] {
            return shell_->count("conversion://done") + shell_->count("conversion://error") > 0;
        }, std::chrono::seconds(240)));
        std::string end;
        for (const auto& e : shell_->events())
            if (e.name == "conversion://done" || e.name == "conversion://error")
                end = e.name.substr(13) + ":" + Json::parse(e.payload).get<std::string>();
        return end;
    }

    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& p : payloads(*shell_, "conversion://log")) out.push_back(Json::parse(p));
        return out;
    }

    TempDir dir_;
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
    std::function<void(const RecordedEvent&)> on_emit_;
};

// The top-level boxes of an MP4 file: name, offset, size.
struct Box {
    std::string type;
    std::uint64_t offset, size;
};
std::vector<Box> top_level_boxes(const std::string& bytes) {
    std::vector<Box> out;
    std::uint64_t at = 0;
    while (at + 8 <= bytes.size()) {
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
        if (size < 8) break;
        out.push_back({bytes.substr(at + 4, 4), at, size});
        at += size;
    }
    return out;
}

// A small file system of its own for the output, removed at the end.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    SmallDisk(const std::string& where, std::uint64_t bytes) : path(where) {
        std::filesystem::create_directories(path);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted = ::mount("zelvo-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) (void)::umount2(path.c_str(), MNT_DETACH);
    }
};

}  // namespace

TEST_F(FinishedOutput, DiskThatFillsWhileTheIndexIsWritten) {
    const std::string input = clip();
    // The same conversion on a roomy disk shows where the media data ends
    // and how long the index after it is.
    const std::string roomy = dir_.file("roomy.mp4");
    ASSERT_EQ(convert(request(input, roomy)), "done:Conversione completata");
    const auto boxes = top_level_boxes(read_file(roomy));
    ASSERT_GE(boxes.size(), 2u);
    ASSERT_EQ(boxes[boxes.size() - 2].type, "mdat");
    ASSERT_EQ(boxes.back().type, "moov");
    constexpr std::uint64_t page = 4096;
    const std::uint64_t media_end = boxes.back().offset;
    const std::uint64_t room = (media_end + page - 1) / page * page + page;
    ASSERT_LT(room + page, media_end + boxes.back().size) << "the index would fit";

    SmallDisk disk(dir_.file("stick"), room);
    if (!disk.mounted) GTEST_SKIP() << "no permission to mount a small file system here";
    const std::string output = disk.path + "/film.mp4";
    EXPECT_EQ(convert(request(input, output)),
              "error:File di output incompleto: Error writing trailer of " + output +
                  ": No space left on device");
    const auto lines = logs();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Error closing file " + output + ": No space left on device"),
              lines.end());
    // What ffmpeg wrote stays where it is.
    EXPECT_TRUE(platform::is_regular_file(output));
}

TEST_F(FinishedOutput, FolderRemovedWhileFfmpegWrites) {
    const std::string input = dir_.file("short.mp4");
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v",
                            "libx264", "-preset", "ultrafast", input}));
    // The folder goes at ffmpeg's first progress report, which comes once
    // its output is open; ffmpeg writes on into the removed file.
    const std::string folder = dir_.mkdirs("stick/video");
    const std::string output = folder + "/film.mp4";
    bool removed = false;
    on_emit_ = [&](const RecordedEvent& e) {
        if (e.name != "conversion://progress" || removed) return;
        removed = true;
        std::filesystem::remove_all(folder);
    };
    EXPECT_EQ(convert(request(input, output)),
              "error:File di output non trovato al termine della conversione: " + output);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(std::filesystem::exists(folder));
}
