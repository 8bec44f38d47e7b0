// A small HTTP/1.1 server of our own on one thread (epoll, non-blocking
// sockets). It holds few descriptors whatever the clients do: connections are
// capped, a connection that sends no complete request in time is closed, and
// the listener goes on accepting after any error of accept, a full file table
// included (one spare descriptor is given up to take the waiting connection
// off the queue and close it).
#include "lib/asset_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/web_util.hpp"
#include "platform/platform.hpp"

namespace zelvo::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16 * 1024;  // request line and headers
constexpr std::size_t kMaxBody = 64 * 1024;  // a small body is read and dropped
constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Connections taken from the queue before the open ones are served again, so
// that a storm of new connections cannot push out a request being read.
constexpr int kAcceptBatch = 16;

// --- the files the page may read ------------------------------------------

// A file as the system knows it, whatever name leads to it.
struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

std::mutex& allowed_mutex() {
    static auto* m = new std::mutex;  // lives as long as the process
    return *m;
}
// Each path the page may read, with the file it named when it was handed in.
std::unordered_map<std::string, FileId>& allowed_files() {
    static auto* s = new std::unordered_map<std::string, FileId>;
    return *s;
}

std::optional<FileId> allowed_file(const std::string& path) {
    std::lock_guard lock(allowed_mutex());
    auto it = allowed_files().find(path);
    if (it == allowed_files().end()) return std::nullopt;
    return it->second;
}

// --- connections -----------------------------------------------------------

struct Conn {
    int fd = -1;
    bool writing = false;     // answering; otherwise waiting for a request
    bool peer_done = false;   // the client sent its end of stream
    bool close_after = false;
    bool want_out = false;    // registered for writability rather than input
    std::string in;
    std::string out;          // bytes to send: the head, then pieces of the file
    std::size_t out_pos = 0;
    int file = -1;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    Clock::time_point deadline;
    Clock::time_point waiting_since;

    ~Conn() {
        if (file >= 0) ::close(file);
        if (fd >= 0) ::close(fd);
    }
};

std::string head_text(int status, std::string_view reason, std::uint64_t length,
                      std::string_view content_type, std::string_view extra, bool close) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " ";
    h += reason;
    h += "\r\nContent-Type: ";
    h += content_type;
    h += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    h += extra;
    h += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    return h;
}

class Server {
public:
    Server(int listener, int epoll, int spare, std::string token)
        : listener_(listener), epoll_(epoll), token_(std::move(token)), spare_(spare) {}

    [[noreturn]] void run() {
        epoll_event events[64];
        for (;;) {
            const auto now = Clock::now();
            expire(now);
            int n = ::epoll_wait(epoll_, events, 64, timeout_ms(now));
            if (n < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listener_) {
                    accept_all();
                    continue;
                }
                auto it = conns_.find(fd);
                if (it == conns_.end()) continue;
                if (!drive(*it->second)) conns_.erase(it);
            }
        }
    }

