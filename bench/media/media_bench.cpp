// Side-by-side timings of the media commands against the bare tools, in one
// run. Built and driven by bench/media.sh:
//   media_bench <resource-dir> <command-host> <probe-file> <big-mp4> <snapshot-file> <rounds>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/media.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"

using namespace zelvo;
using Clock = std::chrono::steady_clock;

namespace {

// A Shell whose events are dropped, with a fixed resource folder, its own ConversionState and no
// executable folder, so trim_snapshot can run inside the bench process.
class BenchShell final : public Shell {
public:
    explicit BenchShell(std::string res) : res_(std::move(res)) {}
    void emit(std::string_view, std::string) override {}
    Expected<std::string> resource_dir() const override { return res_; }
    ConversionState* state() override { return &state_; }
    std::optional<std::string> executable_dir() const override { return std::nullopt; }

private:
    std::string res_;
    ConversionState state_;
};

// Elapsed wall-clock time since t0 in milliseconds, kept as a double so timings under a
// millisecond keep their fraction.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Runs both sides of one round, the first one first in even rounds.
template <class A, class B>
void alternate(int round, A a, B b) {
    // Swapping the order each round spreads warm-cache and scheduling effects over both sides:
    // round 0 runs a then b, round 1 runs b then a.
    if (round % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

// Takes the samples by value so sorting leaves the caller's vector alone; with an even count it
// returns the upper of the two middle values, so 4 samples give the third smallest; no samples
// give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double least(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Wall-clock medians and minima of two sides, and the added share of each.
void compare(const char* what, const char* other, const std::vector<double>& ours,
             const std::vector<double>& bare) {
    // The added share is ours divided by bare, minus one, in percent: a median of 10.5 ms against
    // 10.0 ms prints +5.0 %.
    const double m = median(ours), mb = median(bare), l = least(ours), lb = least(bare);
    std::printf("%s: median %.2f ms vs %s %.2f ms (%+.1f %%), minimum %.2f ms vs %.2f ms (%+.1f %%)\n",
                what, m, other, mb, (m / mb - 1) * 100, l, lb, (l / lb - 1) * 100);
}

// CPU time (user + system) that a process itself has used, in ms; children
// that it waited for are not counted.
double own_cpu_ms(int pid) {
    // A pid of 0 means this process: getrusage gives user and system time as seconds plus
    // microseconds, summed into ms, so 1 s and 250000 µs give 1250 ms.
    if (pid == 0) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    }
    // The command name in /proc/<pid>/stat is in parentheses and may hold spaces, so reading
    // starts two characters past the last ')', at field 3.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields 14 and 15 are utime and stime in clock ticks; the loop stops after field 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    // Ticks become ms through the tick rate: at 100 ticks a second, 250 ticks give 2500 ms.
    return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Bytes this process has read so far (all read calls, pread included).
std::uint64_t bytes_read() {
    // rchar counts bytes returned by read-style calls, including those served from the page cache;
    // 0 when the key is not found.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// Runs a program with the streams of the engine's own runs and waits.
void run_bare(const std::string& program, std::vector<std::string> args, bool collect_stdout) {
    // Only one output stream is piped and drained to its end, the other goes to null, so the child
    // cannot block on an unread pipe before wait: ffprobe's JSON comes from stdout, ffmpeg's log
    // from stderr.
    platform::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.stdin_mode = platform::Stdio::Null;
    cmd.stdout_mode = collect_stdout ? platform::Stdio::Pipe : platform::Stdio::Null;
    cmd.stderr_mode = collect_stdout ? platform::Stdio::Null : platform::Stdio::Pipe;
    auto child = platform::spawn(cmd);
    // A spawn failure returns at once; the caller still records the time elapsed.
    if (!child) return;
    (void)platform::read_to_end(collect_stdout ? child->stdout_pipe : child->stderr_pipe);
    (void)child->wait();
}

// One command host kept running; each call is one request line and its reply.
class Host {
public:
    // The host's stdin and stdout are piped for requests and replies, while its stderr goes to the
    // bench's own; an empty --exe-dir takes the executable's folder out of the host's tool search.
    Host(const std::string& host, const std::string& res) {
        platform::Command cmd;
        cmd.program = host;
        cmd.args = {"--resource-dir", res, "--exe-dir", ""};
        cmd.stdin_mode = platform::Stdio::Pipe;
        cmd.stdout_mode = platform::Stdio::Pipe;
        cmd.stderr_mode = platform::Stdio::Inherit;
        auto child = platform::spawn(cmd);
        if (!child) throw std::runtime_error("cannot start the command host");
        proc_ = std::move(*child);
    }
    // Closing stdin gives the host end of input, so the wait that follows can return once it has
    // finished.
    ~Host() {
        proc_.stdin_pipe.reset();
        (void)proc_.wait();
    }
    int pid() const { return proc_.pid(); }
    // Writes one request line, then reads until pending_ holds a line feed; any bytes after that
    // line stay in pending_ for the next call.
    std::string call(const std::string& line) {
        platform::write_all(proc_.stdin_pipe, line + "\n");
        std::size_t nl;
        while ((nl = pending_.find('\n')) == std::string::npos) {
            char buf[4096];
            auto n = platform::read_some(proc_.stdout_pipe, buf, sizeof buf);
            // On a read error or end of output, the partial text buffered so far is returned and
            // pending_ is left empty.
            if (!n || *n == 0) return std::exchange(pending_, {});
            pending_.append(buf, *n);
        }
        std::string reply = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return reply;
    }

private:
    platform::Process proc_;
    std::string pending_;
};

// Quotes s for JSON by escaping only double quotes and backslashes; a path with a backslash gets
// it doubled, and other characters pass through unchanged.
std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: media_bench <resource-dir> <command-host> <probe-file> <big-mp4> "
                             "<snapshot-file> <rounds>\n");
        return 2;
    }
    const std::string res = argv[1], host_path = argv[2], probe_file = argv[3], big = argv[4],
                      snap_file = argv[5];
    // At least 3 rounds; a count that atoi cannot read gives 0 and so becomes 3.
    const int rounds = std::max(3, std::atoi(argv[6]));
    const std::string ffmpeg = res + "/resources/ffmpeg/ffmpeg", ffprobe = res + "/resources/ffmpeg/ffprobe";

    // 1. probe_media through the command host against bare ffprobe, alternating.
    {
        Host host(host_path, res);
        const std::string request = "{\"id\":1,\"cmd\":\"probe_media\",\"args\":{\"inputPath\":" +
                                    json_text(probe_file) + "}}";
        // The first call's reply is printed and its time is not recorded, so one-time work in the
        // host stays out of the rounds.
        std::printf("probe_media reply: %s\n", host.call(request).c_str());  // warms the tools cache
        std::vector<double> via_host, bare;
        // The host's own CPU is sampled around all rounds and divided by the count; /proc stat's
        // utime and stime leave out its ffprobe children.
        const double cpu0 = own_cpu_ms(host.pid());
        for (int i = 0; i < rounds; ++i) {
            alternate(i, [&] {
                auto t0 = Clock::now();
                host.call(request);
                via_host.push_back(ms_since(t0));
            }, [&] {
                auto t0 = Clock::now();
                run_bare(ffprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                                   probe_file},
                         true);
                bare.push_back(ms_since(t0));
            });
        }
        const double cpu = (own_cpu_ms(host.pid()) - cpu0) / rounds;
        compare("probe_media via the command host (goal: < 5 % added)", "bare ffprobe", via_host, bare);
        std::printf("  the host's own CPU per probe: %.3f ms (%.2f %% of bare ffprobe's median)\n", cpu,
                    cpu / median(bare) * 100);
    }

