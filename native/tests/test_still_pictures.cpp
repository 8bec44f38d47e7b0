// Inputs whose video is one still picture, through the bundled ffmpeg: the
// cover of a song (MP3, FLAC, M4A) under a trim and a frame rate, a video of
// a single frame at a rate slower than its own length, and rates given by
// name. Each output is judged by its picture: its first frame, shrunk to a
// small gray image, must be the picture of its source and not another one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "conversion_fake.hpp"
#include "engine/background.hpp"
#include "engine/conversion.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

using Strings = std::vector<std::string>;

// Pictures are compared as 32x24 gray images, by the mean absolute
// difference of their pixels (0..255). An encoded copy of a picture stays
// within a few levels of it; the two pictures of the suite differ by far
// more than that, and so does the first one from its mirror image.
constexpr double kSamePicture = 12;
constexpr double kOtherPicture = 30;

// The end event of a job that went well.
constexpr std::string_view kDone = "done:Conversione completata";

class StillPicture : public testing::Test {
protected:
    static void SetUpTestSuite() { media_ = new TempDir; }
    static void TearDownTestSuite() {
        pictures_.clear();
        delete media_;
        media_ = nullptr;
    }

    // Each test has its own output folder, and its own temporary folder for
    // the pass logs.
    void SetUp() override {
        if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
        work_ = std::make_unique<TempDir>();
        out_dir_ = work_->mkdirs("out");
        ::setenv("TMPDIR", work_->mkdirs("tmp").c_str(), 1);
        renew();
    }
    void TearDown() override {
        // No worker or log forwarder of this test may outlive its folders.
        EXPECT_TRUE(background::wait_idle(std::chrono::seconds(60)));
        if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        work_.reset();
    }

    // A new shell for the next case of a table.
    void renew() {
        shell_ = std::make_shared<RecordingShell>();
        shell_->resource = build_dir() + "/resources";
    }

    // A file of the suite's, made on its first use:
    // - picture.png and other.png, two 160x120 pictures of different
    //   sources, and picture-mirrored.png, the first one mirrored;
    // - cover.mp3, cover.flac, cover.m4a: 5 s of sound with picture.png as
    //   their only video stream, an attached picture;
    // - frame.mp4: one H.264 frame of other.png and nothing else;
    //   frame.mkv: the same frame with 5 s of sound;
    // - clip.mkv: 3 s of a moving picture at 25 fps with sound, both from 0
    //   (FLAC has no encoder delay to move the picture by).
    static std::string media(const std::string& name) {
        const std::string file = media_->file(name);
        if (platform::is_regular_file(file)) return file;
        Strings args;
        if (name == "picture.png") {
            args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=1", "-frames:v", "1"};
        } else if (name == "other.png") {
            args = {"-f", "lavfi", "-i", "mandelbrot=size=160x120:rate=1", "-frames:v", "1"};
        } else if (name == "picture-mirrored.png") {
            args = {"-i", media("picture.png"), "-vf", "hflip"};
        } else if (name == "cover.mp3" || name == "cover.flac" || name == "cover.m4a") {
            const std::string ext = name.substr(name.rfind('.') + 1);
            const char* sound = ext == "mp3" ? "libmp3lame" : ext == "flac" ? "flac" : "aac";
            args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-i", media("picture.png"),
                    "-map", "0:a", "-map", "1:v", "-c:a", sound, "-c:v", "png", "-disposition:v", "attached_pic"};
        } else if (name == "frame.mp4" || name == "frame.mkv") {
            // The picture is read once: one frame of 40 ms. ("-frames:v 1"
            // would end the sound with it.) In Matroska, the sound's encoder
            // delay moves the frame to 23 ms.
            args = {"-i", media("other.png")};
            if (name == "frame.mkv")
                args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-c:a", "aac"});
            args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
        } else if (name == "clip.mkv") {
            args = {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=3",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                    "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac", "-shortest"};
        }
        EXPECT_FALSE(args.empty()) << name;
        args.push_back(file);
        EXPECT_TRUE(run_ffmpeg(args)) << name;
        return file;
    }

    // The picture that a source of the suite shows.
    static std::string picture_of(const std::string& input) {
        return input.rfind("cover.", 0) == 0 ? "picture.png" : "other.png";
    }

    struct Row {
        const char* input;   // a file of the suite's
        const char* output;  // its extension picks the container
        const char* vcodec;
        std::uint8_t passes;
        const char* rate;  // "": none chosen
        bool trim;         // the window from 1 s to 3 s
    };

