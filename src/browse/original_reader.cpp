// The file readers of the repair pass.
#include "browse/photos.h"

namespace ostrel::browse {

OriginalReader default_original_reader() { return {}; }

}  // namespace ostrel::browse