private:
    int timeout_ms(Clock::time_point now) const {
        std::optional<Clock::time_point> next;
        if (paused_) next = resume_at_;
        for (const auto& [fd, c] : conns_)
            if (!next || c->deadline < *next) next = c->deadline;
        if (!next) return -1;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
        return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
    }

    void expire(Clock::time_point now) {
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (it->second->deadline <= now) it = conns_.erase(it);
            else ++it;
        }
        if (paused_ && now >= resume_at_) {
            paused_ = false;
            if (spare_ < 0) spare_ = ::eventfd(0, EFD_CLOEXEC);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = listener_;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
            accept_all();
        }
    }

    // Stops watching the listener for a moment (the pending connections stay
    // queued); it is watched again by expire().
    void pause_accepting() {
        paused_ = true;
        resume_at_ = Clock::now() + kAcceptPause;
        epoll_event ev{};
        ev.events = 0;
        ev.data.fd = listener_;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
    }

    void accept_all() {
        for (int taken = 0; taken < kAcceptBatch; ++taken) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                admit(fd);
                continue;
            }
            switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return;
            case EMFILE:
            case ENFILE:
                // No descriptor for it: give up the spare one, take the
                // connection off the queue and close it at once, so that the
                // queue never stays full.
                if (spare_ >= 0) {
                    ::close(spare_);
                    int shed = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    const int err = errno;
                    if (shed >= 0) ::close(shed);
                    spare_ = ::eventfd(0, EFD_CLOEXEC);
                    if (shed >= 0) continue;
                    if (err == EAGAIN || err == EWOULDBLOCK) return;
                }
                pause_accepting();
                return;
            case ENOBUFS:
            case ENOMEM:
                pause_accepting();
                return;
            default:
                // A connection that failed on its way in (ECONNABORTED,
                // EPROTO, EPERM, a network error, EINTR): go on with the next.
                continue;
            }
        }
    }

    void admit(int fd) {
        if (conns_.size() >= kMaxConnections) {
            // Make room: close the connection that has waited longest for a
            // request, one that has sent nothing before one that has begun;
            // when every one is answering, this one goes.
            auto oldest = conns_.end();
            auto before = [](const Conn& a, const Conn& b) {
                if (a.in.empty() != b.in.empty()) return a.in.empty();
                return a.waiting_since < b.waiting_since;
            };
            for (auto it = conns_.begin(); it != conns_.end(); ++it) {
                if (it->second->writing) continue;
                if (oldest == conns_.end() || before(*it->second, *oldest->second)) oldest = it;
            }
            if (oldest == conns_.end()) {
                ::close(fd);
                return;
            }
            conns_.erase(oldest);
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            return;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->waiting_since = Clock::now();
        c->deadline = c->waiting_since + kRequestTimeout;
        conns_[fd] = std::move(c);
    }

    // Moves a connection on as far as it can go without blocking; false
    // when it is to be closed.
    bool drive(Conn& c) {
        if (!c.writing && !read_available(c)) return false;
        for (;;) {
            if (c.writing) {
                switch (write_available(c)) {
                case Progress::Blocked:
                    return watch(c, true);
                case Progress::Failed:
                    return false;
                case Progress::Done:
                    break;
                }
                if (c.close_after) return false;
                c.writing = false;
                c.waiting_since = Clock::now();
                c.deadline = c.waiting_since + kRequestTimeout;
            }
            switch (take_request(c)) {
            case Take::Answer:
                continue;
            case Take::Incomplete:
                if (c.peer_done) return false;
                return watch(c, false);
            case Take::Close:
                return false;
            }
        }
    }

    bool watch(Conn& c, bool out) {
        if (c.want_out == out) return true;
        epoll_event ev{};
        ev.events = out ? EPOLLOUT : EPOLLIN;
        ev.data.fd = c.fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) return false;
        c.want_out = out;
        return true;
    }

    bool read_available(Conn& c) {
        char buf[8192];
        for (;;) {
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<std::size_t>(n));
                if (c.in.size() > kMaxHead + kMaxBody) return false;
                continue;
            }
            if (n == 0) {
                c.peer_done = true;
                return true;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
    }

    enum class Progress { Blocked, Failed, Done };

    Progress write_available(Conn& c) {
        for (;;) {
            if (c.out_pos == c.out.size()) {
                c.out.clear();
                c.out_pos = 0;
                if (c.file < 0 || c.remaining == 0) {
                    if (c.file >= 0) ::close(c.file);
                    c.file = -1;
                    return Progress::Done;
                }
                const std::size_t want = c.remaining < kChunk ? static_cast<std::size_t>(c.remaining) : kChunk;
                c.out.resize(want);
                ssize_t n;
                do {
                    n = ::pread(c.file, c.out.data(), want, static_cast<off_t>(c.offset));
                } while (n < 0 && errno == EINTR);
                if (n <= 0) return Progress::Failed;  // the file shrank or failed: cut short
                c.out.resize(static_cast<std::size_t>(n));
                c.offset += static_cast<std::uint64_t>(n);
                c.remaining -= static_cast<std::uint64_t>(n);
            }
            ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
            if (n > 0) {
                c.out_pos += static_cast<std::size_t>(n);
                c.deadline = Clock::now() + kStallTimeout;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Blocked;
            return Progress::Failed;
        }
    }

    enum class Take { Answer, Incomplete, Close };

    // Takes one complete request off the input and sets up its answer.
    Take take_request(Conn& c) {
        const auto end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) return c.in.size() > kMaxHead ? Take::Close : Take::Incomplete;
        if (end > kMaxHead) return Take::Close;
        auto head = web::parse_request_head(std::string_view(c.in).substr(0, end));
        std::size_t consumed = end + 4;
        bool close = c.peer_done;
        if (!head) {
            c.in.clear();
            begin_answer(c, head_text(400, "Bad Request", 0, "text/plain", "", true), true);
            return Take::Answer;
        }
        if (head->chunked_body || head->content_length > kMaxBody) {
            // A body not worth reading: answered, then the connection ends.
            close = true;
            consumed = c.in.size();
        } else {
            if (c.in.size() < consumed + head->content_length) {
                return c.peer_done ? Take::Close : Take::Incomplete;
            }
            consumed += static_cast<std::size_t>(head->content_length);
        }
        c.in.erase(0, consumed);
        answer(c, *head, close || !head->keep_alive);
        return Take::Answer;
    }

    void begin_answer(Conn& c, std::string head, bool close) {
        c.out = std::move(head);
        c.out_pos = 0;
        c.writing = true;
        c.close_after = close;
        c.deadline = Clock::now() + kStallTimeout;
    }

    void answer(Conn& c, const web::RequestHead& req, bool close) {
        const bool head_only = req.method == "HEAD";
        std::optional<std::string> file_path;
        if (auto decoded = web::decode_target_path(req.target))
            file_path = web::asset_path_from_request(*decoded, token_);
        const auto allowed = file_path ? allowed_file(*file_path) : std::nullopt;
        if (!allowed) {
            begin_answer(c, head_text(404, "Not Found", 0, "text/plain", "", close), close);
            return;
        }
        if (req.method != "GET" && !head_only) {
            begin_answer(c, head_text(405, "Method Not Allowed", 0, "text/plain", "Allow: GET, HEAD\r\n", close),
                         close);
            return;
        }
        // Only while the path still leads to the file that was handed in:
        // a name replaced since (by a link or another file) serves nothing.
        auto opened = platform::open_regular_file(*file_path);
        struct stat st {};
        if (!opened || ::fstat(opened->get(), &st) != 0 || FileId{st.st_dev, st.st_ino} != *allowed) {
            begin_answer(c, head_text(404, "Not Found", 0, "text/plain", "", close), close);
            return;
        }
        const int fd = opened->release();
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const auto type = web::asset_content_type(*file_path);
        const auto range = web::parse_range(
            req.range ? std::optional<std::string_view>(*req.range) : std::nullopt, size);
        std::string extra = "Accept-Ranges: bytes\r\nCache-Control: no-cache\r\n";
        if (range.kind == web::RangeRequest::Kind::Unsatisfiable) {
            ::close(fd);
            extra += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
            begin_answer(c, head_text(416, "Range Not Satisfiable", 0, type, extra, close), close);
            return;
        }
        std::uint64_t first = 0, length = size;
        int status = 200;
        std::string_view reason = "OK";
        if (range.kind == web::RangeRequest::Kind::Partial) {
            first = range.first;
            length = range.last - range.first + 1;
            status = 206;
            reason = "Partial Content";
            extra += "Content-Range: bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                     "/" + std::to_string(size) + "\r\n";
        }
        begin_answer(c, head_text(status, reason, length, type, extra, close), close);
        if (head_only || length == 0) {
            ::close(fd);
            return;
        }
        c.file = fd;
        c.offset = first;
        c.remaining = length;
    }

    int listener_;
    int epoll_;
    std::string token_;
    int spare_;
    bool paused_ = false;
    Clock::time_point resume_at_;
    std::unordered_map<int, std::unique_ptr<Conn>> conns_;
};

}  // namespace

