// A conversion counts as done only when its file is there and whole: real
// ffmpeg on a disk that fills as it writes the file's index, and on a folder
// that is removed while it writes; and a whole file counts as done whatever
// its input's tags and the names say.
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

    // A clip of that many seconds: 64x64 at 25 fps with a tone, with those
    // tags ("key=value", kept as they are, line feeds and all). The MP4
    // index of 60 s is tens of kilobytes, written after all of the media
    // data.
    std::string clip(const std::string& name, int seconds, const std::vector<std::string>& tags = {}) {
        const std::string file = dir_.file(name);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        const std::string length = std::to_string(seconds);
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=" + length,
                                         "-f", "lavfi", "-i", "sine=frequency=440:duration=" + length,
                                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                         "-movflags", "use_metadata_tags"};
        for (const auto& t : tags) args.insert(args.end(), {"-metadata", t});
        args.insert(args.end(), {"-shortest", file});
        EXPECT_TRUE(run_ffmpeg(args));
        return file;
    }

    // The file's container tags, as ffprobe reads them.
    static Json tags_of(const std::string& file) {
        const auto out = run_program(bundled_ffprobe(), {"-v", "error", "-show_entries", "format_tags",
                                                         "-of", "json", file});
        return Json::parse(out.out)["format"]["tags"];
    }

    // The video frames of a file, each decoded.
    static std::string frames_of(const std::string& file) {
        return run_program(bundled_ffprobe(), {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                               file})
            .out;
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
    explicit SmallDisk(const std::string& where) : path(where) { std::filesystem::create_directories(path); }
    bool mount(std::uint64_t bytes) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        mounted = ::mount("zelvo-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        return mounted;
    }
    ~SmallDisk() {
        if (mounted) (void)::umount2(path.c_str(), MNT_DETACH);
    }
};

}  // namespace

TEST_F(FinishedOutput, DiskThatFillsWhileTheIndexIsWritten) {
    SmallDisk disk(dir_.file("stick"));
    const std::string output = disk.path + "/film.mp4";
    // A tag that tells of another failure of this output in ffmpeg's words:
    // the error names the real one.
    const std::string input =
        clip("clip.mp4", 60, {"x\nError closing file " + output + ": Input/output error=1"});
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

    if (!disk.mount(room)) GTEST_SKIP() << "no permission to mount a small file system here";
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

// Names and tags are printed by ffmpeg as they are, so that a line feed in
// them starts a line of ffmpeg's log with whatever follows: ffmpeg's words
// for an output it could not finish, even naming this very output. Each
// conversion still ends done, with all 75 frames.
TEST_F(FinishedOutput, TextInTagsAndNamesNeverFailsAWholeFile) {
    const std::string out_dir = dir_.mkdirs("out");
    const std::string film = out_dir + "/film.mp4";
    const std::string trailer = "Error writing trailer of " + film + ": No space left on device";
    const std::string closing = "Error closing file " + film + ": No space left on device";
    struct Case {
        std::string input;               // the input's name
        std::vector<std::string> tags;   // the input's tags
        std::string output;              // the output's path
    } cases[] = {
        {"key.mp4", {"x\nError writing trailer of x=1", "y\n" + trailer + "=2", "z\n" + closing + "=3"}, film},
        {"value.mp4", {"title=v\n" + trailer, "comment=\n" + closing + "\n"}, film},
        {"plain.mp4", {}, out_dir + "/a\nError writing trailer of y.mkv"},
        {"plain.mp4", {}, out_dir + "/b\nError closing file b.mp4: No space left on device\n.mp4"},
        {"in\nError closing file z.mp4", {}, film},
        // The input's path holds this output's path; its folders are made.
        {"in\n" + trailer + "\n" + closing + "\n.mp4", {}, film},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " -> " + c.output);
        const std::string input = dir_.file(c.input);
        if (!platform::is_regular_file(input)) {
            clip(c.input, 3, c.tags);
            // The tags are in the file as they were given.
            const Json tags = tags_of(input);
            for (const auto& t : c.tags) {
                const auto eq = t.rfind('=');
                ASSERT_TRUE(tags.contains(t.substr(0, eq))) << tags.dump();
                EXPECT_EQ(tags[t.substr(0, eq)], t.substr(eq + 1));
            }
        }
        ConvertRequest r = request(input, c.output);
        r.container = c.output.substr(c.output.rfind('.') + 1);
        if (r.container != "mp4") r.container = "mkv";
        EXPECT_EQ(convert(r), "done:Conversione completata");
        EXPECT_EQ(frames_of(c.output), "75\n");
        std::filesystem::remove(c.output);
    }
}
