// The state the engine shares with the window shell for the program's life.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace zelvo {

// A mutex around a value that remembers a holder that failed: a guard that is
// destroyed while an exception leaves its scope sets the mark. The mark is
// never cleared; taking a marked lock still succeeds and reports it.
template <class T>
class MarkedMutex {
public:
    class Guard {
    public:
        explicit Guard(MarkedMutex& m)
            : owner_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guard(Guard&& o) noexcept
            : owner_(o.owner_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
            o.owner_ = nullptr;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->failed_ = true;
        }

        // Whether an earlier holder failed while holding the lock.
        bool marked() const { return owner_->failed_; }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        void unlock() { lock_.unlock(); }

    private:
        MarkedMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guard lock() { return Guard(*this); }

private:
    std::mutex mutex_;
    bool failed_ = false;
    T value_{};
};

// Resolved tool locations, as text.
struct ToolPaths {
    std::string ffmpeg;
    std::optional<std::string> ffprobe;
    bool operator==(const ToolPaths&) const = default;
};

struct ConversionState {
    // The ffmpeg process of the conversion pass that is running.
    MarkedMutex<std::optional<platform::Process>> child;
    // The tools cache.
    MarkedMutex<std::optional<ToolPaths>> tools;
};

}  // namespace zelvo
