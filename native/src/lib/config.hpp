// The program's compiled-in configuration: identity and the one window.
#pragma once

#include <string_view>

namespace zelvo::config {

inline constexpr std::string_view kProductName = "ZelvoVideoConverter";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr int kVersionMajor = 0;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionMicro = 0;
inline constexpr std::string_view kIdentifier = "com.zelvo.videoconverter";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Zelvo Video Converter";
inline constexpr int kWindowWidth = 1100;
inline constexpr int kWindowHeight = 850;
inline constexpr int kWindowMinWidth = 400;

// The page: served from the program's own scheme, never from disk.
inline constexpr std::string_view kPageScheme = "zelvo";
inline constexpr std::string_view kPageHost = "app";
inline constexpr std::string_view kPageUrl = "zelvo://app/index.html";

// The shell's own event for files dropped on the window.
inline constexpr std::string_view kFileDropEvent = "zelvo://file-drop";

// The exit code of a start-up that failed.
inline constexpr int kStartupFailureExit = 101;

}  // namespace zelvo::config
