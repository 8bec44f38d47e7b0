#include "lib/asset_server.hpp"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/web_util.hpp"

namespace zelvo::shell {

namespace {

constexpr std::size_t kChunkSize = 256 * 1024;

// One response body being streamed from a file.
struct Stream {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t remaining = 0;
    ~Stream() {
        if (fd >= 0) ::close(fd);
    }
};

// Appends the next piece of the file, or completes the body at its end (or on
// a read error, which cuts the response short).
void append_next(SoupServerMessage* msg, Stream* s) {
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (s->remaining == 0 || s->fd < 0) {
        soup_message_body_complete(body);
        return;
    }
    std::size_t want = s->remaining < kChunkSize ? static_cast<std::size_t>(s->remaining) : kChunkSize;
    auto* buf = static_cast<char*>(g_malloc(want));
    ssize_t n;
    do {
        n = ::pread(s->fd, buf, want, static_cast<off_t>(s->offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        g_free(buf);
        ::close(s->fd);
        s->fd = -1;
        soup_message_body_complete(body);
        return;
    }
    s->offset += static_cast<std::uint64_t>(n);
    s->remaining -= static_cast<std::uint64_t>(n);
    soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf), static_cast<gsize>(n));
}

void on_wrote_chunk(SoupServerMessage* msg, gpointer data) {
    append_next(msg, static_cast<Stream*>(data));
}

void not_found(SoupServerMessage* msg) {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "", 0);
}

struct Server {
    std::string token;
};

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    const auto* server = static_cast<const Server*>(data);
    const char* method = soup_server_message_get_method(msg);
    const bool head = method == SOUP_METHOD_HEAD;

    // The request's path, already percent-decoded by the server.
    auto file_path = web::asset_path_from_request(path ? path : "", server->token);
    if (!file_path) {
        not_found(msg);
        return;
    }
    if (method != SOUP_METHOD_GET && !head) {
        soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                     "GET, HEAD");
        soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "", 0);
        return;
    }

    int fd = ::open(file_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        not_found(msg);
        return;
    }
    // Reads of a regular file never block on O_NONBLOCK, but keep it plain.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto size = static_cast<std::uint64_t>(st.st_size);

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(msg);
    const char* range_header = soup_message_headers_get_one(request_headers, "Range");
    auto range = web::parse_range(range_header ? std::optional<std::string_view>(range_header)
                                               : std::nullopt,
                                  size);
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_set_content_type(
        headers, std::string(web::asset_content_type(*file_path)).c_str(), nullptr);

    if (range.kind == web::RangeRequest::Kind::Unsatisfiable) {
        ::close(fd);
        std::string cr = "bytes */" + std::to_string(size);
        soup_message_headers_replace(headers, "Content-Range", cr.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE, nullptr);
        soup_message_body_complete(soup_server_message_get_response_body(msg));
        return;
    }

    auto* stream = new Stream;
    stream->fd = fd;
    if (range.kind == web::RangeRequest::Kind::Partial) {
        stream->offset = range.first;
        stream->remaining = range.last - range.first + 1;
        std::string cr = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                         "/" + std::to_string(size);
        soup_message_headers_replace(headers, "Content-Range", cr.c_str());
        soup_server_message_set_status(msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
    } else {
        stream->remaining = size;
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    }
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CONTENT_LENGTH);
    soup_message_headers_set_content_length(headers, static_cast<goffset>(stream->remaining));
    g_object_set_data_full(G_OBJECT(msg), "zelvo-stream", stream,
                           [](gpointer p) { delete static_cast<Stream*>(p); });

    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(body, FALSE);
    if (head) {
        stream->remaining = 0;
        soup_message_body_complete(body);
        return;
    }
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), stream);
    append_next(msg, stream);
}

}  // namespace

Expected<std::string> start_asset_server() {
    auto token = web::random_token();
    if (!token) return unexpected("cannot read the system's random generator");

    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::optional<std::string> base;
    std::string error;

    std::thread([&, tok = *token] {
        GMainContext* ctx = g_main_context_new();
        g_main_context_push_thread_default(ctx);
        auto* state = new Server{tok};  // lives as long as the process
        SoupServer* server = soup_server_new("server-header", nullptr, nullptr);
        soup_server_add_handler(server, nullptr, handle, state, nullptr);
        GError* err = nullptr;
        std::optional<std::string> found;
        std::string failure;
        if (soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
            GSList* uris = soup_server_get_uris(server);
            for (GSList* u = uris; u; u = u->next) {
                int port = g_uri_get_port(static_cast<GUri*>(u->data));
                if (port > 0 && !found)
                    found = "http://127.0.0.1:" + std::to_string(port) + "/" + tok + "/";
            }
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            if (!found) failure = "the asset server has no address";
        } else {
            failure = err ? err->message : "the asset server cannot listen";
            g_clear_error(&err);
        }
        {
            // Notified under the lock: the waiting caller owns m and cv and
            // may return as soon as it sees ready.
            std::lock_guard lock(m);
            base = found;
            error = failure;
            ready = true;
            cv.notify_one();
        }
        if (!found) return;
        GMainLoop* loop = g_main_loop_new(ctx, FALSE);
        g_main_loop_run(loop);
    }).detach();

    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready; });
    if (!base) return unexpected(error);
    return *base;
}

}  // namespace zelvo::shell
