#pragma once

#include <fmt/format.h>

#include "LogFacade.hpp"

// ZEL_LOG(level, sourceFile, "format {}", args...): checks the level for the
// source file first and formats the message only when it is wanted.
#define ZEL_LOG(level, file, ...)                                        \
    do {                                                                 \
        if (::libzel::logging::shouldLog((level), (file))) {             \
            const std::string zelLogText_ = ::fmt::format(__VA_ARGS__);  \
            ::libzel::logging::logMessage((level), (file), zelLogText_); \
        }                                                                \
    } while (false)
