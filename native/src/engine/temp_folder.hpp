// The program's temporary folder, where the preview frames and ffmpeg's
// two-pass log files go.
#pragma once

#include <string>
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

}  // namespace zelvo
