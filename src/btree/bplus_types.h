// The two names of the library's interface that its handle table shares:
// the handle type and the longest key text. bplus.h offers them with the
// operations.
#pragma once

#include <cstdint>

namespace winnow {

using BHandle = uint32_t;

// Longest key text, in bytes, without its terminating zero.
constexpr uint32_t kBplusMaxKeyText = 32;

}  // namespace winnow
