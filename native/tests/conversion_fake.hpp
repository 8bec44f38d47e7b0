// A scripted stand-in for ffmpeg (and optionally ffprobe) in a resource
// folder of its own, for the conversion tests. Every run appends its
// arguments to a calls file, whole even when runs overlap; the conversion
// runs play run.sh, the test encodes of hardware encoders play probe.sh.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/conversion_job.hpp"
#include "support/support.hpp"

namespace zelvo::test {

class FakeTools {
public:
    explicit FakeTools(std::vector<std::string> encoders = {"libx264", "libx265", "libvpx-vp9"}) {
        res_ = dir_.mkdirs("res");
        const std::string d = dir_.path();
        write_script(res_ + "/ffmpeg",
                     "trap '' PIPE\n"
                     "D='" + d + "'\n" + std::string(kShAppend) + record_args() +
                     "case \"$*\" in\n"
                     "  -version) [ -f \"$D/noversion\" ] && exit 1\n"
                     "    echo 'ffmpeg version fake-1.0'; exit 0;;\n"
                     "  '-hide_banner -hwaccels') printf 'Hardware acceleration methods:\\n'\n"
                     "    cat \"$D/hwaccels\" 2>/dev/null; exit 0;;\n"
                     "  '-hide_banner -encoders') printf 'Encoders:\\n ------\\n'\n"
                     "    cat \"$D/encoders\"; exit 0;;\n"
                     "  '-hide_banner -i '*) cat \"$D/banner\" >&2 2>/dev/null; exit 1;;\n"
                     "  *' -frames:v 1 '*) . \"$D/probe.sh\";;\n"
                     // Like ffmpeg, a conversion run makes its output file
                     // (the last argument, unless it is pass 1's "NUL").
                     "  *'-progress pipe:1'*) eval \"out=\\${$#}\"\n"
                     "    [ \"$out\" = NUL ] || [ -f \"$D/nooutput\" ] || : > \"$out\"\n"
                     "    . \"$D/run.sh\";;\n"
                     "esac\n"
                     "exit 0\n");
        set_encoders(encoders);
        write_file(dir_.file("probe.sh"), "exit 1\n");
        set_run("exit 0\n");
        shell->resource = res_;
    }

    void set_encoders(const std::vector<std::string>& names) const {
        std::string list;
        for (const auto& n : names) list += " V....D " + n + "  fake encoder\n";
        write_file(dir_.file("encoders"), list);
    }
    void set_hwaccels(const std::string& lines) const { write_file(dir_.file("hwaccels"), lines); }
    void set_banner(const std::string& text) const { write_file(dir_.file("banner"), text); }
    void set_probe(const std::string& body) const { write_file(dir_.file("probe.sh"), body); }
    // The body of a conversion run (a sh fragment; "$@" are its arguments).
    void set_run(const std::string& body) const { write_file(dir_.file("run.sh"), body); }
    void break_version() const { write_file(dir_.file("noversion"), ""); }
    // Conversion runs that leave no output file behind.
    void write_no_output() const { write_file(dir_.file("nooutput"), ""); }
    // An ffprobe beside the ffmpeg that prints that text and exits with code.
    void add_ffprobe(const std::string& out, int code = 0) const {
        write_script(res_ + "/ffprobe",
                     "D='" + dir_.path() + "'\n" + std::string(kShAppend) + record_args() +
                         "printf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n");
    }

    std::string ffmpeg() const { return res_ + "/ffmpeg"; }
    std::string file(std::string_view name) const { return dir_.file(name); }

    // Every recorded run, each as its argument vector.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out(1);
        const std::string text = read_file(dir_.file("calls"));
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            if (line == "----") out.emplace_back();
            else out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
    // The conversion runs among them.
    std::vector<std::vector<std::string>> conversion_calls() const {
        std::vector<std::vector<std::string>> out;
        for (auto& c : calls())
            if (c.size() > 4 && c[3] == "-progress") out.push_back(c);
        return out;
    }
    // The process ids that the runs wrote with record_pid.
    std::vector<int> pids() const {
        std::vector<int> out;
        const std::string text = read_file(dir_.file("pids"));
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            if (nl > pos) out.push_back(std::stoi(text.substr(pos, nl - pos)));
            pos = nl + 1;
        }
        return out;
    }

    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();

private:
    // One record of a run: each argument on a line of its own, then "----",
    // appended whole.
    static std::string record_args() {
        return "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf -- '----\\n'; } | append \"$D/calls\"\n";
    }

    TempDir dir_;
    std::string res_;
};

// sh fragments for run.sh.
inline std::string record_pid() { return "echo $$ | append \"$D/pids\"\n"; }
inline std::string progress_block(long long out_time_us, const std::string& speed,
                                  const std::string& state = "continue") {
    return "printf 'out_time_ms=" + std::to_string(out_time_us) + "\\nspeed=" + speed +
           "\\nprogress=" + state + "\\n'\n";
}

// The payloads of the events with that name, in order.
inline std::vector<std::string> payloads(const RecordingShell& shell, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
        if (e.name == name) out.push_back(e.payload);
    return out;
}

// Waits (polling; there is no event for it) until the condition holds.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Waits for a job's end: its one end event, as "done:<text>" or
// "error:<text>" (empty when none came in time).
inline std::string end_of_job(const RecordingShell& shell,
                              std::chrono::milliseconds timeout = std::chrono::seconds(240)) {
    EXPECT_TRUE(eventually([&] { return shell.count("conversion://done") + shell.count("conversion://error") > 0; },
                           timeout));
    std::string end;
    int ends = 0;
    for (const auto& e : shell.events()) {
        if (e.name == "conversion://done" || e.name == "conversion://error") {
            ++ends;
            end = e.name.substr(13) + ":" + nlohmann::json::parse(e.payload).get<std::string>();
        }
    }
    EXPECT_EQ(ends, 1);
    return end;
}

// The pid of the process in the child slot, or -1.
inline int registered_pid(ConversionState& state) {
    auto slot = state.child.lock();
    return slot->has_value() ? (*slot)->pid() : -1;
}

// Whether a job counts as running, read under the child-slot lock.
inline bool job_active(ConversionState& state) {
    auto slot = state.child.lock();
    return jobs::active(state);
}

}  // namespace zelvo::test
