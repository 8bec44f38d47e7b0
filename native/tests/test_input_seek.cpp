// The pieces of the seek into inputs without an index that need no tool: the
// kind of a file by its first bytes, ffprobe's numbers and JSON, and the
// options that read a stream on its own clock.
#include <gtest/gtest.h>

#include "engine/input_seek.hpp"
#include "support/support.hpp"

using namespace zelvo;
using namespace zelvo::test;

// Each case writes its head bytes to a file of its own, named after the case, and asks seek_kind
// for the kind. Anything not recognised, down to an empty file, is expected to fall back to
// Indexed.
TEST(InputSeek, KindByTheFirstBytes) {
    TempDir dir;
    // Zero-filled so the bytes after the head read as zeros. For example, bytes({0, 0, 1, 0xB9})
    // is 64 bytes long, with the four given at the front and 60 zeros after them.
    const auto bytes = [](std::initializer_list<int> head, std::size_t size = 64) {
        std::string s(size, '\0');
        std::size_t i = 0;
        for (int b : head) s[i++] = static_cast<char>(b);
        return s;
    };
    // Transport streams: a sync byte every 188, 192 or 204 bytes, wherever
    // the first packet starts.
    const auto packets = [](std::size_t size, std::size_t first, std::size_t count) {
        // The 0xff filler keeps any byte other than a packet start from matching the sync byte.
        // For example, packets(192, 4, 6) is 4 + 6 * 192 = 1156 bytes, with sync bytes at 4, 196,
        // ... 964.
        std::string s(first + size * count, '\xff');
        for (std::size_t i = 0; i < count; ++i) s[first + i * size] = '\x47';
        return s;
    };
    // Six sync bytes are expected to count as a transport stream and four not, so the head must
    // hold enough packets for the check.
    const struct {
        const char* name;
        std::string head;
        SeekKind kind;
    } cases[] = {
        {"ts", packets(188, 0, 6), SeekKind::Timestamped},
        {"m2ts", packets(192, 4, 6), SeekKind::Timestamped},
        {"ts with error correction", packets(204, 0, 6), SeekKind::Timestamped},
        {"four sync bytes only", packets(188, 0, 4), SeekKind::Indexed},
        {"program stream", bytes({0, 0, 1, 0xBA, 0x44}), SeekKind::Timestamped},
        {"PES packet", bytes({0, 0, 1, 0xE0, 0x07}), SeekKind::Timestamped},
        {"MPEG-2 video", bytes({0, 0, 1, 0xB3, 0x14}), SeekKind::Untimed},
        {"H.264 with a 3-byte start code", bytes({0, 0, 1, 0x09, 0xF0}), SeekKind::Untimed},
        {"H.264 with a 4-byte start code", bytes({0, 0, 0, 1, 0x67, 0x64, 0, 0x1F}), SeekKind::Untimed},
        {"HEVC", bytes({0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01}), SeekKind::Untimed},
        {"MP4 box of 64-bit size", bytes({0, 0, 0, 1, 'm', 'd', 'a', 't'}), SeekKind::Indexed},
        {"MP4", bytes({0, 0, 0, 0x20, 'f', 't', 'y', 'p'}), SeekKind::Indexed},
        {"Matroska", bytes({0x1A, 0x45, 0xDF, 0xA3}), SeekKind::Indexed},
        {"start code of no stream", bytes({0, 0, 1, 0xB9}), SeekKind::Indexed},
        {"shorter than a start code and its unit", bytes({0, 0, 0, 1, 0x67}, 6), SeekKind::Indexed},
        {"empty", "", SeekKind::Indexed},
    };
    // The case name doubles as the file name, so no two cases share a file.
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        write_file(path, c.head);
        EXPECT_EQ(seek_kind(path), c.kind) << c.name;
    }
    // A path that cannot be read as a file, whether missing or a directory, gives the fallback
    // kind rather than an error.
    EXPECT_EQ(seek_kind(dir.file("missing")), SeekKind::Indexed);
    EXPECT_EQ(seek_kind(dir.path()), SeekKind::Indexed);
}

// The cases show that only plain decimal digits with an optional sign are accepted, and that
// sub-microsecond parts round towards minus infinity. For example, 1.9 µs becomes 1, and -1.1 µs
// becomes -2.
TEST(InputSeek, MicrosecondsOfFfprobesNumbers) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"3601.376778", 3601376778},
        {"0.025056", 25056},
        {"-0.021333", -21333},
        {"12", 12000000},
        {"1.5", 1500000},
        {"+2.25", 2250000},
        {"0.0000019", 1},     // below the microsecond: down
        {"-0.0000011", -2},   // towards minus infinity
        {"-0.0000010", -1},
        {"", std::nullopt},
        {"N/A", std::nullopt},
        {"1.", std::nullopt},
        {".5", std::nullopt},
        {"1e3", std::nullopt},
        {"1.2.3", std::nullopt},
        {" 1", std::nullopt},
        {"1234567890123", std::nullopt},  // more seconds than any file lasts
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(decimal_micros(text), want) << text;

    // micros_text always prints six decimals. The int64 minimum case checks that the most negative
    // value prints in full.
    const std::pair<std::int64_t, const char*> texts[] = {
        {3603676778, "3603.676778"}, {-3603676778, "-3603.676778"}, {0, "0.000000"},
        {-5, "-0.000005"},           {1000000, "1.000000"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"},
    };
    for (const auto& [us, want] : texts) EXPECT_EQ(micros_text(us), want) << us;

    // What ffmpeg reads from "-ss" with the time written with three decimals.
    EXPECT_EQ(millis_micros(2.3), 2300000);
    EXPECT_EQ(millis_micros(590), 590000000);
    // 0.0625 s is 62.5 ms; the tie goes to the even 62, which gives 62000.
    EXPECT_EQ(millis_micros(0.0625), 62000);  // ties to even
    // 1234.5678 ms rounds to 1235 ms, which gives 1235000 µs.
    EXPECT_EQ(millis_micros(1.2345678), 1235000);
}

