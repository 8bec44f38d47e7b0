// Process entry of the window program.
#include <string_view>

#include "lib/run.hpp"

int main([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef ZELVO_AUTOMATION
    // The test build, started by WebKitWebDriver: "--link-log=FILE" records
    // opened links instead of opening them; other arguments are ignored.
    zelvo::AutomationOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        constexpr std::string_view kLinkLog = "--link-log=";
        if (a.substr(0, kLinkLog.size()) == kLinkLog) options.link_log = a.substr(kLinkLog.size());
    }
    zelvo::set_automation_options(std::move(options));
#endif
    zelvo::run();
}
