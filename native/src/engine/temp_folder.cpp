/*
 * Chooses a temporary folder from the platform's candidates, either to use as it is or to hold a
 * new private directory. Both share one scan: candidates are tried in order, and the first that
 * passes the UTF-8 and absolute-path checks and then the caller's action wins. Each rejected one
 * adds its origin, a readable form of its path and the reason to the error.
 */
#include "engine/temp_folder.hpp"

#include "engine/text.hpp"
#include "platform/platform.hpp"

namespace zelvo {

namespace {

// The first candidate that serves, by the names' checks and then `use`,
// which answers what it made there or an errno value; the error names each
// candidate and why it was passed over.
template <class T, class Use>
Expected<T> choose(const std::vector<platform::TempCandidate>& candidates, Use use) {
    std::string refused;
    for (const auto& c : candidates) {
        std::string reason;
        if (!text::is_valid_utf8(c.path)) reason = "il nome non è in UTF-8";
        else if (!platform::is_absolute_path(c.path)) reason = "non è un percorso assoluto";
        else if (auto made = use(c.path); !made) reason = platform::system_error_text(made.error());
        else return std::move(*made);
        // Entries are joined as "origin=path: reason" with "; "; with no candidates at all the
        // error ends in empty parentheses.
        if (!refused.empty()) refused += "; ";
        if (!c.origin.empty()) refused += c.origin + "=";
        // lossy_utf8 keeps the message valid text even when the rejected path itself is not UTF-8.
        refused += text::lossy_utf8(c.path) + ": " + reason;
    }
    return unexpected("Nessuna cartella temporanea utilizzabile (" + refused + ")");
}

}  // namespace

Expected<std::string> temp_folder() { return temp_folder(platform::temp_directory_candidates()); }

Expected<std::string> temp_folder(const std::vector<platform::TempCandidate>& candidates) {
    return choose<std::string>(candidates, [](const std::string& path) -> Expected<std::string, int> {
        // Only the errno code is passed on; choose turns it into the system's message.
        if (auto ok = platform::check_can_create_files(path); !ok) return unexpected(ok.error());
        return path;
    });
}

Expected<platform::PrivateDirectory> private_temp_folder(std::string_view prefix) {
    return private_temp_folder(platform::temp_directory_candidates(), prefix);
}

Expected<platform::PrivateDirectory> private_temp_folder(const std::vector<platform::TempCandidate>& candidates,
                                                         std::string_view prefix) {
    return choose<platform::PrivateDirectory>(candidates,
                  [&](const std::string& path) { return platform::create_private_directory(path, prefix); });
}

}  // namespace zelvo
