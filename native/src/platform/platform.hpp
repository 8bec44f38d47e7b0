// The operating-system layer: child processes, files, folders, the clock and
// the temporary folder. Everything above it is portable; this header is the
// whole surface a port to another system has to provide (posix.cpp is the
// Linux one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace zelvo::platform {

__extension__ typedef unsigned __int128 u128;

// The system's text for an error code: the message with trailing white space
// removed, then " (os error N)".
std::string system_error_text(int code);

// An owned file descriptor (closed on destruction). Every descriptor the
// program opens is close-on-exec, so none leaks into a child.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();

private:
    int fd_ = -1;
};

// Reads up to n bytes; 0 means end of stream. The error is an errno value.
Expected<std::size_t, int> read_some(const Fd& fd, char* buf, std::size_t n);
// Reads the whole stream.
Expected<std::string, int> read_to_end(const Fd& fd);
// Writes all bytes (used by tests and the command host).
bool write_all(const Fd& fd, std::string_view bytes);

// How a standard stream of a child is connected.
enum class Stdio { Inherit, Null, Pipe };

struct ExitStatus {
    bool signaled = false;  // ended by a signal rather than by exit()
    int value = 0;          // exit code, or the signal number
    bool success() const { return !signaled && value == 0; }
};

// A started child process. Movable; any thread may kill or wait for it, as
// long as one owner does so at a time.
class Process {
public:
    Process() = default;
    explicit Process(int pid) : pid_(pid) {}
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // A process nobody waited for is reaped in the background, so it never
    // lingers as a zombie; it is not terminated.
    ~Process();

    int pid() const { return pid_; }
    // Blocks until the process has ended; calling it again returns the same
    // status. The error is an errno value.
    Expected<ExitStatus, int> wait();
    // Ends the process at once (SIGKILL). A process that has already ended
    // counts as terminated.
    Expected<void, int> kill();
    // Blocks until the process has ended, without reaping it: wait() still
    // gives its status afterwards, and kill() from another thread meanwhile
    // is safe. Only while nobody else waits for it.
    Expected<void, int> await_end() const;

    // The parent's ends of the pipes asked for in the command.
    Fd stdin_pipe;
    Fd stdout_pipe;
    Fd stderr_pipe;

private:
    int pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_{};
};

// A descriptor of the program's that the child gets under a fixed number.
struct PassedFd {
    int fd;      // the program's descriptor
    int number;  // its number in the child, 3 or above
};

struct Command {
    // A path, or a bare name that is looked up on PATH.
    std::string program;
    std::vector<std::string> args;
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // Besides the standard streams, the only descriptors the child gets.
    std::vector<PassedFd> passed_fds;
    // No console window. On this system a child is a plain process without a
    // terminal of its own either way; the flag is kept for the record.
    bool hidden = false;
};

// Starts the command from its argument vector (no shell). The error is an
// errno value (ENOENT for a program that does not exist, EINVAL for a program
// or argument holding a NUL byte, or a passed descriptor numbered below 3).
Expected<Process, int> spawn(const Command& cmd);

// What a path names, links followed; a path that cannot be examined counts as
// missing.
enum class PathKind { Missing, Regular, Directory, Other };
PathKind path_kind(const std::string& path);

// Regular-file and folder tests, links followed; any failure counts as no.
// A path holding a NUL byte names no file, for these and every file operation
// below.
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);
// Whether two paths lead to one and the same file (its device and inode,
// links followed), whatever their texts; false when either cannot be
// examined, as for a file that does not exist yet.
bool same_file(const std::string& a, const std::string& b);
// The size of the file a path names, links followed.
std::optional<std::uint64_t> file_size(const std::string& path);
// A folder's entries without "." and "..", in the order the system returns
// them; empty when the folder cannot be listed.
std::vector<std::string> list_directory(const std::string& path);

// Whether the path itself (a link is not followed) is a regular file with a
// single name that belongs to the user running the program: a file this
// program could have made, not one another account put there or a link.
bool is_own_plain_file(const std::string& path);

// Creates a new, empty file in dir named prefix + six random letters and
// digits + suffix, exclusively (an existing name or a link there is never
// used), readable and writable by its owner only; its path. The error is an
// errno value.
Expected<std::string, int> create_unique_file(const std::string& dir, std::string_view prefix,
                                              std::string_view suffix);
// A folder made for this user alone: created new (exclusively) in dir as
// prefix + six random letters and digits, checked through its descriptor to
// be a folder of this user's with no access for anyone else, and held open.
// In a folder others may write to, its name can be taken over at any time;
// what is made through `fd` stays in it all the same.
struct PrivateDirectory {
    std::string path;
    Fd fd;
};
// The error is an errno value: ENOENT for a missing dir, ENOTDIR for a dir
// that is no folder, ENAMETOOLONG for a path too long to be made, EPERM when
// what the new name leads to is not the folder made.
Expected<PrivateDirectory, int> create_private_directory(const std::string& dir, std::string_view prefix);
// The path that leads a child to the folder passed to it under that number
// (Command::passed_fds), whatever happens meanwhile to the folder's names.
// Short, whatever the folder's own path.
std::string passed_directory_path(int number);

// Gives a file a new name in the same file system, replacing whatever the new
// name held (a link there is replaced, not followed). The error is an errno
// value: EPERM or EACCES when the name is not this user's to replace.
Expected<void, int> rename_file(const std::string& from, const std::string& to);
// Removes a file (a link itself, never its target); false when it could not.
bool remove_file(const std::string& path);

// The running executable's full path.
std::optional<std::string> executable_path();
// The folder part of a path; none for a path without one.
std::optional<std::string> parent_directory(std::string_view path);
// dir and name joined with exactly one separator.
std::string join_path(std::string_view dir, std::string_view name);
// The places the system offers for temporary files, in the order they are
// tried: the TMPDIR variable when it is set and not empty (its `origin` is
// "TMPDIR"), then /tmp and /var/tmp (no origin).
struct TempCandidate {
    std::string origin;
    std::string path;
};
std::vector<TempCandidate> temp_directory_candidates();
// Whether a path is absolute on this system.
bool is_absolute_path(std::string_view path);
// Whether a new file can be made in dir: one is created there, exclusively,
// and removed again. The error is an errno value (ENOTDIR for a path that
// is no folder).
Expected<void, int> check_can_create_files(const std::string& dir);

// Nanoseconds since 1970-01-01 00:00:00 UTC; 0 before that.
u128 unix_time_nanos();
std::string u128_to_decimal(u128 v);

// Opens a regular file for reading: its type is looked at before it is
// opened, so a FIFO or a device is never opened (opening one can block or
// have effects of its own), and the descriptor is then checked to be that
// same regular file. The error is an errno value: ENOENT for a missing file,
// EINVAL for anything that is not a regular file or was replaced meanwhile.
Expected<Fd, int> open_regular_file(const std::string& path);

// A file opened for reading, for random access by offset.
class ReadFile {
public:
    // Only a regular file, as open_regular_file opens it.
    static Expected<ReadFile, int> open(const std::string& path);
    Expected<std::uint64_t, int> size() const;
    // Fills buf with exactly n bytes from offset; false on any error or when
    // the file ends first.
    bool read_exact_at(std::uint64_t offset, char* buf, std::size_t n) const;

private:
    Fd fd_;
};

}  // namespace zelvo::platform
