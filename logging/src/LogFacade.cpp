#include "LogFacade.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace libzel::logging {
namespace {

struct FacadeState {
    std::atomic<bool> initialised{false};
    std::atomic<bool> shutDown{false};

    std::mutex configMutex;
    std::unordered_map<std::string, LogLevel> fileLevels;
    std::vector<std::pair<std::string, LogLevel>> levelPatterns;
    LogLevel defaultLevel = kInfo;

    // The facade keeps its own reference to the back end's default logger
    // once it has obtained it, so that lines written late at process exit,
    // after the back end's registry is gone, still reach the console.
    std::once_flag loggerOnce;
    std::shared_ptr<spdlog::logger> logger;
};

FacadeState& state() {
    static FacadeState facade;
    return facade;
}

bool passing(const FacadeState& s) {
    return s.initialised.load(std::memory_order_acquire) &&
           !s.shutDown.load(std::memory_order_acquire);
}

spdlog::logger* backend(FacadeState& s) {
    std::call_once(s.loggerOnce, [&s] { s.logger = spdlog::default_logger(); });
    return s.logger.get();
}

thread_local const char* tlsSourceFile = "";

}  // namespace

std::string_view baseName(std::string_view path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

bool shouldLog(LogLevel level, const char* file) {
    FacadeState& s = state();
    if (!passing(s) || backend(s) == nullptr) {
        return false;
    }
    const std::string_view path(file);
    const std::string base(baseName(path));
    LogLevel threshold = 0;
    {
        const std::lock_guard lock(s.configMutex);
        if (const auto it = s.fileLevels.find(base); it != s.fileLevels.end()) {
            threshold = it->second;
        } else {
            threshold = s.defaultLevel;
            for (const auto& [pattern, patternLevel] : s.levelPatterns) {
                if (path.find(pattern) != std::string_view::npos) {
                    threshold = patternLevel;
                    break;
                }
            }
        }
    }
    return level >= threshold;
}

void logMessage(LogLevel level, const char* file, std::string_view message) {
    FacadeState& s = state();
    if (!passing(s)) {
        return;
    }
    spdlog::logger* logger = backend(s);
    if (logger == nullptr) {
        return;
    }
    tlsSourceFile = file != nullptr ? file : "";
    logger->log(static_cast<spdlog::level::level_enum>(toBackendLevel(level)), message);
    tlsSourceFile = "";
}

int toBackendLevel(LogLevel level) {
    return (level >= kTrace && level <= kOff) ? level : kInfo;
}

const char* currentSourceFile() { return tlsSourceFile; }

void enable() {
    FacadeState& s = state();
    // Obtaining the logger now creates the back end while the process is
    // fully alive, so the facade holds it from then on.
    static_cast<void>(backend(s));
    s.initialised.store(true, std::memory_order_release);
}

void shutDown() { state().shutDown.store(true, std::memory_order_release); }

bool enabled() { return passing(state()); }

void setDefaultLevel(LogLevel level) {
    FacadeState& s = state();
    const std::lock_guard lock(s.configMutex);
    s.defaultLevel = level;
}

void setFileLevel(std::string name, LogLevel level) {
    FacadeState& s = state();
    const std::lock_guard lock(s.configMutex);
    s.fileLevels.insert_or_assign(std::move(name), level);
}

void addLevelPattern(std::string pattern, LogLevel level) {
    FacadeState& s = state();
    const std::lock_guard lock(s.configMutex);
    s.levelPatterns.emplace_back(std::move(pattern), level);
}

void clearLevels() {
    FacadeState& s = state();
    const std::lock_guard lock(s.configMutex);
    s.fileLevels.clear();
    s.levelPatterns.clear();
}

void initialiseTables() { static_cast<void>(state()); }

}  // namespace libzel::logging