void allow_asset(std::string path) {
    struct stat st {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return;
    std::lock_guard lock(allowed_mutex());
    allowed_files().insert_or_assign(std::move(path), FileId{st.st_dev, st.st_ino});
}

void allow_frame(std::string path) {
    if (platform::is_own_plain_file(path)) allow_asset(std::move(path));
}

Expected<std::string> start_asset_server() {
    auto token = web::random_token();
    if (!token) return unexpected("cannot read the system's random generator");

    auto fail = [](const char* what) {
        return unexpected(std::string("the asset server cannot ") + what + ": " + std::strerror(errno));
    };
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return fail("open a socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        auto e = fail("listen on the loopback address");
        ::close(listener);
        return e;
    }
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    if (epoll < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev) != 0) {
        auto e = fail("watch its socket");
        if (epoll >= 0) ::close(epoll);
        ::close(listener);
        return e;
    }
    const int port = ntohs(addr.sin_port);
    // The spare descriptor exists before the first connection can arrive.
    const int spare = ::eventfd(0, EFD_CLOEXEC);
    std::thread([listener, epoll, spare, tok = *token] {
        auto* server = new Server(listener, epoll, spare, tok);  // lives as long as the process
        server->run();
    }).detach();
    return "http://127.0.0.1:" + std::to_string(port) + "/" + *token + "/";
}

}  // namespace zelvo::shell
