#pragma once

#include <string>
#include <utility>
#include <vector>

#include "logging/logger.hpp"

namespace tolvi::testing {

// Points Log at a recording logger while it lives and restores it after:
// the lines that reach Log are kept here instead of written.
class LogCapture {
public:
    using Line = std::pair<Level, std::string>;

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines in order, with their levels.
    const std::vector<Line>& lines() const { return lines_; }
    // The messages in order, levels dropped.
    std::vector<std::string> messages() const;
    // Whether one of the messages is exactly msg.
    bool has(const std::string& msg) const;
    void clear() { lines_.clear(); }

private:
    Logger logger_;
    Logger* saved_;
    std::vector<Line> lines_;
};

// Records what reaches the default logger at the given threshold while it
// lives; after, the default logger writes again, at the threshold info.
class DefaultLogCapture {
public:
    using Line = LogCapture::Line;

    explicit DefaultLogCapture(Level threshold);
    ~DefaultLogCapture();
    DefaultLogCapture(const DefaultLogCapture&) = delete;
    DefaultLogCapture& operator=(const DefaultLogCapture&) = delete;

    const std::vector<Line>& lines() const { return lines_; }

private:
    std::vector<Line> lines_;
};

}  // namespace tolvi::testing