    static std::string describe(const Row& row) {
        return std::string(row.input) + " to " + row.output + " " + row.vcodec + ", " + std::to_string(row.passes) +
               " pass, rate \"" + row.rate + "\"" + (row.trim ? ", trim 1 to 3" : "");
    }

    ConvertRequest request(const Row& row) const {
        ConvertRequest r;
        r.input_path = media(row.input);
        r.output_path = platform::join_path(out_dir_, row.output);
        r.container = r.output_path.substr(r.output_path.rfind('.') + 1);
        r.hw = "none";
        r.vcodec = row.vcodec;
        r.acodec = r.container == "webm" ? "opus" : "aac";
        r.pass_count = row.passes;
        if (row.passes == 2) r.video_bitrate_kbps = 300;
        if (*row.rate) r.framerate = row.rate;
        if (row.trim) {
            r.trim_start_seconds = 1;
            r.trim_end_seconds = 3;
        }
        return r;
    }

    // Runs the job to its end; its one end event as "done:..." or
    // "error:...". A job that did not go well adds ffmpeg's log to the
    // failure.
    std::string convert(const ConvertRequest& r) {
        auto started = start_conversion(shell_, *shell_->state(), r);
        if (!started) return "refused:" + started.error();
        const std::string end = end_of_job(*shell_);
        if (end != kDone) {
            // The forwarder's last lines may come after the end event.
            EXPECT_TRUE(background::wait_idle(std::chrono::seconds(60)));
            std::string log;
            for (const auto& line : logs()) log += "  " + line + "\n";
            ADD_FAILURE() << "ffmpeg's log:\n" << log;
        }
        return end;
    }

    std::vector<std::string> logs() const {
        Strings out;
        for (const auto& p : payloads(*shell_, "conversion://log")) out.push_back(Json::parse(p));
        return out;
    }

    // The first video frame of a file as a 32x24 gray image, its bytes; empty
    // when there is none. The picture goes through the same pixel format as
    // an encoder's input, so that a picture and its encoded copy meet on
    // the same levels.
    static std::string gray_frame(const std::string& file) {
        const auto r = run_program(bundled_ffmpeg(),
                                   {"-v", "error", "-nostdin", "-i", file, "-map", "0:v:0", "-frames:v", "1", "-vf",
                                    "format=yuv420p,scale=32:24:flags=area,format=gray", "-f", "rawvideo", "-"});
        EXPECT_EQ(r.exit_code, 0) << file;
        return r.out;
    }
    // That of a picture of the suite's, read once.
    static const std::string& gray_picture(const std::string& name) {
        auto& frame = pictures_[name];
        if (frame.empty()) frame = gray_frame(media(name));
        return frame;
    }

