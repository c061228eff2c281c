// SPDX-License-Identifier: MIT
// Runs a program with arguments and a given standard input, capturing its
// standard output, standard error and how it ended.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

struct run_result {
    int status = -1;       // exit status, or -1 when ended by a signal
    int signal = 0;        // the signal that ended it, if any
    long max_rss_kib = 0;  // the child's peak resident memory
    std::string out;
    std::string err;
};

// Resource limits for the child, in bytes; 0 leaves a limit as it is. Under a
// file-size limit SIGXFSZ is ignored, so writes past it fail with EFBIG.
// prepare, when given, runs in the child just before the program starts (to
// put it in a control group, say); when it returns false the child ends with
// status 77 instead, after saying why on standard error.
struct run_limits {
    unsigned long long address_space = 0;
    unsigned long long file_size = 0;
    std::function<bool()> prepare;
};

// stdin_data goes to the program through a file; with no_stdin the program's
// standard input is closed. argv0, when given, is the name the program is
// started under instead of path.
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const std::string& stdin_data = "", bool no_stdin = false, const run_limits& limits = {},
                       const char* argv0 = nullptr);

// For a child about to start the program: a limit on its processor time, so
// that a program that spins for ever is ended by a signal instead of hanging
// the test.
void limit_processor_time();

// The given byte values as a string (raw rasters hold NULs, which literals end at).
std::string byte_string(std::initializer_list<int> values);

// A fresh file holding data, removed at the end of the test program.
std::string temp_file(const std::string& data, const std::string& suffix = "");
