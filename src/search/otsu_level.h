// The level that splits a byte image's values into two classes of the largest
// between-class variance (Otsu's rule), worked out as the Python side's
// histogram rule works it out, operation for operation.
#pragma once

#include "search/image_view.h"

namespace ringspot {

// Over the 256 bins of the values, with w_low, w_high the counts at or below a
// split and above it and m_low, m_high their means: the split of the largest
// w_low * w_high * (m_low - m_high)^2, splits with an empty class left out;
// among equal ones the lowest for bright spots and the highest for dark ones.
// The level is the split + 1 (the lowest value of the upper class) for bright
// spots and the split (the highest of the lower class) for dark ones; +inf
// (-inf for dark) for an empty image or one of a single value.
double otsu_level_of_bytes(const ImageView& values, bool dark);

}  // namespace ringspot