    // 2. mp4_duration against ffprobe on the big file with its movie box at the end.
    {
        std::vector<double> native, bare;
        // The largest byte count any single mp4_duration call read, so the output shows the worst
        // round.
        std::uint64_t most_read = 0;
        std::optional<double> d;
        // Not alternated: in each round the native reader runs before ffprobe.
        for (int i = 0; i < rounds; ++i) {
            const std::uint64_t before = bytes_read();
            auto t0 = Clock::now();
            d = mp4_duration(big);
            native.push_back(ms_since(t0));
            most_read = std::max(most_read, bytes_read() - before);
            t0 = Clock::now();
            run_bare(ffprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", big},
                     true);
            bare.push_back(ms_since(t0));
        }
        const double n = median(native), b = median(bare);
        // -1 is printed when no duration was read; the speed-up is the bare median over the native
        // one, so 40 ms against 0.5 ms gives 80.0x.
        std::printf("mp4_duration: %.3f ms (%.3f s, read %.2f MiB), bare ffprobe: %.2f ms, "
                    "%.1fx faster (goal >= 20x)\n",
                    n, d.value_or(-1), static_cast<double>(most_read) / (1024.0 * 1024.0), b, b / n);
    }

    // 3. trim_snapshot, cached and uncached, against bare ffmpeg with the same 15 arguments.
    {
        // The first render must succeed; its output path is what the uncached rounds delete and
        // the end removes.
        auto shell = std::make_shared<BenchShell>(res);
        App app = shell;
        auto first = trim_snapshot(app, *shell->state(), snap_file, 1.0);
        if (!first) {
            std::fprintf(stderr, "trim_snapshot failed: %s\n", first.error().c_str());
            return 1;
        }
        std::vector<double> cached;
        // Twenty times the rounds of cached calls, with the first render's output left in place.
        for (int i = 0; i < rounds * 20; ++i) {
            auto t0 = Clock::now();
            (void)trim_snapshot(app, *shell->state(), snap_file, 1.0);
            cached.push_back(ms_since(t0));
        }
        std::vector<double> uncached, bare;
        const std::string bare_out = *first + ".bare.jpg";
        double cpu = 0;
        for (int i = 0; i < rounds; ++i) {
            alternate(i, [&] {
                // Deleting the rendered file makes this call uncached; the bare side also deletes
                // its own output, so ffmpeg writes it anew each time.
                std::remove(first->c_str());
                // own_cpu_ms(0) reads RUSAGE_SELF, which leaves out the ffmpeg child, so cpu sums
                // only the engine's own share.
                const double c0 = own_cpu_ms(0);
                auto t0 = Clock::now();
                (void)trim_snapshot(app, *shell->state(), snap_file, 1.0);
                uncached.push_back(ms_since(t0));
                cpu += own_cpu_ms(0) - c0;
            }, [&] {
                std::remove(bare_out.c_str());
                auto t0 = Clock::now();
                // snapshot_args supplies the arguments for the bare ffmpeg run, with bare_out as
                // its output path.
                run_bare(ffmpeg, snapshot_args(1.0, snap_file, bare_out), false);
                bare.push_back(ms_since(t0));
            });
        }
        std::remove(bare_out.c_str());
        std::remove(first->c_str());
        // max_element needs a non-empty range; with at least 3 rounds there are at least 60 cached
        // samples.
        std::printf("trim_snapshot cached: median %.4f ms, maximum %.4f ms (goal < 1 ms)\n", median(cached),
                    *std::max_element(cached.begin(), cached.end()));
        compare("trim_snapshot uncached (goal: < 5 % added)", "bare ffmpeg", uncached, bare);
        std::printf("  the engine's own CPU per render: %.3f ms (%.2f %% of bare ffmpeg's median)\n",
                    cpu / rounds, cpu / rounds / median(bare) * 100);
    }
    return 0;
}
