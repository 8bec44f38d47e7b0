// The program's temporary folder, where the preview frames and ffmpeg's
// two-pass log files go.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "platform/platform.hpp"

namespace zelvo {

// The first of the system's candidates (TMPDIR, /tmp, /var/tmp) that is an
// absolute path named in UTF-8 and a folder where a new file can be made.
// Paths made there travel to the page and to ffmpeg as text, so a relative
// or undecodable name would lead them elsewhere. Looked up on every call: a
// folder can stop serving while the program runs. The error names each
// candidate and why it was passed over.
Expected<std::string> temp_folder();
// The same choice among the given candidates.
Expected<std::string> temp_folder(const std::vector<platform::TempCandidate>& candidates);

// A new private folder (platform::create_private_directory) named prefix +
// six random letters and digits, made in the first of the same candidates
// where it can be made: a candidate where it cannot is passed over, named in
// the error with its reason like the others.
Expected<platform::PrivateDirectory> private_temp_folder(std::string_view prefix);
Expected<platform::PrivateDirectory> private_temp_folder(const std::vector<platform::TempCandidate>& candidates,
                                                         std::string_view prefix);

}  // namespace zelvo
