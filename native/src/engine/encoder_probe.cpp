// Whether a hardware encoder that ffmpeg lists can really encode here: ffmpeg
// lists NVENC and Quick Sync on machines without either device.
#include <poll.h>

#include <map>
#include <mutex>
#include <utility>

#include "engine/conversion_job.hpp"

namespace zelvo {

namespace {

using Clock = std::chrono::steady_clock;

// The outcome of one test encode and when it was recorded; the time only decides how long a
// failure is reused.
struct Verdict {
    bool works = false;
    Clock::time_point when;
};

// Guards both the verdict cache and runs. Verdicts are keyed by the ffmpeg program together with
// the encoder, so a result for one ffmpeg never answers for another.
std::mutex cache_mutex;
std::map<std::pair<std::string, std::string>, Verdict>& cache() {
    static std::map<std::pair<std::string, std::string>, Verdict> map;
    return map;
}
std::size_t runs = 0;

// Encodes one black 256x256 frame from lavfi and discards it in the null muxer; standard output is
// piped only so that its end can be seen.
platform::Command test_command(const std::string& ffmpeg, const std::string& encoder) {
    platform::Command cmd;
    cmd.program = ffmpeg;
    cmd.args = {"-hide_banner", "-nostdin", "-loglevel", "error",
                "-f", "lavfi", "-i", "color=c=black:s=256x256:r=25",
                "-frames:v", "1", "-an", "-c:v", encoder, "-f", "null", "-"};
    cmd.hidden = true;
    cmd.stdin_mode = platform::Stdio::Null;
    cmd.stdout_mode = platform::Stdio::Pipe;
    cmd.stderr_mode = platform::Stdio::Null;
    return cmd;
}

// Runs the test encodes side by side. ffmpeg's standard output stays open
// until it ends (the null muxer writes nothing), so its end of stream tells
// that a run is over; what is still running at the deadline is killed.
std::vector<bool> run_tests(const std::string& ffmpeg, const std::vector<std::string>& encoders,
                            std::chrono::milliseconds time_limit) {
    struct Run {
        std::optional<platform::Process> process;
        bool open = false;
    };
    // Indexed like encoders. A run that fails to spawn keeps no process and stays closed, so its
    // encoder is reported as not working.
    std::vector<Run> running(encoders.size());
    for (std::size_t i = 0; i < encoders.size(); ++i) {
        auto child = platform::spawn(test_command(ffmpeg, encoders[i]));
        if (!child) continue;
        running[i].process = std::move(*child);
        running[i].open = true;
    }
    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> owner;
        for (std::size_t i = 0; i < running.size(); ++i) {
            if (!running[i].open) continue;
            fds.push_back({running[i].process->stdout_pipe.get(), POLLIN, 0});
            owner.push_back(i);
        }
        if (fds.empty()) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // The timeout is the time left to the deadline; an interrupted poll loops and recomputes
        // it.
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) break;
        for (std::size_t k = 0; n > 0 && k < fds.size(); ++k) {
            if (!fds[k].revents) continue;
            char buf[4096];
            auto r = platform::read_some(running[owner[k]].process->stdout_pipe, buf, sizeof buf);
            // A read error or end of stream closes the run; the bytes read are discarded.
            if (!r || *r == 0) running[owner[k]].open = false;
        }
    }
    std::vector<bool> works(encoders.size(), false);
    for (std::size_t i = 0; i < running.size(); ++i) {
        auto& run = running[i];
        if (!run.process) continue;
        // Every spawned process is waited on after the kill. An encoder works only if its output
        // ended before the deadline and ffmpeg exited successfully.
        if (run.open) (void)run.process->kill();
        auto status = run.process->wait();
        works[i] = !run.open && status && status->success();
    }
    return works;
}

}  // namespace

std::map<std::string, bool> hardware_encoders_work(const std::string& ffmpeg,
                                                   const std::vector<std::string>& encoders,
                                                   std::chrono::milliseconds time_limit,
                                                   std::chrono::milliseconds failure_memory) {
    std::map<std::string, bool> out;
    std::vector<std::string> to_test;
    {
        std::lock_guard lock(cache_mutex);
        const auto now = Clock::now();
        for (const auto& e : encoders) {
            // A name repeated in encoders is looked up and tested only once.
            if (out.count(e)) continue;
            auto it = cache().find({ffmpeg, e});
            // A failure is remembered for a while only: a device that was
            // busy once must not rule out its encoder for good.
            if (it != cache().end() && (it->second.works || now - it->second.when < failure_memory)) {
                // Example: with a failure_memory of 60 s, a failure recorded 30 s ago is reused,
                // while one recorded 90 s ago is tested again; a success is reused with no time
                // limit.
                out[e] = it->second.works;
                continue;
            }
            // A placeholder until the test result replaces it.
            out[e] = false;
            to_test.push_back(e);
        }
        runs += to_test.size();
    }
    // The lock is not held while ffmpeg runs, so two callers may test the same encoder at once,
    // and the later verdict overwrites the earlier one.
    if (to_test.empty()) return out;
    const auto works = run_tests(ffmpeg, to_test, time_limit);
    std::lock_guard lock(cache_mutex);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < to_test.size(); ++i) {
        out[to_test[i]] = works[i];
        cache()[{ffmpeg, to_test[i]}] = Verdict{works[i], now};
    }
    return out;
}

bool hardware_encoder_works(const std::string& ffmpeg, const std::string& encoder,
                            std::chrono::milliseconds time_limit) {
    // hardware_encoders_work always returns an entry for each requested encoder, so this lookup
    // finds the test's result.
    return hardware_encoders_work(ffmpeg, {encoder}, time_limit)[encoder];
}

std::size_t hardware_probe_runs() {
    std::lock_guard lock(cache_mutex);
    return runs;
}

}  // namespace zelvo
