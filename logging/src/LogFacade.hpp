#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LogLevel.hpp"

namespace spdlog {
class logger;
}

namespace libzel::logging {

// Decides per source file whether a message is wanted before it is
// formatted, then hands the text to the back end's logger. Disabled until
// enable(); after shutDown() it passes nothing again.
//
// Thresholds: an exact entry for the file's base name, else the first
// pattern that occurs anywhere in the path, else the default level.
class LogFacade {
public:
    using LoggerSource = std::function<std::shared_ptr<spdlog::logger>()>;

    // `source` yields the back end's logger; it is asked once, the first
    // time the facade needs a logger while enabled, and the facade keeps
    // that logger from then on. The process-wide facade asks for spdlog's
    // default logger.
    explicit LogFacade(LoggerSource source);

    bool shouldLog(LogLevel level, const char* file);
    void logMessage(LogLevel level, const char* file, std::string_view message);

    void enable();
    void shutDown();
    bool enabled() const;
    void setDefaultLevel(LogLevel level);
    void setFileLevel(std::string baseName, LogLevel level);
    void addLevelPattern(std::string pattern, LogLevel level);
    // Empties the per-file table and the pattern list; the default stays.
    void clearLevels();

private:
    spdlog::logger* backend();

    std::atomic<bool> initialised_{false};
    std::atomic<bool> shutDown_{false};

    std::mutex configMutex_;
    std::unordered_map<std::string, LogLevel> fileLevels_;
    std::vector<std::pair<std::string, LogLevel>> levelPatterns_;
    LogLevel defaultLevel_ = kInfo;

    LoggerSource source_;
    std::once_flag loggerOnce_;
    std::shared_ptr<spdlog::logger> logger_;
};

// Values 0..6 map to themselves; anything else to info.
int toBackendLevel(LogLevel level);

// The text after the last '/' or '\\' of `path` (empty if it ends with one).
std::string_view baseName(std::string_view path);

// Source file of the message being written on this thread, empty otherwise.
const char* currentSourceFile();

// The process-wide facade, over spdlog's default logger. Its tables are
// created at load, in the process's fixed initialisation order.
LogFacade& facade();

inline bool shouldLog(LogLevel level, const char* file) { return facade().shouldLog(level, file); }
inline void logMessage(LogLevel level, const char* file, std::string_view message) {
    facade().logMessage(level, file, message);
}

}  // namespace libzel::logging
