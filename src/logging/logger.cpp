#include "logging/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "utils/fault.hpp"
#include "utils/fileio.hpp"
#include "utils/quote.hpp"

namespace tolvi {

namespace {

struct Facility {
    time_t start = 0;
    bool colour = false;
};

Facility& facility() {
    static Facility f;
    return f;
}

// Characters of text: valid UTF-8 sequences count as one, every invalid byte as one.
size_t CountCharacters(std::string_view text) {
    size_t count = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t r;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
        if (n <= 0) {
            n = 1;
        }
        p += n;
        left -= n;
        ++count;
    }
    return count;
}

int ColourCode(Level level) {
    switch (level) {
        case Level::Panic:
        case Level::Fatal:
        case Level::Error:
            return 31;
        case Level::Warning:
            return 33;
        case Level::Info:
            return 34;
        case Level::Debug:
            return 37;
    }
    return 34;
}

void SortFields(std::vector<Field>& fields) {
    std::sort(fields.begin(), fields.end(),
              [](const Field& a, const Field& b) { return a.key < b.key; });
}

std::string FieldValue(const Field& f) { return f.isText ? QuoteIfNeeded(f.value) : f.value; }

std::string TwoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

}  // namespace

std::string ToText(ByteList b) {
    std::string out = "[";
    for (size_t i = 0; i < b.bytes.size(); ++i) {
        if (i > 0) {
            out += ' ';
        }
        out += std::to_string(static_cast<unsigned char>(b.bytes[i]));
    }
    out += ']';
    return out;
}

std::string_view LevelName(int level) {
    static constexpr std::string_view kNames[] = {"panic", "fatal", "error",
                                                  "warning", "info", "debug"};
    if (level < 0 || level > 5) {
        return "unknown";
    }
    return kNames[level];
}

std::string FormatTime(const std::tm& local, long gmtoffSeconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = buf;
    if (gmtoffSeconds == 0) {
        out += 'Z';
        return out;
    }
    long off = gmtoffSeconds;
    out += off < 0 ? '-' : '+';
    if (off < 0) {
        off = -off;
    }
    long minutes = off / 60;
    out += TwoDigits(static_cast<int>(minutes / 60));
    out += ':';
    out += TwoDigits(static_cast<int>(minutes % 60));
    return out;
}

namespace {

// A plain line with its time already quoted.
std::string PlainLine(Level level, std::string_view msg, std::vector<Field> fields,
                      std::string_view quotedTime) {
    std::string line;
    line.reserve(quotedTime.size() + msg.size() + 32);
    line += "time=";
    line += quotedTime;
    line += " level=";
    line += LevelName(static_cast<int>(level));
    line += ' ';
    if (!msg.empty()) {
        line += "msg=";
        line += QuoteIfNeeded(msg);
        line += ' ';
    }
    SortFields(fields);
    for (const Field& f : fields) {
        line += f.key;
        line += '=';
        line += FieldValue(f);
        line += ' ';
    }
    line += '\n';
    return line;
}

// The quoted local time of a plain line written now. Lines carry their time
// to the second, so it is worked out once a second on each thread.
const std::string& QuotedLocalTime(time_t now) {
    thread_local bool known = false;
    thread_local time_t knownAt = 0;
    thread_local std::string quoted;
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

std::string FormatPlainLine(Level level, std::string_view msg, std::vector<Field> fields,
                            const std::tm& local, long gmtoffSeconds) {
    return PlainLine(level, msg, std::move(fields), QuoteValue(FormatTime(local, gmtoffSeconds)));
}

std::string FormatColouredLine(Level level, std::string_view msg, std::vector<Field> fields,
                               long elapsedSeconds) {
    const int colour = ColourCode(level);
    std::string name(LevelName(static_cast<int>(level)));
    for (char& c : name) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    name.resize(std::min<size_t>(name.size(), 4));
    char head[64];
    std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04ld] ", colour, name.c_str(),
                  elapsedSeconds);
    std::string line = head;
    line += msg;
    for (size_t n = CountCharacters(msg); n < 44; ++n) {
        line += ' ';
    }
    line += ' ';
    SortFields(fields);
    for (const Field& f : fields) {
        line += " \x1b[";
        line += std::to_string(colour);
        line += 'm';
        line += f.key;
        line += "\x1b[0m=";
        line += FieldValue(f);
    }
    line += '\n';
    return line;
}

void StartLogging() {
    Facility& f = facility();
    f.start = ::time(nullptr);
    struct termios t {};
    f.colour = ::tcgetattr(STDERR_FILENO, &t) == 0;
}

bool LogsInColour() { return facility().colour; }

void Logger::write(Level level, std::string_view msg, std::vector<Field> fields) {
    if (recorder_) {
        std::lock_guard<std::mutex> lock(mu_);
        recorder_(level, std::string(msg));
        return;
    }
    time_t now = ::time(nullptr);
    std::string line;
    if (facility().colour) {
        line = FormatColouredLine(level, msg, std::move(fields),
                                  static_cast<long>(now - facility().start));
    } else {
        line = PlainLine(level, msg, std::move(fields), QuotedLocalTime(now));
    }
    Error err;
    {
        std::lock_guard<std::mutex> lock(mu_);
        err = WriteAll(fd_, line);
    }
    if (err) {
        WriteAll(STDERR_FILENO, "Failed to write to log, " + err.text() + "\n");
    }
}

void Logger::exitFatal() { Terminate(kExitRetry, STDERR_FILENO, {}); }

Logger& DefaultLogger() {
    static Logger logger(STDERR_FILENO, Level::Info);
    return logger;
}

namespace {
Logger& EarlyLogger() {
    static Logger logger(STDERR_FILENO, Level::Info);
    return logger;
}
}  // namespace

Logger* Log = &EarlyLogger();

Logger* NewLogger(std::string_view name, const std::string& logDir) {
    static Logger logger(STDERR_FILENO, Level::Info);
    if (Error e = MakeDirs(logDir, 0666)) {
        Terminate(kExitRetry, STDOUT_FILENO, "fatal:  " + e.text() + "\n");
    }
    std::string path = logDir + std::string(name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        logger.info("Failed to log to file[" + path + "], using default stderr");
    } else {
        logger.setOutput(fd);
    }
    logger.setThreshold(Level::Debug);
    Log = &logger;
    return &logger;
}

std::string LogrotateRules(std::string_view logPath) {
    std::string out(logPath);
    out +=
        " {\n    su root root\n    rotate 500\n    daily\n    size=250M\n    dateext\n"
        "    compress\n\tdelaycompress\n    missingok\n    notifempty\n    copytruncate\n}\n";
    return out;
}

void GenerateLogrotateScript(std::string_view name, const std::string& logDir,
                             const std::string& rotateDir) {
    std::string rules = LogrotateRules(logDir + std::string(name));
    if (Error e = WriteFileIfChanged(rotateDir + std::string(name), rules, 0644)) {
        Fault(e.text());
    }
}

std::string FormatConsoleLine(const std::tm& local, std::string_view msg) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line = buf;
    line += msg;
    line += '\n';
    return line;
}

void ConsoleFatalMessage(std::string_view msg) {
    static std::mutex mu;
    time_t now = ::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string line = FormatConsoleLine(local, msg);
    std::lock_guard<std::mutex> lock(mu);
    Terminate(kExitRetry, STDERR_FILENO, line);
}

}  // namespace tolvi
