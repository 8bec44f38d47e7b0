// Whether a hardware encoder that ffmpeg lists can really encode here: ffmpeg
// lists NVENC and Quick Sync on machines without either device.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/conversion_job.hpp"

namespace zelvo {

namespace {

std::mutex cache_mutex;
std::map<std::pair<std::string, std::string>, bool>& cache() {
    static std::map<std::pair<std::string, std::string>, bool> map;
    return map;
}
std::size_t runs = 0;

// ffmpeg's standard output stays open until it ends (the null muxer writes
// nothing), so its end of stream tells that the run is over. A thread of
// its own watches it; the process itself is only touched on this thread.
struct EndFlag {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
};

bool test_encode(const std::string& ffmpeg, const std::string& encoder,
                 std::chrono::milliseconds time_limit) {
    platform::Command cmd;
    cmd.program = ffmpeg;
    cmd.args = {"-hide_banner", "-nostdin", "-loglevel", "error",
                "-f", "lavfi", "-i", "color=c=black:s=256x256:r=25",
                "-frames:v", "1", "-an", "-c:v", encoder, "-f", "null", "-"};
    cmd.hidden = true;
    cmd.stdin_mode = platform::Stdio::Null;
    cmd.stdout_mode = platform::Stdio::Pipe;
    cmd.stderr_mode = platform::Stdio::Null;
    auto child = platform::spawn(cmd);
    if (!child) return false;

    auto flag = std::make_shared<EndFlag>();
    try {
        std::thread([flag, out = std::move(child->stdout_pipe)]() mutable {
            (void)platform::read_to_end(out);
            {
                std::lock_guard lock(flag->mutex);
                flag->ended = true;
            }
            flag->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        (void)child->kill();
        (void)child->wait();
        return false;
    }

    bool ended;
    {
        std::unique_lock lock(flag->mutex);
        ended = flag->cv.wait_for(lock, time_limit, [&] { return flag->ended; });
    }
    if (!ended) (void)child->kill();
    auto status = child->wait();
    return ended && status && status->success();
}

}  // namespace

bool hardware_encoder_works(const std::string& ffmpeg, const std::string& encoder,
                            std::chrono::milliseconds time_limit) {
    const auto key = std::make_pair(ffmpeg, encoder);
    {
        std::lock_guard lock(cache_mutex);
        if (auto it = cache().find(key); it != cache().end()) return it->second;
        ++runs;
    }
    const bool works = test_encode(ffmpeg, encoder, time_limit);
    std::lock_guard lock(cache_mutex);
    cache().emplace(key, works);
    return works;
}

std::size_t hardware_probe_runs() {
    std::lock_guard lock(cache_mutex);
    return runs;
}

}  // namespace zelvo
