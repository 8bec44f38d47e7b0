// The setup hook the shell runs once when its event loop starts.
#pragma once

#include "engine/shell.hpp"

namespace zelvo {

// Resolves the tools (filling the tools cache) and, when they were found,
// runs ffmpeg and then ffprobe with "-version", once each. Every outcome is
// dropped: the hook always succeeds and never shows or sends anything.
void setup_app(const App& app);

}  // namespace zelvo
