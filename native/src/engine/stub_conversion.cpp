// Placeholder bodies until the conversion pieces land.
#include "engine/conversion.hpp"

namespace zelvo {

Expected<void> start_conversion(const App&, ConversionState&, ConvertRequest) {
    return unexpected("start_conversion non ancora disponibile");
}
Expected<void> cancel_conversion(ConversionState&) { return {}; }

}  // namespace zelvo
