/*
 * Filters log messages by source file and passes the accepted ones to one spdlog logger.
 * shouldLog() picks a threshold from the level tables under a mutex; logMessage() then writes
 * without looking at the threshold again, so callers ask first, as ZEL_LOG does. Two atomic flags
 * gate both calls, and shutdown outranks enabling, so a later enable() has no effect.
 */
#include "LogFacade.hpp"

#include <spdlog/spdlog.h>

namespace libzel::logging {
namespace {

thread_local const char* tlsSourceFile = "";

}  // namespace

LogFacade::LogFacade(LoggerSource source) : source_(std::move(source)) {}

// The returned pointer is owned by logger_. A null result is kept as well: the source is not asked
// again.
spdlog::logger* LogFacade::backend() {
    // Keeping our own reference means lines written late at process exit,
    // after the back end's registry is gone, still reach the console.
    std::call_once(loggerOnce_, [this] { logger_ = source_ ? source_() : nullptr; });
    return logger_.get();
}

bool LogFacade::shouldLog(LogLevel level, const char* file) {
    if (!enabled() || backend() == nullptr) {
        return false;
    }
    const std::string_view path(file);
    const std::string base(baseName(path));
    LogLevel threshold = kInfo;
    {
        const std::lock_guard lock(configMutex_);
        if (const auto it = fileLevels_.find(base); it != fileLevels_.end()) {
            threshold = it->second;
        } else {
            threshold = defaultLevel_;
            // Patterns are tried in the order added, so specific ones must come first. With "hal"
            // at kError before "hal/Motor" at kTrace, "hal/Motor.cpp" gets kError and a kWarning
            // message (3 < 4) is dropped.
            for (const auto& [pattern, patternLevel] : levelPatterns_) {
                if (path.find(pattern) != std::string_view::npos) {
                    threshold = patternLevel;
                    break;
                }
            }
        }
    }
    return level >= threshold;
}

void LogFacade::logMessage(LogLevel level, const char* file, std::string_view message) {
    if (!enabled()) {
        return;
    }
    spdlog::logger* logger = backend();
    if (logger == nullptr) {
        return;
    }
    // Set before log() so that code it runs on this thread can read currentSourceFile(). Only the
    // pointer is kept, so the text must outlive the call.
    tlsSourceFile = file != nullptr ? file : "";
    logger->log(static_cast<spdlog::level::level_enum>(toBackendLevel(level)), message);
    tlsSourceFile = "";
}

void LogFacade::enable() {
    // The back end is created now, while the process is fully alive.
    static_cast<void>(backend());
    initialised_.store(true, std::memory_order_release);
}

void LogFacade::shutDown() { shutDown_.store(true, std::memory_order_release); }

bool LogFacade::enabled() const {
    return initialised_.load(std::memory_order_acquire) && !shutDown_.load(std::memory_order_acquire);
}

void LogFacade::setDefaultLevel(LogLevel level) {
    const std::lock_guard lock(configMutex_);
    defaultLevel_ = level;
}

void LogFacade::setFileLevel(std::string name, LogLevel level) {
    const std::lock_guard lock(configMutex_);
    fileLevels_.insert_or_assign(std::move(name), level);
}

void LogFacade::addLevelPattern(std::string pattern, LogLevel level) {
    const std::lock_guard lock(configMutex_);
    // A repeated pattern is appended, not replaced, so the earlier entry still wins.
    levelPatterns_.emplace_back(std::move(pattern), level);
}

void LogFacade::clearLevels() {
    const std::lock_guard lock(configMutex_);
    fileLevels_.clear();
    levelPatterns_.clear();
}

// Keeps the cast to spdlog's enum in range: 9 or -1 becomes kInfo.
int toBackendLevel(LogLevel level) { return (level >= kTrace && level <= kOff) ? level : kInfo; }

// Returns a view into `path`, valid only as long as that text: "src/a.cpp" gives "a.cpp".
std::string_view baseName(std::string_view path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

const char* currentSourceFile() { return tlsSourceFile; }

LogFacade& facade() {
    // The lambda delays fetching the default logger until backend() first runs.
    static LogFacade processFacade([] { return spdlog::default_logger(); });
    return processFacade;
}

}  // namespace libzel::logging
