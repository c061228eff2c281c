// SPDX-License-Identifier: MIT
// kestralin-batch: converts the images named on standard input, each IMAGE
// to IMAGE.fits, as kestralin IMAGE > IMAGE.fits would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "batch.h"
#include "batch_run.h"
#include "imagelib/pnm.h"
#include "imagelib/pnm_platform.h"

namespace {

// Reads all of fd into names. False with errno set on a read error.
bool read_names(int fd, batch_names* names)
{
    std::vector<char> data(1u << 16);
    std::size_t have = 0;
    for (;;) {
        // Growing a full buffer first keeps the size asked of read above zero, so a return of 0
        // can only mean the end of input.
        if (have == data.size()) {
            data.resize(data.size() * 2);
        }
        const ssize_t n = read(fd, data.data() + have, data.size() - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        have += static_cast<std::size_t>(n);
    }
    // Splitting waits for the whole input, since a name may straddle two reads.
    batch_splitnames(data.data(), have, names);
    return true;
}

// Only EBADF means closed; any other failure counts as open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

int main(int argc, char** argv)
{
    // As long as argv[0], as kestralin's own name is.
    std::string own(argc > 0 && argv[0] != nullptr ? std::strlen(argv[0]) + 1 : 1, '\0');
    if (argc > 0 && argv[0] != nullptr) {
        pnm_programname(argv[0], own.data(), own.size());
    }
    const std::string progname = pnm_escapename(own[0] != '\0' ? own.c_str() : "kestralin-batch");
    batch_options opts;
    std::string why;
    if (!batch_parseargs(argc, argv, &opts, &why)) {
        std::fprintf(stderr, "%s: %s\nusage: %s %s\n", progname.c_str(), why.c_str(), progname.c_str(), batch_usage);
        return 2;
    }
    if (opts.help || opts.version) {
        const std::string text = opts.help ? batch_helptext(progname.c_str())
                                           : std::string("kestralin-batch ") + KESTRALIN_VERSION + "\n";
        // The flush brings a write error, such as a full disk, out here while the exit status can
        // still tell of it.
        if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%s: error writing output: %s\n", progname.c_str(), std::strerror(errno));
            return 2;
        }
        return 0;
    }
    // A closed standard stream would hand its number to the next file opened.
    const bool stdin_open = is_open(0);
    // open returns the lowest free number, so going upwards makes each one land on fd itself: with
    // 0 and 2 closed, the first open gives 0 and the second 2. Another number means failure, and
    // no message is tried as standard error may be missing.
    for (int fd = 0; fd <= 2; ++fd) {
        if (!is_open(fd) && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
            return 2;
        }
    }
    batch_names names;
    const bool from_stdin = opts.files0.empty() || opts.files0 == "-";
    const std::string list = pnm_escapename(opts.files0.c_str());
    const char* quote = from_stdin ? "" : "'";
    const char* source = from_stdin ? "standard input" : list.c_str();
    int fd = 0;
    // For standard input the test stops early and fd stays 0.
    if (!from_stdin && (fd = open(opts.files0.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
        std::fprintf(stderr, "%s: cannot open the list of names %s%s%s: %s\n", progname.c_str(), quote, source,
                     quote, std::strerror(errno));
        return 2;
    }
    if ((from_stdin && !stdin_open) || !read_names(fd, &names)) {
        // A closed standard input is never read, so errno holds nothing of use and the error a
        // read would have given is supplied instead.
        const int e = from_stdin && !stdin_open ? EBADF : errno;
        std::fprintf(stderr, "%s: cannot read the names from %s%s%s: %s\n", progname.c_str(), quote, source, quote,
                     std::strerror(e));
        return 2;
    }
    // Since 0 to 2 are all taken by now, a list opened above has a higher number, and 0 can only
    // be standard input.
    if (fd != 0) {
        close(fd);
    }
    return batch_run(opts, &names, progname);
}
