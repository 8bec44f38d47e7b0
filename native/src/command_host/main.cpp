// zelvo-command-host: the engine's command dispatcher behind a line protocol,
// for tests and the page's browser tests.
//
// Input, one call per line:  {"id": <any>, "cmd": "<name>", "args": {...}}
// Output, one JSON value per line:
//   {"id": <id>, "ok": <reply>}   or   {"id": <id>, "err": "<text>"}
//   {"event": "<name>", "payload": <payload>}
// As in the window, events wait while a command runs; they are written
// between commands and while the host waits for input. At the end of input
// the host exits once every conversion it started has ended and the last
// log lines are out. Every output line is valid UTF-8 JSON; a line that is
// not a readable call is answered with an error that keeps its id when the
// id itself reads.
//
// Options: --resource-dir DIR   the folder reported as the shell's resource
//                               folder (without it there is none)
//          --exe-dir DIR        replaces the executable's folder in the tool
//                               search ("" makes it unavailable)
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/background.hpp"
#include "engine/dispatcher.hpp"
#include "engine/shell.hpp"
#include "platform/platform.hpp"
#include "engine/text.hpp"
#include "records/json_read.hpp"
#include "records/json_write.hpp"

namespace {

using zelvo::platform::Fd;

class HostShell final : public zelvo::Shell {
public:
    HostShell(std::optional<std::string> resource_dir,
              std::optional<std::optional<std::string>> exe_dir)
        : resource_dir_(std::move(resource_dir)), exe_dir_(std::move(exe_dir)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read_ = Fd(fds[0]);
            wake_write_ = Fd(fds[1]);
        }
    }

    void emit(std::string_view event, std::string payload_json) override {
        std::string line = "{\"event\":" + zelvo::json::quote(event) + ",\"payload\":" +
                           payload_json + "}\n";
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(line));
            if (event == "conversion://done" || event == "conversion://error") --running_jobs_;
        }
        char b = 1;
        [[maybe_unused]] auto n = ::write(wake_write_.get(), &b, 1);
    }

    zelvo::Expected<std::string> resource_dir() const override {
        if (resource_dir_) return *resource_dir_;
        return zelvo::unexpected("the command host has no resource folder");
    }

    zelvo::ConversionState* state() override { return &state_; }

    std::optional<std::string> executable_dir() const override {
        if (exe_dir_) {
            if (exe_dir_->has_value() && !(**exe_dir_).empty()) return **exe_dir_;
            return std::nullopt;
        }
        return Shell::executable_dir();
    }

    void job_started() {
        std::lock_guard lock(mutex_);
        ++running_jobs_;
    }
    int running_jobs() {
        std::lock_guard lock(mutex_);
        return running_jobs_;
    }
    // Writes the queued events to standard output.
    void flush() {
        char drain[256];
        while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
        }
        std::vector<std::string> lines;
        {
            std::lock_guard lock(mutex_);
            lines.swap(queue_);
        }
        for (const auto& l : lines) write_out(l);
    }
    int wake_fd() const { return wake_read_.get(); }

    static void write_out(std::string_view s) {
        while (!s.empty()) {
            ssize_t w = ::write(1, s.data(), s.size());
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(w));
        }
    }

private:
    std::optional<std::string> resource_dir_;
    std::optional<std::optional<std::string>> exe_dir_;
    zelvo::ConversionState state_;
    std::mutex mutex_;
    std::vector<std::string> queue_;
    int running_jobs_ = 0;
    Fd wake_read_, wake_write_;
};

// The id as it is written back: the call's own value, or null when it has
// none that reads.
std::string id_text_of(const nlohmann::json* call, std::string_view line) {
    if (call) {
        if (call->is_object() && call->contains("id"))
            return (*call)["id"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return "null";
    }
    if (auto raw = zelvo::json::raw_member(line, "id")) {
        if (auto id = zelvo::json::parse_bounded(*raw))
            return id->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return "null";
}

void handle_line(const zelvo::App& app, HostShell& shell, std::string_view line) {
    auto parsed = zelvo::json::parse_bounded(line);
    if (!parsed) {
        HostShell::write_out("{\"id\":" + id_text_of(nullptr, line) + ",\"err\":" +
                             zelvo::json::quote("invalid command line: " + zelvo::text::excerpt(parsed.error())) +
                             "}\n");
        return;
    }
    const nlohmann::json& call = *parsed;
    const std::string id_text = id_text_of(&call, line);
    auto answer_err = [&](const std::string& text) {
        HostShell::write_out("{\"id\":" + id_text + ",\"err\":" + zelvo::json::quote(text) + "}\n");
    };
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        answer_err("invalid command call: expected an object with a string \"cmd\"");
        return;
    }
    const std::string& cmd = call["cmd"].get_ref<const std::string&>();
    static const nlohmann::json kNoArgs = nlohmann::json::object();
    const nlohmann::json& args = call.contains("args") ? call["args"] : kNoArgs;

    bool answered = false;
    bool handled = zelvo::invoke_handler(app, cmd, args, [&](zelvo::CommandReply reply) {
        answered = true;
        if (reply.ok) {
            if (cmd == "start_conversion") shell.job_started();
            HostShell::write_out("{\"id\":" + id_text + ",\"ok\":" + reply.body + "}\n");
        } else {
            answer_err(reply.body);
        }
    });
    if (!handled) answer_err("command " + zelvo::text::excerpt(cmd) + " not found");
    else if (!answered) answer_err("command " + zelvo::text::excerpt(cmd) + " gave no answer");
}

bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r') return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> resource_dir;
    std::optional<std::optional<std::string>> exe_dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if ((a == "--resource-dir" || a == "--exe-dir") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--resource-dir") resource_dir = v;
            else exe_dir = v.empty() ? std::optional<std::string>() : std::optional<std::string>(v);
        } else {
            std::cerr << "usage: zelvo-command-host [--resource-dir DIR] [--exe-dir DIR]\n";
            return 2;
        }
    }

    // A reader that goes away must not end the host (and leave its ffmpeg
    // running): writes then fail with EPIPE, and the host goes on.
    ::signal(SIGPIPE, SIG_IGN);

    auto shell = std::make_shared<HostShell>(resource_dir, exe_dir);
    zelvo::App app = shell;

    std::string pending;
    bool eof = false;
    char buf[65536];
    while (!eof) {
        pollfd fds[2] = {{0, POLLIN, 0}, {shell->wake_fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) shell->flush();
        if (fds[0].revents) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof = true;
            } else {
                pending.append(buf, static_cast<std::size_t>(n));
            }
            std::size_t start = 0, nl;
            while ((nl = pending.find('\n', start)) != std::string::npos) {
                std::string_view line(pending.data() + start, nl - start);
                if (!blank(line)) handle_line(app, *shell, line);
                shell->flush();
                start = nl + 1;
            }
            pending.erase(0, start);
            if (eof && !blank(pending)) {
                handle_line(app, *shell, pending);
                shell->flush();
            }
        }
    }
    // End of input: wait for the conversions still running to end.
    while (shell->running_jobs() > 0) {
        pollfd fd{shell->wake_fd(), POLLIN, 0};
        ::poll(&fd, 1, 1000);
        shell->flush();
    }
    // The log forwarders of the last runs may still be writing: their lines
    // come out before the host ends.
    (void)zelvo::background::wait_idle(std::chrono::seconds(30));
    shell->flush();
    std::cout.flush();
    return 0;
}
