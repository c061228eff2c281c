// SPDX-License-Identifier: MIT
#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Runs a program in a forked child whose standard streams are tied to temporary files, then
// gathers what it wrote and how it ended. Files rather than pipes let the parent simply wait for
// the child and read afterwards, with no risk of a full pipe blocking it. Each file made here
// joins one shared list, which a handler registered on the list's first use unlinks at normal
// exit; the list is built before that registration, so it is destroyed only after the handler has
// run.
std::vector<std::string>& made_files()
{
    static std::vector<std::string> files;
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit([] {
            for (const std::string& f : made_files()) {
                unlink(f.c_str());
            }
        });
    }
    return files;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

std::string byte_string(std::initializer_list<int> values)
{
    std::string s;
    for (int b : values) {
        s += static_cast<char>(b);
    }
    return s;
}

std::string temp_file(const std::string& data, const std::string& suffix)
{
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr ? dir : "/tmp") + "/kestralin-test-XXXXXX" + suffix;
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // The suffix length tells mkstemps where the six X's end; it overwrites them in place, hence
    // the writable, NUL-terminated copy.
    const int fd = mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        std::perror("mkstemps");
        std::abort();
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            std::abort();
        }
        // A write may take only part of the data, so the next one resumes after the bytes already
        // stored.
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    made_files().push_back(name.data());
    return name.data();
}

void limit_processor_time()
{
    // Far above what any run of the suite takes, under the sanitizers too.
    const struct rlimit cpu = {60, 60};
    setrlimit(RLIMIT_CPU, &cpu);
}

run_result run_program(const std::string& path, const std::vector<std::string>& args, const std::string& stdin_data,
                       bool no_stdin, const run_limits& limits, const char* argv0)
{
    const std::string in = temp_file(stdin_data);
    const std::string out = temp_file("");
    const std::string err = temp_file("");
    const pid_t pid = fork();
    if (pid == 0) {
        if (no_stdin) {
            close(0);
        } else {
            const int fd = open(in.c_str(), O_RDONLY);
            dup2(fd, 0);
            close(fd);
        }
        const int fo = open(out.c_str(), O_WRONLY | O_TRUNC);
        const int fe = open(err.c_str(), O_WRONLY | O_TRUNC);
        dup2(fo, 1);
        dup2(fe, 2);
        // With no_stdin, descriptor 0 is the lowest free one and the open of out takes it, so this
        // close also leaves standard input closed again.
        close(fo);
        close(fe);
        if (limits.address_space != 0) {
            const struct rlimit as = {limits.address_space, limits.address_space};
            setrlimit(RLIMIT_AS, &as);
        }
        if (limits.file_size != 0) {
            // An ignored signal stays ignored across execv, as the resource limits stay in force.
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit fs = {limits.file_size, limits.file_size};
            setrlimit(RLIMIT_FSIZE, &fs);
        }
        limit_processor_time();
        // Runs after the redirection, so whatever prepare prints on standard error ends up in the
        // result's err.
        if (limits.prepare && !limits.prepare()) {
            _exit(77);
        }
        std::vector<char*> argv;
        // Only the name the program sees changes; execv below still loads path.
        argv.push_back(const_cast<char*>(argv0 != nullptr ? argv0 : path.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the atexit handlers, so the child does not
        // unlink the parent's files.
        _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    // wait4 reports the usage of this one child, not a total over all children so far.
    wait4(pid, &st, 0, &ru);
    run_result r;
    r.max_rss_kib = ru.ru_maxrss;
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}
