/*
 * Routes log lines into in-memory lists for tests. LogCapture swaps the global Log pointer for its
 * own recording logger and puts the saved pointer back on destruction, while DefaultLogCapture
 * hooks a recorder onto the default logger itself. Both recorders append to lines_ through a
 * captured this, so each capture must outlive any logging it records.
 */
#include "support/log_capture.hpp"

namespace tolvi::testing {

// The recorder takes every line, so the logger's own output is never written.
LogCapture::LogCapture() : logger_(-1, Level::Debug), saved_(Log) {
    // The recorder is set before Log is repointed, so no line can reach logger_ before it records.
    logger_.setRecorder(
        [this](Level level, const std::string& msg) { lines_.emplace_back(level, msg); });
    Log = &logger_;
}

LogCapture::~LogCapture() {
    Log = saved_;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const Line& line : lines_) {
        out.push_back(line.second);
    }
    return out;
}

bool LogCapture::has(const std::string& msg) const {
    for (const Line& line : lines_) {
        if (line.second == msg) {
            return true;
        }
    }
    return false;
}

DefaultLogCapture::DefaultLogCapture(Level threshold) {
    DefaultLogger().setThreshold(threshold);
    DefaultLogger().setRecorder(
        [this](Level level, const std::string& msg) { lines_.emplace_back(level, msg); });
}

DefaultLogCapture::~DefaultLogCapture() {
    // Clearing the recorder drops the lambda that holds this, which would dangle once this object
    // is gone.
    DefaultLogger().setRecorder(nullptr);
    DefaultLogger().setThreshold(Level::Info);
}

}  // namespace tolvi::testing
