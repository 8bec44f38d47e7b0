// The Linux platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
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

Expected<void, int> Process::await_end() const {
    if (reaped_) return {};
    if (pid_ <= 0) return unexpected(ECHILD);
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return {};
        if (errno != EINTR) return unexpected(errno);
    }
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

namespace {

// Everything a child needs, prepared by the caller before the fork: the
// child itself only calls async-signal-safe functions on this data.
struct SpawnPlan {
    std::vector<std::string> candidates;  // the program's paths, in search order
    std::vector<char*> argv;
    char** envp = nullptr;
    int stdio[3] = {-1, -1, -1};  // descriptor for 0, 1, 2, or -1 to inherit
    // Descriptors passed under fixed numbers; room for their moved copies.
    std::vector<PassedFd> passed;
    std::vector<int> passed_moved;
    // The lowest number a moved copy may take: above 2 and every passed
    // number, so that no copy is overwritten before it has been used.
    int moved_floor = 3;
    pid_t parent = -1;
    // The child writes its errno here when it cannot exec; the end closes
    // with a successful exec. (A pipe rather than shared memory, so that it
    // also holds where a sanitizer turns vfork into fork.)
    int error_pipe = -1;
};

[[noreturn]] void fail_child(const SpawnPlan* plan, int err) {
    [[maybe_unused]] ssize_t n = ::write(plan->error_pipe, &err, sizeof err);
    ::_exit(127);
}

// The child side: never returns.
[[noreturn]] __attribute__((noinline)) void exec_child(SpawnPlan* plan) {
    // Default handling for every signal, then an empty mask (the spawner
    // thread blocks all signals, so none was delivered since the fork).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::sigaction(sig, &dfl, nullptr);
    }
    // The child dies with the program, whatever ends the program: the
    // signal follows the spawner thread, which lives as long as the process.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != plan->parent) {
        fail_child(plan, ECHILD);
    }
    // Move the standard streams out of the way first: a pipe may have been
    // given a number below 3 when the program's own streams were closed.
    // The same for the passed descriptors, whose numbers may be taken by
    // anything, one of the streams or another passed descriptor included.
    int moved[3];
    for (int i = 0; i < 3; ++i) {
        moved[i] = -1;
        if (plan->stdio[i] < 0) continue;
        moved[i] = ::fcntl(plan->stdio[i], F_DUPFD_CLOEXEC, plan->moved_floor);
        if (moved[i] < 0) fail_child(plan, errno);
    }
    const std::size_t passed = plan->passed.size();
    for (std::size_t j = 0; j < passed; ++j) {
        plan->passed_moved[j] = ::fcntl(plan->passed[j].fd, F_DUPFD_CLOEXEC, plan->moved_floor);
        if (plan->passed_moved[j] < 0) fail_child(plan, errno);
    }
    for (int i = 0; i < 3; ++i) {
        if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) fail_child(plan, errno);
    }
    // Nothing but the three standard streams and the passed descriptors
    // reaches the program, whatever the libraries of this process opened
    // without close-on-exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (std::size_t j = 0; j < passed; ++j) {
        if (::dup2(plan->passed_moved[j], plan->passed[j].number) < 0) fail_child(plan, errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    int err = ENOENT;
    bool denied = false;
    for (const auto& path : plan->candidates) {
        ::execve(path.c_str(), plan->argv.data(), plan->envp);
        // As the shell's program search: a candidate that is missing or not
        // permitted lets the search go on; any other failure ends it.
        if (errno == EACCES) {
            denied = true;
            continue;
        }
        if (errno == ENOENT || errno == ENOTDIR || errno == ESTALE || errno == ENODEV ||
            errno == ETIMEDOUT)
            continue;
        err = errno;
        break;
    }
    fail_child(plan, denied && err == ENOENT ? EACCES : err);
}

// One long-lived thread starts every child. The kernel's parent-death signal
// fires when the thread that forked ends, so it must be a thread that lives
// as long as the program; it also keeps all signals blocked, so that no
// handler can run in a child between the fork and the exec.
class Spawner {
public:
    static Spawner& get() {
        // Never destroyed: the thread runs until the process ends.
        static Spawner* instance = new Spawner;
        return *instance;
    }

