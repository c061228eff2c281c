// SPDX-License-Identifier: MIT
// What a batch of conversions cannot do without, in one process, for the
// batch benchmark to time beside kestralin-batch: each image read, as many
// bytes as its output has written to a temporary in the output's folder and
// renamed over IMAGE.fits. Durable by default as the batch is: a group of
// outputs written out, one flush, the renames, then their folders flushed.
//
// With --fork, each image's part is done in a child forked for it, as the
// batch converts each in a child: what that costs beside the bare limit.
//
//   batch_limit [--no-sync] [--fork] LIST   LIST: one "BYTES NAME" a line
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Outputs flushed at once, as the batch groups them.
constexpr std::size_t group_files = 256;
constexpr std::uint64_t group_bytes = 256ull << 20;

unsigned char inbuf[1 << 20];
const unsigned char outbuf[1 << 20] = {};

struct pending {
    int fd;
    std::string temp;
    std::string out;
    std::string dir;
};

[[noreturn]] void fail(const char* what, const std::string& name)
{
    std::fprintf(stderr, "batch_limit: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
    std::exit(2);
}

std::string dirof(const std::string& name)
{
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? std::string(".") : name.substr(0, slash);
}

void readall(const std::string& name)
{
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open", name);
    }
    ssize_t n = 0;
    while ((n = read(fd, inbuf, sizeof inbuf)) > 0) {
    }
    if (n < 0) {
        fail("cannot read", name);
    }
    close(fd);
}

// A new temporary beside out, open for writing.
pending create(const std::string& out, std::uint64_t tag)
{
    pending p{-1, {}, out, dirof(out)};
    char temp[64];
    std::snprintf(temp, sizeof temp, "/.kestralin-%016llx.part", static_cast<unsigned long long>(tag));
    p.temp = p.dir + temp;
    p.fd = open(p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (p.fd < 0) {
        fail("cannot create", p.temp);
    }
    return p;
}

// The image read and bytes written to the temporary, its writing out begun.
void fill(const std::string& name, const pending& p, std::uint64_t bytes, bool sync)
{
    readall(name);
    while (bytes > 0) {
        const std::size_t k = bytes < sizeof outbuf ? static_cast<std::size_t>(bytes) : sizeof outbuf;
        const ssize_t w = write(p.fd, outbuf, k);
        if (w <= 0) {
            fail("cannot write", p.temp);
        }
        bytes -= static_cast<std::uint64_t>(w);
    }
#if defined(__linux__)
    if (sync) {
        sync_file_range(p.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
#endif
}

// The same in a child of its own, as a batch that forks one a conversion.
void fill_forked(const std::string& name, const pending& p, std::uint64_t bytes, bool sync)
{
    const pid_t pid = fork();
    if (pid < 0) {
        fail("cannot fork for", name);
    }
    if (pid == 0) {
        fill(name, p, bytes, sync);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("cannot wait for", name);
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::exit(2);
    }
}

// The group's data on the disk, then its names.
void commit(std::vector<pending>& group, bool sync)
{
    if (sync && !group.empty()) {
        for (const pending& p : group) {
#if defined(__linux__)
            const int rc = sync_file_range(p.fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                           SYNC_FILE_RANGE_WAIT_AFTER);
#else
            const int rc = fdatasync(p.fd);
#endif
            if (rc != 0) {
                fail("cannot write out", p.temp);
            }
        }
        if (fsync(group.back().fd) != 0) {
            fail("cannot flush", group.back().temp);
        }
    }
    std::set<std::string> dirs;
    for (pending& p : group) {
        if (p.fd >= 0) {
            close(p.fd);
        }
        if (rename(p.temp.c_str(), p.out.c_str()) != 0) {
            fail("cannot rename", p.temp);
        }
        dirs.insert(p.dir);
    }
    if (sync) {
        for (const std::string& d : dirs) {
            const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || fsync(fd) != 0) {
                fail("cannot flush", d);
            }
            close(fd);
        }
    }
    group.clear();
}

}  // namespace

int main(int argc, char** argv)
{
    bool sync = true;
    bool forked = false;
    int at = 1;
    for (; at < argc && argv[at][0] == '-'; ++at) {
        if (std::strcmp(argv[at], "--no-sync") == 0) {
            sync = false;
        } else if (std::strcmp(argv[at], "--fork") == 0) {
            forked = true;
        } else {
            break;
        }
    }
    if (at + 1 != argc) {
        std::fprintf(stderr, "usage: batch_limit [--no-sync] [--fork] LIST\n");
        return 2;
    }
    std::ifstream list(argv[at]);
    if (!list) {
        fail("cannot open", argv[at]);
    }
    std::vector<pending> group;
    std::uint64_t bytes = 0;
    std::uint64_t grouped = 0;
    std::uint64_t tag = static_cast<std::uint64_t>(getpid()) << 32;
    std::string name;
    while (list >> bytes && list.get() == ' ' && std::getline(list, name)) {
        pending p = create(name + ".fits", tag++);
        (forked ? fill_forked : fill)(name, p, bytes, sync);
        if (!sync) {
            close(p.fd);
            p.fd = -1;
        }
        group.push_back(std::move(p));
        grouped += bytes;
        if (group.size() == group_files || grouped >= group_bytes) {
            commit(group, sync);
            grouped = 0;
        }
    }
    commit(group, sync);
    return 0;
}
