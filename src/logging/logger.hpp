#pragma once

#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/format.hpp"
#include "utils/error.hpp"
#include "utils/paths.hpp"

namespace tolvi {

// Starts the logging facility: records the start time and whether file
// descriptor 2 is a terminal. Called once at start-up before any line.
void StartLogging();
bool LogsInColour();

// A leveled logger. Each line is built outside the lock and handed to the
// output in one write under it.
class Logger {
public:
    Logger(int fd, Level threshold) : fd_(fd), threshold_(threshold) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level) const {
        return static_cast<int>(level) <= static_cast<int>(threshold_);
    }

    template <class... A>
    void info(const A&... a) {
        if (enabled(Level::Info)) {
            write(Level::Info, JoinOperands(a...), {});
        }
    }
    template <class... A>
    void error(const A&... a) {
        if (enabled(Level::Error)) {
            write(Level::Error, JoinOperands(a...), {});
        }
    }
    // Writes the line and ends the process with status 1, whether or not the
    // line could be written.
    template <class... A>
    [[noreturn]] void fatal(const A&... a) {
        if (enabled(Level::Fatal)) {
            write(Level::Fatal, JoinOperands(a...), {});
        }
        exitFatal();
    }
    // Formats and writes only when debug is enabled.
    template <class MakeMessage>
    void debug(MakeMessage&& make, const std::vector<Field>& fields = {}) {
        if (enabled(Level::Debug)) {
            write(Level::Debug, make(), fields);
        }
    }

    // Formats one line and writes it. A failed write is reported on standard
    // error as "Failed to write to log, REASON" and otherwise ignored.
    void write(Level level, std::string_view msg, std::vector<Field> fields);

    void setOutput(int fd) { fd_ = fd; }
    void setThreshold(Level t) { threshold_ = t; }
    int output() const { return fd_; }
    // Tests: lines go to the recorder (level, message) instead of the output.
    void setRecorder(std::function<void(Level, const std::string&)> r) { recorder_ = std::move(r); }

private:
    [[noreturn]] static void exitFatal();

    int fd_;
    Level threshold_;
    std::mutex mu_;
    std::function<void(Level, const std::string&)> recorder_;
};

// The program logger, made by NewLogger at start-up. Before that it is a
// standard-error logger at info.
extern Logger* Log;

// The default logger: standard error, threshold info. The shell runner hands
// it its debug tracing, which it drops.
Logger& DefaultLogger();

// Makes the program logger: creates logDir (mode 0666 less the mask), opens
// logDir+name for appending (close-on-exec, 0666), threshold debug. A
// directory that cannot be made ends the process: "fatal:  REASON" on
// standard output, status 1. A file that cannot be opened leaves the logger
// on standard error after the notice "Failed to log to file[PATH], using
// default stderr".
Logger* NewLogger(std::string_view name, const std::string& logDir = paths::kLogDir);

// The console logger's one operation: writes the line on standard error under
// its own lock and ends the process with status 1.
[[noreturn]] void ConsoleFatalMessage(std::string_view msg);
template <class... A>
[[noreturn]] void ConsoleFatal(const A&... a) {
    ConsoleFatalMessage(JoinOperands(a...));
}

}  // namespace tolvi