    static double difference(const std::string& a, const std::string& b) {
        EXPECT_EQ(a.size(), 32u * 24u);
        EXPECT_EQ(b.size(), 32u * 24u);
        if (a.size() != b.size() || a.empty()) return 255;
        double sum = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) -
                            static_cast<int>(static_cast<unsigned char>(b[i])));
        return sum / static_cast<double>(a.size());
    }

    // The output's first frame is the picture of its source: close to it,
    // and far from the suite's other picture and from its own mirror image.
    static void expect_picture(const std::string& output, const std::string& picture) {
        const std::string frame = gray_frame(output);
        ASSERT_FALSE(frame.empty()) << output << " has no video frame";
        const std::string other = picture == "picture.png" ? "other.png" : "picture.png";
        EXPECT_LE(difference(frame, gray_picture(picture)), kSamePicture) << output;
        EXPECT_GE(difference(frame, gray_picture(other)), kOtherPicture) << output;
        if (picture == "picture.png") {
            EXPECT_GE(difference(frame, gray_picture("picture-mirrored.png")), kOtherPicture) << output;
        }
    }

    static std::string probe(const std::string& file, const std::string& select, const std::string& entries) {
        Strings args = {"-v", "error"};
        if (!select.empty()) args.insert(args.end(), {"-select_streams", select});
        args.insert(args.end(), {"-show_entries", entries, "-of", "csv=p=0", file});
        const auto r = run_program(bundled_ffprobe(), args);
        EXPECT_EQ(r.exit_code, 0) << file;
        return r.out;
    }

    // The video packets of a file, "time,duration" each as ffprobe writes
    // them, in presentation order. A lone picture's packet may have no
    // duration.
    static Strings video_packets(const std::string& file) {
        const std::string listing = probe(file, "v:0", "packet=pts_time,duration_time");
        Strings out;
        for (auto line : text::split_lines(listing))
            if (!line.empty()) out.emplace_back(line);
        const auto time = [](const std::string& packet) {
            return text::parse_float(packet.substr(0, packet.find(','))).value_or(-1e9);
        };
        std::stable_sort(out.begin(), out.end(),
                         [&](const std::string& a, const std::string& b) { return time(a) < time(b); });
        return out;
    }
    static double seconds(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text::parse_float(text).value_or(-1);
    }

    // Converts a row and checks what every row holds: done, a video frame
    // that is the source's picture at the output's start, and the source's
    // sound over the window, or over its whole 5 s.
    void expect_still_picture(const Row& row) {
        SCOPED_TRACE(describe(row));
        renew();
        const auto r = request(row);
        ASSERT_EQ(convert(r), kDone);
        const auto packets = video_packets(r.output_path);
        ASSERT_GE(packets.size(), 1u);
        // At the start; Matroska may move everything by the sound
        // encoder's delay (23 ms).
        const double first = seconds(packets.front().substr(0, packets.front().find(',')));
        EXPECT_GE(first, 0) << packets.front();
        EXPECT_LE(first, 0.05) << packets.front();
        expect_picture(r.output_path, picture_of(row.input));
        if (std::string(row.input) == "frame.mp4") {
            EXPECT_EQ(probe(r.output_path, "a", "stream=codec_type"), "");
            return;
        }
        EXPECT_EQ(probe(r.output_path, "a", "stream=codec_type"), "audio\n");
        EXPECT_NEAR(seconds(probe(r.output_path, "", "format=duration")), row.trim ? 2.0 : 5.0, 0.1);
    }

    static inline TempDir* media_ = nullptr;
    static inline std::map<std::string, std::string> pictures_;
    std::optional<std::string> saved_tmpdir_;
    std::unique_ptr<TempDir> work_;
    std::string out_dir_;
    std::shared_ptr<RecordingShell> shell_;
};

}  // namespace

// The pictures that the other tests tell apart differ by far more than an
// encoded copy of one of them may, and the sources show their pictures.
TEST_F(StillPicture, ThePicturesOfTheSuiteDiffer) {
    const std::string& picture = gray_picture("picture.png");
    EXPECT_GE(difference(picture, gray_picture("other.png")), 2 * kOtherPicture);
    EXPECT_GE(difference(picture, gray_picture("picture-mirrored.png")), 2 * kOtherPicture);
    for (const char* cover : {"cover.mp3", "cover.flac", "cover.m4a"})
        EXPECT_LE(difference(gray_frame(media(cover)), picture), 1) << cover;
    for (const char* frame : {"frame.mp4", "frame.mkv"})
        EXPECT_LE(difference(gray_frame(media(frame)), gray_picture("other.png")), kSamePicture / 2) << frame;
}

// The cover under a trim stands at the window's start, with or without a
// rate, in one pass and in two; the sound is the window's.
TEST_F(StillPicture, CoverUnderATrim) {
    const Row rows[] = {
        {"cover.mp3", "mp3.mkv", "h264", 1, "", true},
        {"cover.flac", "flac-25.webm", "vp9", 1, "25", true},
        {"cover.m4a", "m4a-2997.mkv", "hevc", 1, "30000/1001", true},
        {"cover.flac", "flac-1.mkv", "h264", 1, "1", true},
        {"cover.mp3", "mp3-24-2.mkv", "h264", 2, "24", true},
        {"cover.m4a", "m4a-25-2.webm", "vp9", 2, "25", true},
        {"cover.flac", "flac-50-2.mkv", "hevc", 2, "50", true},
    };
    for (const auto& row : rows) expect_still_picture(row);
}

// Two passes of a cover without a rate, trimmed or whole: the picture gets
// one frame a second, which ffmpeg's description of the output's video
// stream names. x264 and x265 would otherwise take its 1/90000 s clock for
// its rate and refuse the bitrate as too low for it.
TEST_F(StillPicture, CoverInTwoPassesWithoutARate) {
    const Row rows[] = {
        {"cover.mp3", "mp3-trim.webm", "vp9", 2, "", true},
        {"cover.flac", "flac-trim.mkv", "h264", 2, "", true},
        {"cover.m4a", "m4a-trim.mkv", "hevc", 2, "", true},
        {"cover.m4a", "m4a.mkv", "h264", 2, "", false},
        {"cover.flac", "flac.mkv", "hevc", 2, "", false},
    };
    for (const auto& row : rows) {
        expect_still_picture(row);
        bool one_fps = false;
        for (const auto& line : logs())
            if (line.find(" Video: ") != std::string::npos && line.find(", 1 fps,") != std::string::npos)
                one_fps = true;
        EXPECT_TRUE(one_fps) << describe(row);
    }
}

