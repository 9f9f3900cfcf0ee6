/*
 * Reduces samples to a median and quartiles and turns times, memory sizes and ratios into short
 * text for table cells. Summarise sorts a copy before asking Quantile for the 0.25, 0.5 and 0.75
 * points, because Quantile reads ranks straight from the order it is given. FormatTime and
 * FormatKiB append the spread as half the interquartile range, in percent of the median.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench.hpp"

namespace tolvi::bench {

namespace {

// Linear interpolation between the closest ranks.
double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    // With four samples and q 0.25, at is 0.75, so the result is s[0] plus 0.75 of (s[1] - s[0]);
    // a single sample gives s[0] for every q, because above is clamped.
    double at = q * static_cast<double>(sorted.size() - 1);
    auto below = static_cast<size_t>(std::floor(at));
    size_t above = std::min(below + 1, sorted.size() - 1);
    double frac = at - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * frac;
}

std::string Printf(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string SpreadText(const Summary& s) {
    // A median of zero or below would divide by zero, so no spread is shown.
    if (s.median <= 0) {
        return "";
    }
    // Median 100, quartiles 90 and 120: half is 30 / 2 / 100 * 100 = 15, shown as " ±15%".
    double half = (s.high - s.low) / 2 / s.median * 100;
    return " ±" + Printf(half < 10 ? "%.1f%%" : "%.0f%%", half);
}

}  // namespace

Summary Summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    Summary s;
    s.count = values.size();
    s.median = Quantile(values, 0.5);
    s.low = Quantile(values, 0.25);
    s.high = Quantile(values, 0.75);
    return s;
}

std::string FormatNanoseconds(double ns) {
    if (ns < 1e3) {
        return Printf("%.0f ns", ns);
    }
    if (ns < 1e6) {
        // 12345 ns is below 1e5, so it prints with one decimal as "12.3 µs".
        return Printf(ns < 1e4 ? "%.2f µs" : ns < 1e5 ? "%.1f µs" : "%.0f µs", ns / 1e3);
    }
    if (ns < 1e9) {
        return Printf(ns < 1e7 ? "%.2f ms" : ns < 1e8 ? "%.1f ms" : "%.0f ms", ns / 1e6);
    }
    return Printf("%.2f s", ns / 1e9);
}

std::string FormatKiB(double kib) {
    if (kib < 1024) {
        return Printf("%.0f KiB", kib);
    }
    // 2048 KiB prints as "2.00 MiB".
    return Printf(kib < 10 * 1024 ? "%.2f MiB" : "%.1f MiB", kib / 1024);
}

std::string FormatTime(const Summary& s) {
    return FormatNanoseconds(s.median) + SpreadText(s);
}

std::string FormatKiB(const Summary& s) {
    return FormatKiB(s.median) + SpreadText(s);
}

std::string FormatRatio(double ratio) {
    return Printf(ratio < 0.1 ? "%.3f×" : "%.2f×", ratio);
}

Row FailedRow(const std::string& benchmark, const std::string& target, const std::string& why) {
    // One table cell: no line ends, no column bars.
    std::string cell = "failed: " + why;
    for (char& c : cell) {
        if (c == '\n' || c == '|') {
            c = ' ';
        }
    }
    return Row{benchmark, cell, "", "", target, ""};
}

}  // namespace tolvi::bench
