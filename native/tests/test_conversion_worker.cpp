/*
 * Drives run_conversion_job against a scripted fake ffmpeg and checks both what the job reports
 * and what it runs. FakeTools supplies the script and a RecordingShell. timeline flattens the
 * shell's events, and conversion_calls returns each argument list the fake was given. Each test
 * sets the script with set_run before running a job built by job_for. The tests cover one and two
 * passes, encoders and pass counts that fall back to a single pass, a failed first pass, a missing
 * duration, cancellation from another thread, the conversion state's lock, and an output that is
 * not a file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "conversion_fake.hpp"
#include "engine/conversion.hpp"
#include "engine/temp_folder.hpp"

using namespace zelvo;
using namespace zelvo::test;
using Json = nlohmann::json;

namespace {

using Args = std::vector<std::string>;

// Builds a job aimed at the fake's ffmpeg, with an output in the fake's folder and a 10-second
// duration so that progress becomes percentages. A video bitrate is set only for two passes; every
// other count leaves it unset.
ConversionJob job_for(const FakeTools& fake, const std::string& encoder, std::uint8_t passes) {
    ConversionJob job;
    job.app = fake.shell;
    job.ffmpeg_path = fake.ffmpeg();
    job.encoder = encoder;
    job.hw = "auto";
    job.input_path = "in.mov";
    job.output_path = fake.file("out.mp4");
    job.rate_control = "vbr";
    job.acodec = "aac";
    job.progress_duration = 10;
    job.pass_count = passes;
    if (passes == 2) job.video_bitrate_kbps = 1000;
    return job;
}

// The events of a job in a compact form: "log:<text>", "progress:<percent>",
// "done:<text>", "error:<text>".
std::vector<std::string> timeline(const RecordingShell& shell) {
    std::vector<std::string> out;
    for (const auto& e : shell.events()) {
        Json p = Json::parse(e.payload);
        std::string kind = e.name.substr(std::string("conversion://").size());
        if (kind == "progress") out.push_back("progress:" + p["percent"].dump());
        else out.push_back(kind + ":" + p.get<std::string>());
    }
    return out;
}

// Two progress blocks at 5,000,000 and 10,000,000 of ffmpeg's time, the second one ending the
// stream. Against job_for's 10-second duration they read 50% and 100% in one pass. With two passes
// each pass fills half the bar, giving 25% and 50%, then 75% and 100%.
const std::string kTwoBlocks = progress_block(5000000, "1x") + progress_block(10000000, "1x", "end");

}  // namespace

TEST(ConversionWorker, OnePass) {
    FakeTools fake;
    fake.set_run(kTwoBlocks);
    auto job = job_for(fake, "libx264", 1);
    // The expected command is built before the run, with the arguments of a single pass: no prefix
    // and the job's own output.
    const Args expected = build_ffmpeg_command(job, false, 0, std::nullopt, job.output_path, false).args;
    run_conversion_job(job);
    EXPECT_EQ(timeline(*fake.shell),
              (std::vector<std::string>{"progress:50.0", "progress:100.0", "done:Conversione completata"}));
    ASSERT_EQ(fake.conversion_calls().size(), 1u);
    EXPECT_EQ(fake.conversion_calls()[0], expected);
}

TEST(ConversionWorker, TwoPassesShareOnePrefix) {
    std::vector<std::string> prefixes;
    for (int job_no = 0; job_no < 2; ++job_no) {
        FakeTools fake;
        fake.set_run(kTwoBlocks);
        auto job = job_for(fake, job_no == 0 ? "libx264" : "libaom-av1", 2);
        run_conversion_job(job);
        EXPECT_EQ(timeline(*fake.shell),
                  (std::vector<std::string>{"log:Pass 1/2", "progress:25.0", "progress:50.0",
                                            "log:Pass 2/2", "progress:75.0", "progress:100.0",
                                            "done:Conversione completata"}));
        auto calls = fake.conversion_calls();
        ASSERT_EQ(calls.size(), 2u);
        // In the first pass the passlog prefix stands fourth from the end, just before "-f null
        // NUL"; the second pass must name the same prefix.
        const std::string prefix = calls[0][calls[0].size() - 4];
        EXPECT_EQ(Args(calls[0].end() - 9, calls[0].end()),
                  (Args{"-c:a", "pcm_s16le", "-pass", "1", "-passlogfile", prefix, "-f", "null", "NUL"}));
        EXPECT_EQ(Args(calls[1].end() - 5, calls[1].end()),
                  (Args{"-pass", "2", "-passlogfile", prefix, job.output_path}));
        // ffmpeg reaches the job's own folder through the descriptor it is
        // handed, under a name of the same short form wherever that folder is.
        const std::string lead = "/proc/self/fd/3/qoro_passlog_";
        // rfind from position 0 is a starts-with test, and the next line requires that only digits
        // follow the lead.
        ASSERT_EQ(prefix.rfind(lead, 0), 0u) << prefix;
        EXPECT_EQ(prefix.find_first_not_of("0123456789", lead.size()), std::string::npos);
        EXPECT_GT(prefix.size(), lead.size() + 18);  // nanoseconds since 1970
        prefixes.push_back(prefix);
    }
    // Two jobs run one after the other get different prefixes.
    EXPECT_NE(prefixes[0], prefixes[1]);
}

TEST(ConversionWorker, PasslogPrefixForm) {
    // The number follows "qoro_passlog_" under the folder, and a folder that already ends in a
    // slash gets no second one.
    EXPECT_EQ(passlog_prefix("/tmp", 0), "/tmp/qoro_passlog_0");
    EXPECT_EQ(passlog_prefix("/var/tmp/", 1700000000123456789), "/var/tmp/qoro_passlog_1700000000123456789");
    // The largest 128-bit value is written out in full, all 39 digits.
    const platform::u128 huge = ~static_cast<platform::u128>(0);
    EXPECT_EQ(passlog_prefix("/t", huge), "/t/qoro_passlog_340282366920938463463374607431768211455");
    // A byte in the folder name that is not valid UTF-8 comes out as the Unicode replacement
    // character, so the prefix stays valid UTF-8.
    EXPECT_EQ(passlog_prefix("/t\xff", 5), "/t\xef\xbf\xbd/qoro_passlog_5");
}

// The hardware encoders, and ffmpeg's SVT-AV1 encoder, which takes no
// first-pass statistics.
TEST(ConversionWorker, HardwareEncodersFallBackToOnePass) {
    for (const char* encoder : {"h264_nvenc", "hevc_qsv", "h264_amf", "mpeg4", "svtav1", "libsvtav1"}) {
        FakeTools fake;
        fake.set_run(kTwoBlocks);
        run_conversion_job(job_for(fake, encoder, 2));
        EXPECT_EQ(timeline(*fake.shell),
                  (std::vector<std::string>{"log:2 pass non supportato per questo encoder: uso 1 pass",
                                            "progress:50.0", "progress:100.0",
                                            "done:Conversione completata"}))
            << encoder;
        auto calls = fake.conversion_calls();
        ASSERT_EQ(calls.size(), 1u);
        for (const auto& a : calls[0]) {
            EXPECT_NE(a, "-pass");
            EXPECT_NE(a, "-passlogfile");
            EXPECT_EQ(a.find("pass="), std::string::npos);
        }
    }
}

TEST(ConversionWorker, OtherPassCountsRunOnePassQuietly) {
    // None of these counts is 2, so each runs one pass with no log line; job_for also gives them
    // no bitrate.
    for (int passes : {0, 1, 3, 255}) {
        FakeTools fake;
        fake.set_run(kTwoBlocks);
        run_conversion_job(job_for(fake, "libx264", static_cast<std::uint8_t>(passes)));
        EXPECT_EQ(timeline(*fake.shell),
                  (std::vector<std::string>{"progress:50.0", "progress:100.0", "done:Conversione completata"}));
        EXPECT_EQ(fake.conversion_calls().size(), 1u);
    }
}

TEST(ConversionWorker, FailedFirstPassEndsTheJob) {
    FakeTools fake;
    // The script fails only the call whose arguments hold "-pass 1", after one block at 1,000,000,
    // and any other call exits 0. That block is 1 s of 10 s, which is 10% of the first half, so
    // the job reports 5% before its error.
    fake.set_run("case \"$*\" in *'-pass 1'*) " + progress_block(1000000, "1x") + " exit 1;; esac\nexit 0\n");
    run_conversion_job(job_for(fake, "libvpx-vp9", 2));
    EXPECT_EQ(timeline(*fake.shell),
              (std::vector<std::string>{"log:Pass 1/2", "progress:5.0",
                                        "error:ffmpeg terminato con codice: exit code: 1"}));
    // After the failed first pass no second ffmpeg run is recorded.
    EXPECT_EQ(fake.conversion_calls().size(), 1u);
}

TEST(ConversionWorker, NoDurationReportsTheOffset) {
    FakeTools fake;
    fake.set_run(kTwoBlocks);
    auto job = job_for(fake, "libx264", 2);
    // Without a duration no share of a pass can be computed, so each block reports only where its
    // pass starts: 0 for the first pass, 50 for the second.
    job.progress_duration.reset();
    run_conversion_job(job);
    EXPECT_EQ(timeline(*fake.shell),
              (std::vector<std::string>{"log:Pass 1/2", "progress:0.0", "progress:0.0", "log:Pass 2/2",
                                        "progress:50.0", "progress:50.0", "done:Conversione completata"}));
}

TEST(ConversionWorker, CancelStopsTheRegisteredPass) {
    for (const bool two_pass : {false, true}) {
        FakeTools fake;
        // The script records its pid, reports one block, then replaces itself with sleep through
        // exec, so the recorded pid stays the running process that the cancel must stop.
        fake.set_run(record_pid() + progress_block(1000000, "1x") + "exec sleep 1000\n");
        std::thread worker(run_conversion_job, job_for(fake, "libx264", two_pass ? 2 : 1));
        // Cancelling only after the first progress event means the pass has started and reported.
        ASSERT_TRUE(fake.shell->wait_for("conversion://progress"));
        ASSERT_TRUE(cancel_conversion(*fake.shell->state()));
        ASSERT_TRUE(cancel_conversion(*fake.shell->state()));  // nothing left to stop
        worker.join();
        auto events = timeline(*fake.shell);
        ASSERT_FALSE(events.empty());
        // The job must end with exactly one error carrying kCancelledText and no done event, in
        // both the one-pass and the two-pass round.
        EXPECT_EQ(events.back(), "error:" + std::string(kCancelledText));
        EXPECT_EQ(fake.shell->count("conversion://error"), 1u);
        EXPECT_EQ(fake.shell->count("conversion://done"), 0u);
        EXPECT_EQ(fake.conversion_calls().size(), 1u);  // no second pass
        // Every pid the fake recorded must be gone once the worker has returned.
        for (int pid : fake.pids()) EXPECT_FALSE(process_alive(pid));
    }
}

TEST(ConversionWorker, CancelWithoutAJobChangesNothing) {
    // A fresh state has no child: cancelling it succeeds and leaves the slot empty.
    ConversionState state;
    ASSERT_TRUE(cancel_conversion(state));
    EXPECT_FALSE(state.child.lock()->has_value());
    {
        auto slot = state.child.lock();
        // jobs::active is asked while this scope still holds the child lock, and answers false.
        EXPECT_FALSE(jobs::active(state));
    }
    // A holder that throws while its guard is alive leaves the state such that the next cancel
    // returns the error "lock conversion state" instead of acting.
    try {
        auto guard = state.child.lock();
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    auto r = cancel_conversion(state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lock conversion state");
}

// A job is done only when its output is a file at the path asked for, also
// when every pass ended well; what stands there otherwise is left alone.
TEST(ConversionWorker, OutputThatIsNotThereAfterTheLastPass) {
    const std::string missing = "File di output non trovato al termine della conversione: ";
    for (const int passes : {1, 2}) {
        SCOPED_TRACE(passes);
        {
            FakeTools fake;
            // With write_no_output the passes leave no file at the output path, so only the check
            // on the output can fail the job.
            fake.write_no_output();
            fake.set_run(kTwoBlocks);
            auto job = job_for(fake, "libx264", static_cast<std::uint8_t>(passes));
            // The path has a subfolder and a non-ASCII name, and the error must quote it
            // unchanged.
            job.output_path = fake.file("gone/out è.mp4");
            run_conversion_job(job);
            const auto events = timeline(*fake.shell);
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), "error:" + missing + job.output_path);
            EXPECT_EQ(fake.shell->count("conversion://done"), 0u);
            // Every requested pass still runs before the output is checked.
            EXPECT_EQ(fake.conversion_calls().size(), static_cast<std::size_t>(passes));
        }
        {
            // A folder under the name: not a file the user can open.
            FakeTools fake;
            fake.write_no_output();
            fake.set_run(kTwoBlocks);
            auto job = job_for(fake, "libx264", static_cast<std::uint8_t>(passes));
            job.output_path = fake.file("a folder.mp4");
            // A folder stands at the output path before the job starts.
            ASSERT_EQ(::mkdir(job.output_path.c_str(), 0700), 0);
            run_conversion_job(job);
            EXPECT_EQ(timeline(*fake.shell).back(), "error:" + missing + job.output_path);
            // The folder is left in place after the error.
            EXPECT_TRUE(platform::is_directory(job.output_path));
        }
    }
    // A pass that failed keeps its own message.
    FakeTools fake;
    fake.write_no_output();
    // Here ffmpeg fails outright, and its exit message is reported instead of the missing-output
    // one.
    fake.set_run("exit 1\n");
    auto job = job_for(fake, "libx264", 1);
    run_conversion_job(job);
    EXPECT_EQ(timeline(*fake.shell).back(), "error:ffmpeg terminato con codice: exit code: 1");
}
