// The loggers: the program logger, the default and the console logger.
#include "logging/logger.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "utils/fault.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi {

namespace {

// Process-wide logging settings, written by StartLogging and read on every write; start is the
// epoch second that coloured lines count from.
struct Facility {
    time_t start = 0;
    bool colour = false;
};

// A function-local static, so it is built on first use whatever order static initializers run in.
Facility& facility() {
    static Facility f;
    return f;
}

// The quoted local time of a plain line written now. Lines carry their time
// to the second, so it is worked out once a second on each thread.
const std::string& QuotedLocalTime(time_t now) {
    thread_local bool known = false;
    thread_local time_t knownAt = 0;
    thread_local std::string quoted;
    // The known flag covers a first call at epoch second zero, which would otherwise match the
    // initial knownAt and return the still-empty string.
    if (!known || now != knownAt) {
        std::tm local{};
        ::localtime_r(&now, &local);
        quoted = QuoteValue(FormatTime(local, local.tm_gmtoff));
        known = true;
        knownAt = now;
    }
    return quoted;
}

}  // namespace

void StartLogging() {
    Facility& f = facility();
    f.start = ::time(nullptr);
    struct termios t {};
    // Colour is chosen when tcgetattr succeeds on standard error, which it does only for a
    // terminal.
    f.colour = ::tcgetattr(STDERR_FILENO, &t) == 0;
}

bool LogsInColour() {
    return facility().colour;
}

void Logger::write(Level level, std::string_view msg, std::vector<Field> fields) {
    // With a recorder set, nothing is formatted or written and the fields are dropped; the lock
    // keeps calls into the recorder one at a time.
    if (recorder_) {
        std::lock_guard<std::mutex> lock(mu_);
        recorder_(level, std::string(msg));
        return;
    }
    time_t now = ::time(nullptr);
    std::string line;
    // Coloured lines carry seconds since StartLogging: started at 1000 and now 1075 gives 75.
    // Plain lines carry the cached local time instead.
    if (facility().colour) {
        line = FormatColouredLine(level, msg, std::move(fields),
                                  static_cast<long>(now - facility().start));
    } else {
        line = FormatPlainLineAt(level, msg, std::move(fields), QuotedLocalTime(now));
    }
    Error err;
    {
        // Only the write is locked, so formatting runs in parallel while lines from different
        // threads do not interleave.
        std::lock_guard<std::mutex> lock(mu_);
        err = WriteAll(fd_, line);
    }
    // The report is written outside the lock, and a failure to write it is dropped.
    if (err) {
        WriteAll(STDERR_FILENO, "Failed to write to log, " + err.text() + "\n");
    }
}

void Logger::exitFatal() {
    Terminate(kExitRetry, STDERR_FILENO, {});
}

Logger& DefaultLogger() {
    // A separate instance from the program logger, so NewLogger's reconfiguring never changes it.
    static Logger logger(STDERR_FILENO, Level::Info);
    return logger;
}

namespace {
Logger& EarlyLogger() {
    static Logger logger(STDERR_FILENO, Level::Info);
    return logger;
}
}  // namespace

// Log points at its own standard-error instance until NewLogger repoints it.
Logger* Log = &EarlyLogger();

Logger* NewLogger(std::string_view name, const std::string& logDir) {
    // Every call reconfigures and returns this same instance.
    static Logger logger(STDERR_FILENO, Level::Info);
    if (Error e = MakeDirs(logDir, 0666)) {
        Terminate(kExitRetry, STDOUT_FILENO, "fatal:  " + e.text() + "\n");
    }
    // logDir is joined to the name without a separator, so it has to end with one.
    std::string path = logDir + std::string(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        // The notice goes through this logger while it still writes to its earlier output.
        logger.info("Failed to log to file[" + path + "], using default stderr");
    } else {
        logger.setOutput(fd);
    }
    logger.setThreshold(Level::Debug);
    Log = &logger;
    return &logger;
}

void ConsoleFatalMessage(std::string_view msg) {
    static std::mutex mu;
    time_t now = ::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string line = FormatConsoleLine(local, msg);
    // The lock is held into Terminate, which does not return, so a second caller blocks and its
    // line is never written.
    std::lock_guard<std::mutex> lock(mu);
    Terminate(kExitRetry, STDERR_FILENO, line);
}

}  // namespace tolvi
