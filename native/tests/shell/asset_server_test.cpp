// The asset server's own HTTP handling, over real loopback connections: a
// full file table does not stop the listener, and requests that are broken,
// too big, unfinished or sent one after another on a connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/asset_server.hpp"
#include "support/support.hpp"

namespace zelvo::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Port and token split out of the base address that start_asset_server returns.
struct Server {
    int port = 0;
    std::string token;
};

// One server for the whole test program (it runs for the process's life).
const Server& server() {
    static Server s = [] {
        auto base = start_asset_server();
        EXPECT_TRUE(base.ok());
        Server r;
        std::string b = *base;  // http://127.0.0.1:PORT/TOKEN/
        auto colon = b.rfind(':');
        auto slash = b.find('/', colon);
        r.port = std::stoi(b.substr(colon + 1, slash - colon - 1));
        r.token = b.substr(slash + 1, b.size() - slash - 2);
        return r;
    }();
    return s;
}

// Returns a connected loopback socket that the caller must close, or -1 when socket or connect
// fails, in which case nothing is left open.
int connect_to_server() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server().port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes the connection or goes quiet
// for `quiet`; closed tells which.
struct Received {
    std::string bytes;
    bool closed = false;
};
// The poll wait restarts after each chunk, so a steady trickle of data keeps this reading past
// `quiet`. A poll timeout or error returns with closed false. recv returning 0 (orderly close) or
// an error such as a reset sets closed true.
Received receive(int fd, std::chrono::milliseconds quiet) {
    Received r;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return r;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
}

// The whole text must go out in one send call. MSG_NOSIGNAL turns a write to a closed peer into an
// error instead of SIGPIPE. An ASSERT here only leaves this helper, not the calling test.
void send_all(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Every byte other than letters, digits, '.', '-' and '_' is escaped as %XX in upper-case hex, '/'
// included, so "/a b" becomes "%2Fa%20b". esc holds '%', two digits and the NUL.
std::string target(const std::string& path) {
    std::string t = "/" + server().token + "/";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') t.push_back(static_cast<char>(c));
        else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            t += esc;
        }
    }
    return t;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one byte after each match, so overlapping matches are counted too.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each test gets a fresh folder with a ten-byte file whose name holds a space, so requests for it
// need escaping; allow_asset lets the server serve it.
class AssetServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = dir_.file("clip 1.mp4");
        test::write_file(file_, "0123456789");
        allow_asset(file_);
    }
    test::TempDir dir_;
    std::string file_;
};

// The listener is started before the descriptor limit is lowered, so that starting it never runs
// short of descriptors; the test then lowers RLIMIT_NOFILE to the descriptors open now plus 16 and
// takes every remaining slot with eventfds. Client and server share one descriptor table, so the
// single slot left goes to the client's socket and the server's accept finds none.
TEST_F(AssetServerTest, GoesOnAcceptingAfterTheFileTableWasFull) {
    server();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto open_now = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                            std::filesystem::directory_iterator{}));
    rlimit low = saved;
    low.rlim_cur = open_now + 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every descriptor taken but one, which the client's socket gets.
    std::vector<int> filler;
    // eventfd is called until it fails for lack of descriptors. Closing the last one frees exactly
    // the slot that the client's socket takes next.
    for (int fd; (fd = ::eventfd(0, EFD_CLOEXEC)) >= 0;) filler.push_back(fd);
    ::close(filler.back());
    filler.pop_back();
    int refused = connect_to_server();
    ASSERT_GE(refused, 0);
    send_all(refused, "GET " + target(file_) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The server had no descriptor for it: it is taken off the queue and
    // closed at once rather than left waiting.
    Received r = receive(refused, std::chrono::milliseconds(3000));
    // The refused connection must be closed with no bytes sent, not left hanging until the
    // three-second wait runs out.
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    ::close(refused);
    // All filler descriptors are released and the limit restored before the second connection,
    // which must then get a normal answer.
    for (int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    int fd = connect_to_server();
    ASSERT_GE(fd, 0);
    send_all(fd, "GET " + target(file_) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    r = receive(fd, std::chrono::milliseconds(3000));
    ::close(fd);
    EXPECT_EQ(r.bytes.substr(0, 15), "HTTP/1.1 200 OK") << r.bytes;
    // The answer ends with the ten-byte body, so its last ten bytes are the whole file.
    EXPECT_EQ(r.bytes.substr(r.bytes.size() - 10), "0123456789");
}

TEST_F(AssetServerTest, RequestsBrokenBigUnfinishedOrInARow) {
    const std::string get = "GET " + target(file_) + " HTTP/1.1\r\nHost: x\r\n";
    // first_line is the expected prefix of the reply, answers the number of "HTTP/1.1 " status
    // lines, and closed whether the server ended the connection. Examples: the 20000-byte header
    // passes 16 KiB and is closed unanswered; the POST's three body bytes are skipped, so the GET
    // after them gets a second answer on the same connection; the chunked body cannot be skipped,
    // so it closes after the 405.
    struct Case {
        const char* name;
        std::string sent;
        std::string first_line;  // empty: no answer at all
        std::size_t answers;
        bool closed;
    } cases[] = {
        {"two requests in a row", get + "\r\n" + get + "Range: bytes=2-3\r\n\r\n", "HTTP/1.1 200 OK", 2, false},
        {"HTTP/1.0 ends after its answer", "GET " + target(file_) + " HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", 1, true},
        {"Connection: close", get + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK", 1, true},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
        {"a header without a colon", get + "Range bytes=1-2\r\n\r\n", "HTTP/1.1 400 Bad Request", 1, true},
        {"a head beyond 16 KiB", get + "X: " + std::string(20000, 'a') + "\r\n\r\n", "", 0, true},
        {"a small body is read and dropped", "POST " + target(file_) + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get + "\r\n",
         "HTTP/1.1 405 Method Not Allowed", 2, false},
        {"a body of unknown length", "POST " + target(file_) + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
         "HTTP/1.1 405 Method Not Allowed", 1, true},
        {"a broken escape", "GET /" + server().token + "/%2Ftmp%2 HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", 1, false},
    };
    for (const Case& c : cases) {
        int fd = connect_to_server();
        ASSERT_GE(fd, 0);
        send_all(fd, c.sent);
        // Connections that stay open only end after a second of silence, so each such case costs
        // about a second.
        Received r = receive(fd, std::chrono::milliseconds(1000));
        ::close(fd);
        if (c.first_line.empty()) EXPECT_EQ(r.bytes, "") << c.name;
        else EXPECT_EQ(r.bytes.substr(0, c.first_line.size()), c.first_line) << c.name << ": " << r.bytes;
        // The served body "0123456789" holds no status text, so the count equals the number of
        // answers.
        EXPECT_EQ(count_of(r.bytes, "HTTP/1.1 "), c.answers) << c.name;
        EXPECT_EQ(r.closed, c.closed) << c.name;
    }
}

TEST_F(AssetServerTest, AnUnfinishedRequestIsClosedAfterTheTimeout) {
    int fd = connect_to_server();
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    send_all(fd, "GET " + target(file_) + " HTTP/1.1\r\nHost:");  // and nothing more
    // Waiting three times the server's timeout leaves room for its close to arrive before receive
    // gives up.
    Received r = receive(fd, kRequestTimeout * 3);
    const auto lived = Clock::now() - start;
    ::close(fd);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    // Only a lower bound is checked, with 100 ms of slack, because the clock starts before the
    // partial request is sent.
    EXPECT_GE(lived, kRequestTimeout - std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace zelvo::shell
