// The native MP4/MOV duration reader: finds the movie box in the file's first
// or last 4 MiB and reads the duration from its movie header, movie extends
// header or track headers. Every problem gives no duration, silently.
#include <limits>
#include <string>

#include "engine/media.hpp"
#include "platform/platform.hpp"

namespace zelvo {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// mp4_duration gives none for files shorter than this without reading them.
constexpr std::uint64_t kSmallestFile = 16;

// Sums stop at the largest 64-bit value instead of wrapping, so a huge box size read from the file
// gives an end past every buffer, which the callers' bound checks then reject; e.g. offset 10 plus
// size 2^64 - 5 gives kMax64.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax64 - b ? kMax64 : a + b; }

// Big-endian reads; the caller has checked the bounds.
std::uint32_t be32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}
// The high word comes first: the bytes 00 00 00 01 00 00 00 10 read as 2^32 + 16.
std::uint64_t be64(std::string_view b, std::size_t at) {
    return static_cast<std::uint64_t>(be32(b, at)) << 32 | be32(b, at + 4);
}

// The type is the four bytes after the size field at at; callers keep at + 8 within b.
bool has_type(std::string_view b, std::size_t at, std::string_view type) {
    return b.substr(at + 4, 4) == type;
}

// One box header inside a parent of n bytes, at pos (pos + 8 <= n).
struct Header {
    // Fatal for a size of 0 or a 64-bit size cut off by b; Short for any size below its own header
    // length. size is the whole box and header is 8 or 16, set only for Ok.
    enum class Kind { Ok, Fatal, Short } kind;  // Short: size below the header length
    std::uint64_t size = 0;
    std::uint64_t header = 0;
};

// A 32-bit size of 1 means the real size follows the type as 64 bits and the header is 16 bytes;
// e.g. 00 00 00 01 "trak" then 64-bit 40 gives size 40, header 16.
Header read_header(std::string_view b, std::size_t pos) {
    std::uint32_t size32 = be32(b, pos);
    if (size32 == 0) return {Header::Kind::Fatal};
    if (size32 == 1) {
        if (pos + 16 > b.size()) return {Header::Kind::Fatal};
        std::uint64_t size = be64(b, pos + 8);
        if (size < 16) return {Header::Kind::Short};
        return {Header::Kind::Ok, size, 16};
    }
    if (size32 < 8) return {Header::Kind::Short};
    return {Header::Kind::Ok, size32, 8};
}

// Each flag tells whether its value was read, so a zero read from the file is told apart from
// nothing read.
struct MoovValues {
    bool header_set = false;
    std::uint32_t time_scale = 0;
    std::uint64_t duration = 0;
    bool extends_set = false;
    std::uint64_t extends_duration = 0;
    bool track_set = false;
    std::uint64_t largest_track = 0;
};

// After the version and three flag bytes come the creation and modification times (8 bytes each in
// version 1, 4 in version 0), then time scale and duration: hence offsets 20/24 or 12/16. Another
// version or a short payload leaves v as it was.
void read_mvhd(std::string_view p, MoovValues& v) {
    if (p.size() < 4) return;
    auto version = static_cast<unsigned char>(p[0]);
    if (version == 1 && p.size() >= 32) {
        v.time_scale = be32(p, 20);
        v.duration = be64(p, 24);
        v.header_set = true;
    } else if (version == 0 && p.size() >= 20) {
        v.time_scale = be32(p, 12);
        v.duration = be32(p, 16);
        v.header_set = true;
    }
}

// The track duration follows both times, a 4-byte track id and 4 reserved bytes: offset 28 in
// version 1, 20 in version 0. The largest over all tracks is kept; tracks of 900 and 1200 units
// leave 1200.
void read_tkhd(std::string_view p, MoovValues& v) {
    if (p.size() < 4) return;
    auto version = static_cast<unsigned char>(p[0]);
    std::uint64_t d = 0;
    if (version == 1 && p.size() >= 36) {
        d = be64(p, 28);
    } else if (version == 0 && p.size() >= 24) {
        d = be32(p, 20);
    } else {
        return;
    }
    if (!v.track_set || d > v.largest_track) v.largest_track = d;
    v.track_set = true;
}

