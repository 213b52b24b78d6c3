#pragma once

namespace libzel::logging {

// Signed level of a log statement; the values are the back end's levels.
using LogLevel = int;

inline constexpr LogLevel kTrace = 0;
inline constexpr LogLevel kDebug = 1;
inline constexpr LogLevel kInfo = 2;
inline constexpr LogLevel kWarning = 3;
inline constexpr LogLevel kError = 4;
inline constexpr LogLevel kCritical = 5;
inline constexpr LogLevel kOff = 6;

}  // namespace libzel::logging
