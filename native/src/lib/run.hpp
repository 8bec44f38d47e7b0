// The program's start-up: describes the application to the window shell and
// gives the main thread to its event loop.
#pragma once

#include <string>

namespace zelvo {

// Called once by the process entry on the main thread; never returns. The
// process ends when the window is closed (exit code 0) or, when the shell
// cannot be built or run, with exit code 101 and a diagnostic on stderr.
[[noreturn]] void run();

#ifdef ZELVO_AUTOMATION
// The test build only: what its command line asked for.
struct AutomationOptions {
    // When set, links are appended to this file instead of being opened.
    std::string link_log;
};
void set_automation_options(AutomationOptions options);
#endif

}  // namespace zelvo