void read_mehd(std::string_view p, MoovValues& v) {
    // Cleared first, so only the last mehd read counts, and an unreadable one undoes an earlier
    // one.
    v.extends_set = false;
    if (p.size() < 8) return;
    auto version = static_cast<unsigned char>(p[0]);
    // Version 1 needs 12 bytes for its 64-bit duration at offset 4; version 0's 32 bits at offset
    // 4 are covered by the check above.
    if (version == 1 && p.size() >= 12) {
        v.extends_duration = be64(p, 4);
        v.extends_set = true;
    } else if (version == 0) {
        v.extends_duration = be32(p, 4);
        v.extends_set = true;
    }
}

// Walks the children of a "trak" or "mvex" payload up to the first child of
// the wanted type, which is handed to read. False only for a fault that
// spoils the whole movie box.
template <class Read>
bool walk_for(std::string_view payload, std::string_view wanted, Read read) {
    std::size_t pos = 0;
    while (pos + 8 <= payload.size()) {
        Header h = read_header(payload, pos);
        if (h.kind == Header::Kind::Fatal) return false;
        // A short size or a child running past its parent ends this walk quietly; the movie box's
        // other children still count.
        if (h.kind == Header::Kind::Short) return true;
        std::uint64_t end = add_sat(pos, h.size);
        if (end > payload.size()) return true;
        if (has_type(payload, pos, wanted)) {
            // The child's body without its header goes to read; end is at most payload.size()
            // here, so the cast keeps its value.
            read(payload.substr(pos + h.header, static_cast<std::size_t>(end) - pos - h.header));
            return true;
        }
        pos = static_cast<std::size_t>(end);
    }
    return true;
}

}  // namespace