// The times are decimal seconds turned into microseconds. For example, "3609.400000" becomes
// 3609400000, and a flags string starting with K marks a key packet.
TEST(InputSeek, FactsFromFfprobesJson) {
    // A transport stream's listing: its start, a cover-less video stream
    // after the sound, and packets of that stream and of another.
    const auto facts = input_facts_from_json(R"({"packets":[
        {"stream_index":1,"pts_time":"3609.400000","dts_time":"3609.320000","flags":"K_"},
        {"stream_index":1,"dts_time":"3609.360000","flags":"__"},
        {"stream_index":0,"pts_time":"3609.380000","dts_time":"3609.380000","flags":"K_"},
        {"stream_index":1,"pts_time":"3609.480000","flags":"__"},
        {"stream_index":1,"flags":"K_"}],
      "programs":[],
      "streams":[{"index":1,"codec_name":"h264","codec_type":"video","avg_frame_rate":"30000/1001",
                  "disposition":{"attached_pic":0}}],
      "format":{"start_time":"3601.376778"}})");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->start_us, 3601376778);
    EXPECT_FALSE(facts->cover_only);
    EXPECT_EQ(facts->video_index, 1);
    EXPECT_EQ(facts->video_codec, "h264");
    EXPECT_DOUBLE_EQ(facts->video_rate.value_or(0), 30000.0 / 1001);
    // Only packets of the chosen video stream (index 1) are kept, in order, and the stream-0
    // packet is dropped. A missing pts_time or dts_time becomes an empty optional rather than
    // skipping the packet.
    EXPECT_EQ(facts->packets, (std::vector<VideoPacket>{{3609400000, 3609320000, true},
                                                         {std::nullopt, 3609360000, false},
                                                         {3609480000, std::nullopt, false},
                                                         {std::nullopt, std::nullopt, true}}));

    // A song: its only video is the cover; a cover beside a real video is
    // passed over for it.
    const auto song = input_facts_from_json(
        R"({"streams":[{"index":1,"codec_type":"video","disposition":{"attached_pic":1}}],"format":{"start_time":"0.025056"}})");
    ASSERT_TRUE(song);
    EXPECT_TRUE(song->cover_only);
    EXPECT_FALSE(song->video_index);
    // The cover at index 0 is passed over for the stream at index 2. A rate of "0/0" yields no
    // rate, and a format without start_time yields no start.
    const auto both = input_facts_from_json(
        R"({"streams":[{"index":0,"codec_type":"video","disposition":{"attached_pic":1}},
                       {"index":2,"codec_type":"video","codec_name":"hevc","avg_frame_rate":"0/0"}],"format":{}})");
    ASSERT_TRUE(both);
    EXPECT_FALSE(both->cover_only);
    EXPECT_EQ(both->video_index, 2);
    EXPECT_FALSE(both->video_rate);
    EXPECT_FALSE(both->start_us);

    // Nothing but sound, or nothing at all: no video, no cover.
    const auto sound = input_facts_from_json(R"({"streams":[],"format":{"start_time":"0.000000"}})");
    ASSERT_TRUE(sound);
    EXPECT_FALSE(sound->cover_only);
    EXPECT_FALSE(sound->video_index);
    EXPECT_EQ(sound->start_us, 0);

    // A malformed piece anywhere rejects the whole listing. The cases are not an object, a stream
    // that is not an object, a video without a numeric index, a packet that is not an object, and
    // truncated JSON.
    for (const char* bad : {"", "6", "[]", "{\"streams\":[1]}", "{\"streams\":[{\"codec_type\":\"video\"}]}",
                            "{\"streams\":[{\"index\":\"1\",\"codec_type\":\"video\"}]}",
                            "{\"streams\":[{\"index\":0,\"codec_type\":\"video\"}],\"packets\":[7]}", "{\"a\":"})
        EXPECT_FALSE(input_facts_from_json(bad)) << bad;
}

TEST(InputSeek, OptionsOfTheFilesOwnClock) {
    using Args = std::vector<std::string>;
    // The offset in -itsoffset is the negated start in micros_text form: 3611376778 µs becomes
    // "-3611.376778". The seek time 7.943 goes to -ss as written.
    EXPECT_EQ(file_clock_args(7.943, 3611376778, true),
              (Args{"-copyts", "-noaccurate_seek", "-ss", "7.943", "-itsoffset", "-3611.376778"}));
    EXPECT_EQ(file_clock_args(std::nullopt, 2300000, false),
              (Args{"-copyts", "-noaccurate_seek", "-fflags", "+nofillin", "-itsoffset", "-2.300000"}));
    InputFacts facts;
    // Only the MPEG-1 and MPEG-2 video codecs are expected to count, and an empty codec name does
    // not.
    for (const auto& [codec, wrongly] : {std::pair{"mpeg2video", true}, {"mpeg1video", true}, {"h264", false},
                                         {"hevc", false}, {"", false}}) {
        facts.video_codec = codec;
        EXPECT_EQ(times_missing_frames_wrongly(facts), wrongly) << codec;
    }
}
