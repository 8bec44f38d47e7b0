// Conversion start and cancel, the command bodies of start_conversion and
// cancel_conversion. The pieces of a job are in conversion_job.hpp.
#pragma once

#include "engine/conversion_job.hpp"
#include "base/expected.hpp"
#include "engine/shell.hpp"
#include "records/records.hpp"

namespace zelvo {

Expected<void> start_conversion(const App& app, ConversionState& state, ConvertRequest request);
Expected<void> cancel_conversion(ConversionState& state);

}  // namespace zelvo