std::optional<MoovCandidate> find_moov_box(std::string_view buffer, bool tail_mode) {
    if (buffer.size() < 8) return std::nullopt;
    // Examines one occurrence; none means skip it, and a cut-off 64-bit size
    // ends the whole search.
    enum class Verdict { Skip, Take, Stop };
    auto judge = [&](std::size_t i, MoovCandidate& out) {
        // The size field is the four bytes before the type, so a match below 4 cannot be a box;
        // the offset given is i - 4.
        if (i < 4) return Verdict::Skip;
        std::uint32_t s = be32(buffer, i - 4);
        if (s == 1) {
            // A 64-bit size needs eight bytes after the type; when they run past the buffer, no
            // later match is tried either.
            if (i + 12 > buffer.size()) return Verdict::Stop;
            std::uint64_t large = be64(buffer, i + 4);
            if (large < 16) return Verdict::Skip;
            out = {i - 4, large};
            return Verdict::Take;
        }
        // A 32-bit size below 8, 0 included, means the letters were not a box type, e.g. text
        // inside another box.
        if (s < 8) return Verdict::Skip;
        out = {i - 4, s};
        return Verdict::Take;
    };
    MoovCandidate found{};
    // Head mode takes the first acceptable match, tail mode the last, walking backwards; at i == 0
    // the walk stops, as i - 1 would wrap.
    if (!tail_mode) {
        for (std::size_t i = buffer.find("moov"); i != std::string_view::npos;
             i = buffer.find("moov", i + 1)) {
            Verdict v = judge(i, found);
            if (v == Verdict::Take) return found;
            if (v == Verdict::Stop) return std::nullopt;
        }
    } else {
        for (std::size_t i = buffer.rfind("moov"); i != std::string_view::npos;
             i = i == 0 ? std::string_view::npos : buffer.rfind("moov", i - 1)) {
            Verdict v = judge(i, found);
            if (v == Verdict::Take) return found;
            if (v == Verdict::Stop) return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<double> parse_moov_duration(std::string_view box) {
    const std::size_t n = box.size();
    if (n < 8) return std::nullopt;
    std::uint64_t box_size = be32(box, 0);
    std::uint64_t header = 8;
    if (box_size == 0) return std::nullopt;
    if (box_size == 1) {
        if (n < 16) return std::nullopt;
        box_size = be64(box, 8);
        header = 16;
    }
    // box must be exactly one movie box: its declared size must equal n (a box declaring 40 bytes
    // in a view of 41 gives none) and there must be room for at least one child header.
    if (!has_type(box, 0, "moov") || box_size != n || header + 8 > n) return std::nullopt;

    MoovValues v;
    std::size_t pos = static_cast<std::size_t>(header);
    while (pos + 8 <= n) {
        Header h = read_header(box, pos);
        // Here a size-0, short or cut-off child header spoils the whole box, unlike in walk_for; a
        // child running past the box only ends the walk with what was gathered.
        if (h.kind != Header::Kind::Ok) return std::nullopt;
        std::uint64_t end = add_sat(pos, h.size);
        if (end > n) break;
        std::string_view payload =
            box.substr(pos + h.header, static_cast<std::size_t>(end) - pos - h.header);
        if (has_type(box, pos, "mvhd")) {
            read_mvhd(payload, v);
        } else if (has_type(box, pos, "trak")) {
            if (!walk_for(payload, "tkhd", [&](std::string_view p) { read_tkhd(p, v); }))
                return std::nullopt;
        } else if (has_type(box, pos, "mvex")) {
            if (!walk_for(payload, "mehd", [&](std::string_view p) { read_mehd(p, v); }))
                return std::nullopt;
        }
        pos = static_cast<std::size_t>(end);
    }

    if (!v.header_set || v.time_scale == 0) return std::nullopt;
    std::uint64_t units = 0;
    // Priority is the movie header's duration, then the fragments' total from mehd, then the
    // longest track, a zero falling through to the next; e.g. time scale 1000, mvhd 0 and mehd
    // 90500 give 90.5 seconds.
    if (v.duration != 0) {
        units = v.duration;
    } else if (v.extends_set && v.extends_duration != 0) {
        units = v.extends_duration;
    } else if (v.track_set && v.largest_track != 0) {
        units = v.largest_track;
    } else {
        return std::nullopt;
    }
    return static_cast<double>(units) / static_cast<double>(v.time_scale);
}

std::optional<double> mp4_duration(const std::string& path) {
    auto file = platform::ReadFile::open(path);
    if (!file) return std::nullopt;
    auto length = file->size();
    if (!length || *length < kSmallestFile) return std::nullopt;
    const std::uint64_t file_len = *length;
    // Both windows are 4 MiB, or the whole file when it is smaller, and then head and tail hold
    // the same bytes.
    const std::size_t window = static_cast<std::size_t>(std::min(file_len, kMoovWindow));

    // The box bytes: from the searched buffer when it holds them whole, else
    // read from the file in one piece.
    auto parse_candidate = [&](const std::string& buf, std::uint64_t file_offset,
                               MoovCandidate c) -> std::optional<double> {
        // c.offset counts within buf; a box ending within the window is sliced from it, any other
        // is read again from file_offset, at most kMaxMoovBox bytes as both callers check.
        if (add_sat(c.offset, c.size) <= window)
            return parse_moov_duration(std::string_view(buf).substr(
                static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.size)));
        std::string box(static_cast<std::size_t>(c.size), '\0');
        if (!file->read_exact_at(file_offset, box.data(), box.size())) return std::nullopt;
        return parse_moov_duration(box);
    };

    {
        std::string head(window, '\0');
        if (!file->read_exact_at(0, head.data(), head.size())) return std::nullopt;
        if (auto c = find_moov_box(head, false)) {
            // A head candidate too large or running past the file's end sends the search on to the
            // tail; one that passes decides the result, even when its parse gives none.
            if (c->size <= kMaxMoovBox && add_sat(c->offset, c->size) <= file_len)
                return parse_candidate(head, c->offset, *c);
        }
    }

    // file_len is at least window, so this stays at or above 0; a 10 MiB file gives a tail from 6
    // MiB.
    const std::uint64_t tail_offset = file_len - window;
    std::string tail(window, '\0');
    if (!file->read_exact_at(tail_offset, tail.data(), tail.size())) return std::nullopt;
    auto c = find_moov_box(tail, true);
    if (!c) return std::nullopt;
    // The candidate's place in the file, for the bounds check and for a read beyond the window.
    const std::uint64_t file_offset = add_sat(tail_offset, c->offset);
    if (c->size > kMaxMoovBox || add_sat(file_offset, c->size) > file_len) return std::nullopt;
    return parse_candidate(tail, file_offset, *c);
}

}  // namespace zelvo