    // Starts the plan on the spawner thread: the child's pid, or an errno.
    Expected<pid_t, int> run(SpawnPlan& plan) {
        Request req{&plan};
        {
            std::lock_guard lock(mutex_);
            if (!started_) return unexpected(thread_error_);
            queue_.push_back(&req);
        }
        work_.notify_one();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return req.finished; });
        if (req.pid < 0) return unexpected(req.error);
        return req.pid;
    }

private:
    struct Request {
        SpawnPlan* plan;
        bool finished = false;
        pid_t pid = -1;
        int error = 0;
    };

    Spawner() {
        sigset_t all, old;
        sigfillset(&all);
        // The new thread inherits this mask.
        pthread_sigmask(SIG_SETMASK, &all, &old);
        try {
            std::thread([this] { loop(); }).detach();
            started_ = true;
        } catch (const std::system_error& e) {
            thread_error_ = e.code().value() ? e.code().value() : EAGAIN;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void loop() {
        for (;;) {
            Request* req;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return !queue_.empty(); });
                req = queue_.front();
                queue_.pop_front();
            }
            start(*req);
            {
                std::lock_guard lock(mutex_);
                req->finished = true;
            }
            done_.notify_all();
        }
    }

    static void start(Request& req) {
        SpawnPlan& plan = *req.plan;
        auto errors = make_pipe();
        if (!errors) {
            req.error = errors.error();
            return;
        }
        plan.error_pipe = errors->write.get();
        // vfork: this thread is suspended until the child has exec'd or
        // exited, and no page tables of a large GUI process are copied.
        const pid_t pid = ::vfork();
        if (pid == 0) exec_child(&plan);
        if (pid < 0) {
            req.error = errno;
            return;
        }
        errors->write.reset();
        int child_errno = 0;
        std::size_t got = 0;
        while (got < sizeof child_errno) {
            ssize_t r = ::read(errors->read.get(), reinterpret_cast<char*>(&child_errno) + got,
                               sizeof child_errno - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        if (got != 0) {
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            req.error = got == sizeof child_errno && child_errno != 0 ? child_errno : ECHILD;
            return;
        }
        req.pid = pid;
    }

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Request*> queue_;
    bool started_ = false;
    int thread_error_ = 0;
};

// The paths a program name stands for: itself when it holds a '/', else
// each folder of PATH in turn (an empty entry is the current folder).
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.find('/') != std::string::npos) return {program};
    const char* env = std::getenv("PATH");
    std::string_view path = env ? env : "/bin:/usr/bin";
    std::vector<std::string> out;
    for (;;) {
        const auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        out.push_back(dir.empty() ? program : join_path(dir, program));
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return out;
}

}  // namespace

Expected<Process, int> spawn(const Command& cmd) {
    if (has_nul(cmd.program)) return unexpected(EINVAL);
    for (const auto& a : cmd.args)
        if (has_nul(a)) return unexpected(EINVAL);
    if (cmd.program.empty()) return unexpected(ENOENT);

    Fd child_ends[3];
    Fd parent_ends[3];
    const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
    SpawnPlan plan;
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
        plan.stdio[i] = child_ends[i].get();
    }

    for (const auto& f : cmd.passed_fds) {
        if (f.number < 3 || f.fd < 0) return unexpected(EINVAL);
        plan.moved_floor = std::max(plan.moved_floor, f.number + 1);
    }
    plan.passed = cmd.passed_fds;
    plan.passed_moved.assign(plan.passed.size(), -1);

    plan.candidates = program_candidates(cmd.program);
    plan.argv.reserve(cmd.args.size() + 2);
    plan.argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const auto& a : cmd.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    plan.envp = environ;
    plan.parent = ::getpid();

    auto pid = Spawner::get().run(plan);
    if (!pid) return unexpected(pid.error());

    Process p(*pid);
    p.stdin_pipe = std::move(parent_ends[0]);
    p.stdout_pipe = std::move(parent_ends[1]);
    p.stderr_pipe = std::move(parent_ends[2]);
    return p;
}

