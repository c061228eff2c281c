// SPDX-License-Identifier: MIT
// The status line a person watching a terminal sees.
#include <cstdio>

#include "batch.h"

// Formats the progress counts and, once there is enough to measure, the average rate so far and
// the time left if that rate holds.
std::string batch_statusline(std::uint64_t done, std::uint64_t total, std::uint64_t failed, double seconds)
{
    char line[160];
    int n = std::snprintf(line, sizeof line, "[%llu/%llu] %llu failed", static_cast<unsigned long long>(done),
                          static_cast<unsigned long long>(total), static_cast<unsigned long long>(failed));
    // With nothing done the rate would be zero and the division below meaningless.
    if (seconds > 0.5 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;
        const double left = static_cast<double>(total - done) / rate;
        // Rounds to the nearest second: 50 of 200 done in 10 seconds is 5 images/s, so 150
        // remaining show as 0:00:30.
        const long long s = static_cast<long long>(left + 0.5);
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), ", %.0f images/s, %lld:%02lld:%02lld left",
                           rate, s / 3600, s / 60 % 60, s % 60);
    }
    return std::string(line, static_cast<std::size_t>(n));
}
