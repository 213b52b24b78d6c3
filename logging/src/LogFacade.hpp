#pragma once

#include <string>
#include <string_view>

#include "LogLevel.hpp"

// The logging facade: decides per source file whether a message is wanted
// before it is formatted, then hands the text to the back end's default
// logger. Disabled until enable() is called; once shutDown() is called it
// passes nothing again.
namespace libzel::logging {

// True when a message of `level` from the source file `file` is wanted.
// Thresholds: an exact entry for the file's base name, else the first
// pattern found anywhere in the path, else the default level.
bool shouldLog(LogLevel level, const char* file);

// Writes an already formatted message through the back end's default logger.
void logMessage(LogLevel level, const char* file, std::string_view message);

// Values 0..6 map to themselves; anything else to info.
int toBackendLevel(LogLevel level);

// The text after the last '/' or '\\' of `path` (empty if it ends with one).
std::string_view baseName(std::string_view path);

// Source file of the message being written on this thread, empty otherwise.
const char* currentSourceFile();

// Controls. The flags are published to all threads; the tables are guarded.
void enable();
void shutDown();
bool enabled();
void setDefaultLevel(LogLevel level);
void setFileLevel(std::string baseName, LogLevel level);
void addLevelPattern(std::string pattern, LogLevel level);
// Empties the per-file table and the pattern list; the default level stays.
void clearLevels();

// Creates the facade's tables; called once at load, in the process's fixed
// initialisation order.
void initialiseTables();

}  // namespace libzel::logging