PathKind path_kind(const std::string& path) {
    if (has_nul(path)) return PathKind::Missing;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
    if (S_ISREG(st.st_mode)) return PathKind::Regular;
    if (S_ISDIR(st.st_mode)) return PathKind::Directory;
    return PathKind::Other;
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

bool same_file(const std::string& a, const std::string& b) {
    if (has_nul(a) || has_nul(b)) return false;
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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

bool is_own_plain_file(const std::string& path) {
    if (has_nul(path)) return false;
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           st.st_uid == ::geteuid();
}

Expected<std::string, int> create_unique_file(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix) {
    std::string name = join_path(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
    if (has_nul(name)) return unexpected(EINVAL);
    // mkostemps: O_CREAT | O_EXCL, mode 0600, the letters from the system's
    // random source, a new name tried while one exists.
    int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return unexpected(errno);
    ::close(fd);
    return name;
}

Expected<PrivateDirectory, int> create_private_directory(const std::string& dir, std::string_view prefix) {
    std::string path = join_path(dir, std::string(prefix) + "XXXXXX");
    if (has_nul(path)) return unexpected(EINVAL);
    // mkdtemp: a new name from the system's random source, mode 0700.
    if (!::mkdtemp(path.data())) return unexpected(errno);
    // The name may already lead elsewhere (in a folder others can write to,
    // anyone may rename it and put something of their own there): what
    // opens is checked, not the name.
    Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return unexpected(errno == ELOOP || errno == ENOTDIR ? EPERM : errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return unexpected(errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return unexpected(EPERM);
    // A umask may have taken bits off the owner's own; nobody else gets any.
    if (::fchmod(fd.get(), 0700) != 0) return unexpected(errno);
    // A child reaches the folder through its descriptor: that path must
    // lead here.
    struct stat through;
    const std::string reach = "/proc/self/fd/" + std::to_string(fd.get());
    if (::stat(reach.c_str(), &through) != 0) return unexpected(errno);
    if (through.st_dev != st.st_dev || through.st_ino != st.st_ino) return unexpected(EPERM);
    return PrivateDirectory{std::move(path), std::move(fd)};
}

std::string passed_directory_path(int number) { return "/proc/self/fd/" + std::to_string(number); }

Expected<void, int> rename_file(const std::string& from, const std::string& to) {
    if (has_nul(from) || has_nul(to)) return unexpected(EINVAL);
    if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(errno);
    return {};
}

bool remove_file(const std::string& path) {
    return !has_nul(path) && ::unlink(path.c_str()) == 0;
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

std::vector<TempCandidate> temp_directory_candidates() {
    std::vector<TempCandidate> out;
    if (const char* t = std::getenv("TMPDIR"); t && *t) out.push_back({"TMPDIR", t});
    out.push_back({"", "/tmp"});
    out.push_back({"", "/var/tmp"});
    return out;
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

Expected<void, int> check_can_create_files(const std::string& dir) {
    // A missing folder gives ENOENT, a path that is no folder ENOTDIR.
    auto made = create_unique_file(dir, ".zelvo_", ".tmp");
    if (!made) return unexpected(made.error());
    (void)remove_file(*made);
    return {};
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

Expected<Fd, int> open_regular_file(const std::string& path) {
    if (has_nul(path)) return unexpected(EINVAL);
    struct stat tested;
    if (::stat(path.c_str(), &tested) != 0) return unexpected(errno);
    if (!S_ISREG(tested.st_mode)) return unexpected(EINVAL);
    // Non-blocking and no controlling terminal, in case the name was
    // replaced by something else since the test.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return unexpected(errno);
    struct stat opened;
    if (::fstat(fd.get(), &opened) != 0) return unexpected(errno);
    if (!S_ISREG(opened.st_mode) || opened.st_dev != tested.st_dev || opened.st_ino != tested.st_ino)
        return unexpected(EINVAL);
    return fd;
}

Expected<ReadFile, int> ReadFile::open(const std::string& path) {
    auto fd = open_regular_file(path);
    if (!fd) return unexpected(fd.error());
    ReadFile f;
    f.fd_ = std::move(*fd);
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
