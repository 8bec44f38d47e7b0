#include "engine/temp_folder.hpp"

#include "engine/text.hpp"
#include "platform/platform.hpp"

namespace zelvo {

Expected<std::string> temp_folder() { return temp_folder(platform::temp_directory_candidates()); }

Expected<std::string> temp_folder(const std::vector<platform::TempCandidate>& candidates) {
    std::string refused;
    for (const auto& c : candidates) {
        std::string reason;
        if (!text::is_valid_utf8(c.path)) reason = "il nome non è in UTF-8";
        else if (!platform::is_absolute_path(c.path)) reason = "non è un percorso assoluto";
        else if (auto ok = platform::check_can_create_files(c.path); !ok)
            reason = platform::system_error_text(ok.error());
        else return c.path;
        if (!refused.empty()) refused += "; ";
        if (!c.origin.empty()) refused += c.origin + "=";
        refused += text::lossy_utf8(c.path) + ": " + reason;
    }
    return unexpected("Nessuna cartella temporanea utilizzabile (" + refused + ")");
}

}  // namespace zelvo