// A video of one frame (40 ms) at a rate whose half frame is longer than
// that still gets its frame, alone or beside 5 s of sound, which stays
// whole; a normal rate is the control.
TEST_F(StillPicture, OneFrameAtALowRateInOnePass) {
    const Row rows[] = {
        {"frame.mp4", "frame-1.mp4", "h264", 1, "1", false},
        {"frame.mp4", "frame-05.mkv", "hevc", 1, "0.5", false},
        {"frame.mp4", "frame-25.mp4", "h264", 1, "25", false},
        {"frame.mkv", "sound-1.webm", "vp9", 1, "1", false},
        {"frame.mkv", "sound-05.mkv", "h264", 1, "0.5", false},
        {"frame.mkv", "sound-25.mkv", "hevc", 1, "25", false},
    };
    for (const auto& row : rows) expect_still_picture(row);
}

TEST_F(StillPicture, OneFrameAtALowRateInTwoPasses) {
    const Row rows[] = {
        {"frame.mp4", "frame-1.mp4", "h264", 2, "1", false},
        {"frame.mp4", "frame-05.webm", "vp9", 2, "0.5", false},
        {"frame.mp4", "frame-25.mkv", "hevc", 2, "25", false},
        {"frame.mkv", "sound-05.mkv", "hevc", 2, "0.5", false},
        {"frame.mkv", "sound-1.mkv", "h264", 2, "1", false},
        {"frame.mkv", "sound-25.webm", "vp9", 2, "25", false},
    };
    for (const auto& row : rows) expect_still_picture(row);
}

// ffmpeg's names for the common rates stand for their numbers.
TEST_F(StillPicture, CoverAtARateByName) {
    const Row rows[] = {
        {"cover.mp3", "pal.mkv", "h264", 1, "pal", true},
        {"cover.flac", "ntsc.webm", "vp9", 1, "ntsc", false},
        {"cover.m4a", "film-2.mkv", "hevc", 2, "film", true},
        {"cover.mp3", "ntsc-film-2.webm", "vp9", 2, "ntsc-film", false},
        {"cover.flac", "qpal-2.mkv", "h264", 2, "qpal", true},
        {"cover.m4a", "sntsc.mkv", "h264", 1, "sntsc", true},
    };
    for (const auto& row : rows) expect_still_picture(row);
}

// A normal video at a rate by name gets the very frames, at the same times
// and of the same lengths, that it gets at the rate's number.
TEST_F(StillPicture, VideoAtARateByNameAsAtItsNumber) {
    struct Named {
        const char* name;
        const char* number;
        double fps;
        const char* container;
        const char* vcodec;
        std::uint8_t passes;
    } names[] = {
        {"pal", "25", 25, "mkv", "h264", 1},
        {"ntsc", "30000/1001", 30000.0 / 1001, "mkv", "h264", 1},
        {"film", "24", 24, "mkv", "hevc", 1},
        {"ntsc-film", "24000/1001", 24000.0 / 1001, "mkv", "h264", 2},
        {"spal", "25", 25, "webm", "vp9", 1},
        {"qntsc", "30000/1001", 30000.0 / 1001, "mkv", "hevc", 2},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(std::string(n.name) + " against " + n.number + ", " + n.container + " " + n.vcodec + ", " +
                     std::to_string(n.passes) + " pass");
        std::vector<Strings> packets;
        for (const std::string rate : {n.name, n.number}) {
            renew();
            const std::string output =
                "clip-" + std::string(n.name) + (rate == n.name ? "-name." : "-number.") + n.container;
            const auto r = request(Row{"clip.mkv", output.c_str(), n.vcodec, n.passes, rate.c_str(), false});
            ASSERT_EQ(convert(r), kDone) << rate;
            EXPECT_EQ(probe(r.output_path, "a", "stream=codec_type"), "audio\n") << rate;
            packets.push_back(video_packets(r.output_path));
        }
        // 3 s at the number's rate.
        EXPECT_NEAR(static_cast<double>(packets[1].size()), 3 * n.fps, 1.01);
        EXPECT_EQ(packets[0], packets[1]);
    }
}
