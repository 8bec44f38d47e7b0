// The Linux platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/platform.hpp"

extern char** environ;

namespace zelvo::platform {

std::string system_error_text(int code) {
    char buf[512];
    // GNU strerror_r returns the message pointer (possibly not buf).
    const char* msg = strerror_r(code, buf, sizeof buf);
    std::string s = msg ? msg : "";
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\t' || s.back() == '\v' || s.back() == '\f'))
        s.pop_back();
    return s + " (os error " + std::to_string(code) + ")";
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Expected<std::size_t, int> read_some(const Fd& fd, char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return unexpected(errno);
    }
}

Expected<std::string, int> read_to_end(const Fd& fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        auto r = read_some(fd, buf, sizeof buf);
        if (!r) return unexpected(r.error());
        if (*r == 0) return out;
        out.append(buf, *r);
    }
}

bool write_all(const Fd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd.get(), bytes.data(), bytes.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

Process::Process(Process&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(o.pid_),
      reaped_(o.reaped_),
      status_(o.status_) {
    o.pid_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        this->~Process();
        new (this) Process(std::move(o));
    }
    return *this;
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        int pid = pid_;
        std::thread([pid] {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

Expected<ExitStatus, int> Process::wait() {
    if (reaped_) return status_;
    if (pid_ <= 0) return unexpected(ECHILD);
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return unexpected(r < 0 ? errno : ECHILD);
    }
    reaped_ = true;
    if (WIFSIGNALED(st))
        status_ = ExitStatus{true, WTERMSIG(st)};
    else
        status_ = ExitStatus{false, WEXITSTATUS(st)};
    return status_;
}

Expected<void, int> Process::kill() {
    // After the wait the pid may belong to someone else: nothing to do.
    if (reaped_) return {};
    if (pid_ <= 0) return unexpected(ESRCH);
    // An ended but unreaped child is a zombie; kill() still succeeds on it.
    if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
    return unexpected(errno);
}

namespace {

// A path or argument with a NUL byte cannot be handed to the system whole:
// it would name a different file (the text before the NUL).
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct Pipe {
    Fd read, write;
};

Expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Expected<Process, int> spawn(const Command& cmd) {
    if (has_nul(cmd.program)) return unexpected(EINVAL);
    for (const auto& a : cmd.args)
        if (has_nul(a)) return unexpected(EINVAL);
    posix_spawn_file_actions_t fa;
    if (int e = posix_spawn_file_actions_init(&fa)) return unexpected(e);
    struct FaGuard {
        posix_spawn_file_actions_t* fa;
        ~FaGuard() { posix_spawn_file_actions_destroy(fa); }
    } fa_guard{&fa};

    Fd child_ends[3];
    Fd parent_ends[3];
    const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Pipe) {
            auto p = make_pipe();
            if (!p) return unexpected(p.error());
            if (i == 0) {
                child_ends[i] = std::move(p->read);
                parent_ends[i] = std::move(p->write);
            } else {
                child_ends[i] = std::move(p->write);
                parent_ends[i] = std::move(p->read);
            }
        } else if (modes[i] == Stdio::Null) {
            int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return unexpected(errno);
            child_ends[i] = Fd(fd);
        }
        if (child_ends[i].valid()) {
            // dup2 clears close-on-exec on the target descriptor.
            if (int e = posix_spawn_file_actions_adddup2(&fa, child_ends[i].get(), i))
                return unexpected(e);
        }
    }
    // Nothing but the three standard streams reaches the child, whatever
    // the libraries of this process opened without close-on-exec.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&fa, 3)) return unexpected(e);

    posix_spawnattr_t attr;
    if (int e = posix_spawnattr_init(&attr)) return unexpected(e);
    struct AttrGuard {
        posix_spawnattr_t* a;
        ~AttrGuard() { posix_spawnattr_destroy(a); }
    } attr_guard{&attr};
    // The child starts with default signal handling and an empty mask, so a
    // GUI toolkit's ignored signals do not carry over.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.reserve(cmd.args.size() + 2);
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    if (cmd.program.empty()) return unexpected(ENOENT);
    pid_t pid = -1;
    int e;
    if (cmd.program.find('/') == std::string::npos)
        e = posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), environ);
    else
        e = posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), environ);
    if (e != 0) return unexpected(e);

    Process p(pid);
    p.stdin_pipe = std::move(parent_ends[0]);
    p.stdout_pipe = std::move(parent_ends[1]);
    p.stderr_pipe = std::move(parent_ends[2]);
    return p;
}

bool is_regular_file(const std::string& path) {
    if (has_nul(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    if (has_nul(path)) return false;
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    if (has_nul(path)) return std::nullopt;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::vector<std::string> list_directory(const std::string& path) {
    std::vector<std::string> out;
    if (has_nul(path)) return out;
    DIR* d = ::opendir(path.c_str());
    if (!d) return out;
    while (dirent* ent = ::readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
    }
    ::closedir(d);
    return out;
}

std::optional<std::string> executable_path() {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> parent_directory(std::string_view path) {
    // Trailing separators do not make a component.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto pos = path.rfind('/');
    if (pos == std::string_view::npos) {
        if (path.empty() || path == "/") return std::nullopt;
        return std::string();  // a bare name lives in the current folder
    }
    if (path == "/") return std::nullopt;
    if (pos == 0) return std::string("/");
    return std::string(path.substr(0, pos));
}

std::string join_path(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string temp_directory() {
    if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
    return "/tmp";
}

u128 unix_time_nanos() {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<u128>(ts.tv_sec) * 1000000000u +
           static_cast<u128>(ts.tv_nsec);
}

std::string u128_to_decimal(u128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return {s.rbegin(), s.rend()};
}

Expected<ReadFile, int> ReadFile::open(const std::string& path) {
    if (has_nul(path)) return unexpected(EINVAL);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(errno);
    ReadFile f;
    f.fd_ = Fd(fd);
    return f;
}

Expected<std::uint64_t, int> ReadFile::size() const {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return unexpected(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

bool ReadFile::read_exact_at(std::uint64_t offset, char* buf, std::size_t n) const {
    while (n > 0) {
        ssize_t r = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        buf += r;
        n -= static_cast<std::size_t>(r);
        offset += static_cast<std::uint64_t>(r);
    }
    return true;
}

}  // namespace zelvo::platform
