// SPDX-License-Identifier: MIT
// The batch's run: one child forked per image, as many at a time as the
// jobs and the memory allow; finished outputs flushed to the disk in groups
// and only then renamed into place; interrupts passed on to the children,
// whose temporaries go with them.
#include "batch_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/random.h>
#endif

#include "imagelib/pnm.h"
#include "imagelib/pnm_memlimit.h"
#include "imagelib/pnm_platform.h"

namespace {

// Outputs flushed to the disk together: enough that one flush costs little
// an image, few enough that the files stay open and the wait stays short.
constexpr std::size_t group_files = 256;
constexpr std::uint64_t group_bytes = 256ull << 20;
constexpr double group_seconds = 2.0;

// The first bytes of an image read for its header; a header of comments
// longer than the most is taken as of unknown size.
constexpr std::size_t peek_first = 4096;
constexpr std::size_t peek_most = 1u << 20;

// How often an image that changed while it was converted is tried again.
constexpr int changed_tries = 3;

// ---- signals ----------------------------------------------------------------

volatile sig_atomic_t stop_signal = 0;
int signal_pipe[2] = {-1, -1};

void note_signal(int sig)
{
    const int saved = errno;
    if (stop_signal == 0) {
        stop_signal = sig;
    }
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = write(signal_pipe[1], &b, 1);
    errno = saved;
}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A stop signal ignored when the batch starts (nohup, a script's
// background job) stays ignored, in the batch and in its children.
bool ignored_on_entry[NSIG];

// The signal a child gets when the batch dies: TERM, unless that is
// ignored; then one of the child's own.
int death_signal = SIGTERM;

// In a child: where its temporary is, so that a signal removes it.
int child_dir = -1;
char child_temp[64];

// Ends the process by sig, as if it had not been caught.
[[noreturn]] void die_by(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void child_stop(int sig)
{
    unlinkat(child_dir, child_temp, 0);
    die_by(sig);
}

void on_signal(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigfillset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// ---- the run's state ---------------------------------------------------------

// An output folder, open for the temporaries and renames in it.
struct out_dir {
    int fd = -1;
    unsigned users = 0;
};

struct job {
    std::size_t k = 0;             // the name's place in the list
    const char* name = nullptr;
    batch_target target;
    int image = -1;                // open on the image, for the child to read
    struct stat st {};             // the image when it was opened
    batch_charge charge;
    int tries = 0;
    out_dir* dir = nullptr;
    std::string tmp;
    bool tmp_ours = false;         // the child may have made the temporary
    std::uint64_t bytes = 0;       // the output's size, where known
    pid_t pid = -1;
    int errfd = -1;
    std::string err;               // what the child wrote on standard error
};

struct run {
    const batch_options* opts = nullptr;
    std::string progname;
    batch_memory memory;
    unsigned jobs = 1;
    const char* text = nullptr;      // the share's names, in the list's order
    const std::size_t* starts = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    std::deque<std::pair<std::size_t, int>> again;  // names to convert again, and their tries so far
    std::map<std::string, out_dir> dirs;
    std::vector<job> running;
    std::vector<job> pending;        // converted, waiting for the flush
    struct {
        pid_t pid = -1;
        int fd = -1;                 // the flusher's outcomes come here
        std::string report;
        std::vector<job> group;      // what it flushes
    } flusher;
    std::uint64_t pending_bytes = 0;
    double pending_since = 0;
    std::vector<std::size_t> failed;
    std::vector<unsigned char> peek;  // the first bytes of the image being prepared
    std::uint64_t done = 0;
    std::uint64_t tag = 0;
    bool progress = false;
    std::size_t status_width = 0;
    double started = 0;
    double status_at = -1;
};

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Writes all of text to fd, as one write where it can.
void write_all(int fd, const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        at += static_cast<std::size_t>(n);
    }
}

void draw_status(run* r)
{
    if (!r->progress) {
        return;
    }
    const std::uint64_t total = r->count;
    std::string line = batch_statusline(r->done + r->failed.size(), total, r->failed.size(), now() - r->started);
    const std::size_t width = line.size();
    if (width < r->status_width) {
        line.append(r->status_width - width, ' ');
    }
    r->status_width = width;
    write_all(2, "\r" + line);
    r->status_at = now();
}

// A line on standard error, below the status line, which is drawn again.
void say(run* r, const std::string& line)
{
    std::string text;
    if (r->progress && r->status_width > 0) {
        text.assign(1, '\r');
        text.append(r->status_width, ' ');
        text += '\r';
        r->status_width = 0;
    }
    write_all(2, text + line + "\n");
    r->status_at = -1;
}

std::string escaped(const char* name) { return pnm_escapename(name); }

// The image failed; why is one line or more, each said after its name.
void fail(run* r, std::size_t k, const std::string& why)
{
    const std::string name = escaped(r->text + r->starts[k]);
    std::size_t at = 0;
    while (at < why.size()) {
        std::size_t end = why.find('\n', at);
        end = end == std::string::npos ? why.size() : end;
        say(r, name + ": " + why.substr(at, end - at));
        at = end + 1;
    }
    r->failed.push_back(k);
}

void fail_batch(run* r, std::size_t k, const std::string& why) { fail(r, k, r->progname + ": " + why); }

std::string reason(const std::string& what, const std::string& path, int e)
{
    return what + " '" + escaped(path.c_str()) + "': " + std::strerror(e);
}

std::uint64_t next_tag(run* r)
{
    // splitmix64: every step a new 64-bit value from the seed.
    std::uint64_t z = (r->tag += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// ---- output folders ----------------------------------------------------------

// Makes the folders of path that are missing, as mkdir -p does. Returns
// why the last one could not be made, or 0.
int make_folders(const std::string& path)
{
    int why = 0;
    std::size_t at = 0;
    do {
        at = path.find('/', at + 1);
        const std::string part = path.substr(0, at);
        why = mkdir(part.c_str(), 0777) == 0 || errno == EEXIST ? 0 : errno;
    } while (at != std::string::npos && at + 1 < path.size());
    return why;
}

out_dir* open_dir(run* r, const std::string& path, std::string* why)
{
    out_dir& d = r->dirs[path];
    if (d.fd < 0) {
        d.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int e = errno;
        if (d.fd < 0 && e == ENOENT && !r->opts->outdir.empty()) {
            e = make_folders(path);
            d.fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            e = e != 0 ? e : errno;
        }
        if (d.fd < 0) {
            *why = reason(e == ENOENT ? "cannot open the output folder" : "cannot make the output folder", path, e);
            r->dirs.erase(path);
            return nullptr;
        }
    }
    ++d.users;
    return &d;
}

void release_dir(run* r, job* j)
{
    if (j->dir == nullptr) {
        return;
    }
    --j->dir->users;
    j->dir = nullptr;
    // Folders stay open while in use; idle ones are closed once there are many.
    if (r->dirs.size() > 64) {
        for (auto it = r->dirs.begin(); it != r->dirs.end();) {
            if (it->second.users == 0) {
                close(it->second.fd);
                it = r->dirs.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void drop_temp(run* r, job* j)
{
    if (j->tmp_ours) {
        unlinkat(j->dir->fd, j->tmp.c_str(), 0);
        j->tmp_ours = false;
    }
    release_dir(r, j);
}

// ---- before a conversion -------------------------------------------------------

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the output in j's place is provably this conversion's: a regular
// file of the size and header the conversion would write, with the image's
// time.
bool up_to_date(const job& j, const struct stat& out, const batch_header& h, const cli_options& opts)
{
    char want[2880];
    std::uint64_t size = 0;
    if (!batch_expected(h, opts, want, &size) || static_cast<std::uint64_t>(out.st_size) != size ||
        !same_time(out.st_mtim, j.st.st_mtim)) {
        return false;
    }
    const int fd = openat(j.dir->fd, j.target.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    char have[2880];
    const ssize_t n = pread(fd, have, sizeof have, 0);
    close(fd);
    return n == static_cast<ssize_t>(sizeof have) && std::memcmp(have, want, sizeof have) == 0;
}

const char* not_regular(mode_t m)
{
    return S_ISDIR(m) ? "is a folder" : S_ISLNK(m) ? "is a symbolic link" : "is not a regular file";
}

void close_image(job* j)
{
    if (j->image >= 0) {
        close(j->image);
        j->image = -1;
    }
}

enum prepared { prepared_start, prepared_done, prepared_failed };

// Opens image k and decides what to do with it: convert it (j is set up
// for that), nothing (its output is up to date), or report it.
prepared prepare(run* r, std::size_t k, job* j)
{
    *j = job{};
    j->k = k;
    j->name = r->text + r->starts[k];
    std::string why;
    if (!batch_targetof(j->name, r->opts->outdir, &j->target, &why)) {
        fail_batch(r, k, why);
        return prepared_failed;
    }
    // As kestralin opens it, without a stream the batch would never read
    // through: a folder is refused as "Is a directory".
    const int fd = j->image = open(j->name, O_RDONLY);
    if (fd < 0 || fstat(fd, &j->st) != 0 || S_ISDIR(j->st.st_mode)) {
        const int e = fd < 0 || !S_ISDIR(j->st.st_mode) ? errno : EISDIR;
        close_image(j);
        fail(r, k, "kestralin: " + pnm_openmessage(j->name, e));
        return prepared_failed;
    }
    batch_header h;
    batch_peek peek = batch_peek_more;
    j->charge = batch_alone;
    if (S_ISREG(j->st.st_mode)) {
        // The header is read without moving the stream, which the child reads from the start.
        std::vector<unsigned char>& buf = r->peek;
        buf.resize(peek_first);
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = pread(fd, buf.data() + have, buf.size() - have, static_cast<off_t>(have));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            have += n > 0 ? static_cast<std::size_t>(n) : 0;
            peek = batch_peekheader(buf.data(), have, n <= 0 || have < buf.size(), &h);
            if (peek != batch_peek_more || n <= 0 || buf.size() >= peek_most) {
                break;
            }
            buf.resize(buf.size() * 2);
        }
        if (peek == batch_peek_header) {
            j->charge = batch_chargeof(h.cols, h.rows);
        } else if (peek == batch_peek_bad) {
            j->charge = batch_chargeof(0, 0);
        }
    }
    j->dir = open_dir(r, j->target.dir, &why);
    if (j->dir == nullptr) {
        fail_batch(r, k, why);
        return prepared_failed;
    }
    struct stat out {};
    const int found = fstatat(j->dir->fd, j->target.file.c_str(), &out, AT_SYMLINK_NOFOLLOW);
    if (found != 0 && errno != ENOENT) {
        // Such as a name too long once ".fits" is added: kestralin would convert it for nothing.
        fail_batch(r, k, reason("cannot write the output", j->target.path, errno));
        return prepared_failed;
    }
    if (found == 0) {
        if (!S_ISREG(out.st_mode)) {
            fail_batch(r, k, "the output '" + escaped(j->target.path.c_str()) + "' " +
                                 not_regular(out.st_mode) + ", not a regular file");
            return prepared_failed;
        }
        if (peek == batch_peek_header && up_to_date(*j, out, h, r->opts->convert)) {
            return prepared_done;
        }
    }
    return prepared_start;
}

// ---- the child ------------------------------------------------------------------

// A child's status when its temporary's name was taken already: the batch
// starts the conversion again under another.
constexpr int status_name_taken = 75;

// The stop signals come blocked from the batch, and stay so until the
// temporary is made and known to the handlers: one that stops the child
// then removes it, and never a file of that name that is not the child's.
[[noreturn]] void child(const run& r, const job& j, int errfd, pid_t parent)
{
    child_dir = j.dir->fd;
    for (const int sig : stop_signals) {
        if (!ignored_on_entry[sig]) {
            on_signal(sig, child_stop);
        }
    }
    on_signal(death_signal, child_stop);
    signal(SIGPIPE, SIG_DFL);
#if defined(__linux__)
    // The batch gone, its children go too, and take their temporaries.
    prctl(PR_SET_PDEATHSIG, death_signal);
#endif
    if (getppid() != parent) {
        _exit(128 + death_signal);
    }
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    dup2(errfd, 2);
    close(errfd);
    const int tmpfd = openat(child_dir, j.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (tmpfd < 0) {
        if (errno == EEXIST) {
            _exit(status_name_taken);
        }
        std::fprintf(stderr, "%s\n", reason(r.progname + ": cannot create a temporary file in", j.target.dir, errno).c_str());
        _exit(1);
    }
    std::snprintf(child_temp, sizeof child_temp, "%s", j.tmp.c_str());
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::FILE* out = fdopen(tmpfd, "wb");
    if (out == nullptr) {
        pm_error("out of memory for the output stream");
    }
    std::FILE* in = fdopen(j.image, "rb");
    if (in == nullptr) {
        pm_error("out of memory for the input stream");
    }
    run_convert(in, r.opts->convert, out);
    // The output takes the image's time, by which the next run knows it.
    const timespec times[2] = {{0, UTIME_NOW}, j.st.st_mtim};
    if (futimens(tmpfd, times) != 0) {
        std::fprintf(stderr, "%s: cannot set the time of the output: %s\n", r.progname.c_str(),
                     std::strerror(errno));
        _exit(1);
    }
#if defined(__linux__)
    // The writing out starts now; the batch waits for it with the rest of its group.
    if (r.opts->sync) {
        sync_file_range(tmpfd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
#endif
    _exit(0);
}

// ---- running conversions ------------------------------------------------------

// Starts the conversion j, prepared; false when it failed at once.
bool start(run* r, job* j)
{
    // The child makes its temporary: made here, it would be left behind
    // were the batch killed before the child that removes it is forked.
    j->tmp = batch_tempname(next_tag(r));
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        fail_batch(r, j->k, std::string("cannot start a conversion: ") + std::strerror(errno));
        close_image(j);
        drop_temp(r, j);
        return false;
    }
    const pid_t parent = getpid();
    // Signals wait until each side has its own handlers: the child's remove its temporary.
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    for (const int sig : stop_signals) {
        sigaddset(&stops, sig);
    }
    sigaddset(&stops, death_signal);
    sigprocmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        child(*r, *j, p[1], parent);
    }
    const int e = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(p[1]);
    close_image(j);
    if (pid < 0) {
        close(p[0]);
        fail_batch(r, j->k, std::string("cannot start a conversion: ") + std::strerror(e));
        drop_temp(r, j);
        return false;
    }
    j->pid = pid;
    j->errfd = p[0];
    j->tmp_ours = true;
    r->running.push_back(std::move(*j));
    return true;
}

batch_charge held(const run& r)
{
    batch_charge sum;
    for (const job& j : r.running) {
        sum.rows = sum.rows > UINT64_MAX - j.charge.rows ? UINT64_MAX : sum.rows + j.charge.rows;
        sum.group = sum.group > UINT64_MAX - j.charge.group ? UINT64_MAX : sum.group + j.charge.group;
    }
    return sum;
}

bool changed(const job& j)
{
    if (!S_ISREG(j.st.st_mode)) {
        return false;
    }
    struct stat now_st {};
    return stat(j.name, &now_st) != 0 || now_st.st_dev != j.st.st_dev || now_st.st_ino != j.st.st_ino ||
           now_st.st_size != j.st.st_size || !same_time(now_st.st_mtim, j.st.st_mtim);
}

std::string signal_name(int sig)
{
    const char* name = nullptr;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    name = sigabbrev_np(sig);
#endif
    if (name != nullptr) {
        return std::to_string(sig) + " (SIG" + name + ")";
    }
    const char* text = strsignal(sig);
    return std::to_string(sig) + " (" + (text != nullptr ? text : "unknown") + ")";
}

// The child of j has ended with status.
void finished(run* r, job* j, int status)
{
    close(j->errfd);
    j->errfd = -1;
    const bool stopped = stop_signal != 0 && WIFSIGNALED(status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == status_name_taken) {
        j->tmp_ours = false;
        drop_temp(r, j);
        r->again.emplace_back(j->k, j->tries);
        return;
    }
    // What the child made of an image that changed under it, or how it
    // failed on it, says nothing of the image as it is now.
    if (!stopped && changed(*j)) {
        drop_temp(r, j);
        if (++j->tries < changed_tries) {
            r->again.emplace_back(j->k, j->tries);
        } else {
            fail_batch(r, j->k, "the image changed while it was converted, " + std::to_string(changed_tries) +
                                    " times; try again later");
        }
        return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        struct stat st {};
        if (fstatat(j->dir->fd, j->tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int e = errno;
            drop_temp(r, j);
            fail_batch(r, j->k, reason("cannot find the converted temporary in", j->target.dir, e));
            return;
        }
        j->bytes = static_cast<std::uint64_t>(st.st_size);
        if (r->pending.empty()) {
            r->pending_since = now();
        }
        r->pending_bytes += j->bytes;
        r->pending.push_back(std::move(*j));
        return;
    }
    drop_temp(r, j);
    if (stopped) {
        return;  // the interrupt stopped it: not the image's failure
    }
    std::string why = j->err;
    while (!why.empty() && why.back() == '\n') {
        why.pop_back();
    }
    if (WIFSIGNALED(status)) {
        why += (why.empty() ? "" : "\n") + r->progname + ": the conversion was killed by signal " +
               signal_name(WTERMSIG(status));
    } else if (why.empty()) {
        why = r->progname + ": the conversion ended with status " + std::to_string(WEXITSTATUS(status));
    }
    fail(r, j->k, why);
}

void flusher_done(run* r);

// Waits for what the children say, or for one to end, or a signal.
void wait_children(run* r, int timeout_ms)
{
    std::vector<pollfd> fds;
    fds.push_back({signal_pipe[0], POLLIN, 0});
    fds.push_back({r->flusher.fd, POLLIN, 0});  // ignored while negative
    for (const job& j : r->running) {
        fds.push_back({j.errfd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) {
        return;
    }
    if ((fds[0].revents & POLLIN) != 0) {
        unsigned char b[16];
        [[maybe_unused]] const ssize_t n = read(signal_pipe[0], b, sizeof b);
    }
    if (fds[1].revents != 0) {
        char buf[4096];
        const ssize_t n = read(r->flusher.fd, buf, sizeof buf);
        if (n > 0) {
            r->flusher.report.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            flusher_done(r);
        }
    }
    // Back to front, so that removing one leaves the places of the rest.
    for (std::size_t i = fds.size() - 1; i >= 2; --i) {
        if (fds[i].revents == 0) {
            continue;
        }
        job& j = r->running[i - 2];
        char buf[4096];
        const ssize_t n = read(j.errfd, buf, sizeof buf);
        if (n > 0) {
            j.err.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Its standard error closed: the child is ending.
        int status = 0;
        while (waitpid(j.pid, &status, 0) < 0 && errno == EINTR) {
        }
        job ended = std::move(j);
        r->running.erase(r->running.begin() + static_cast<std::ptrdiff_t>(i - 2));
        finished(r, &ended, status);
    }
}

// ---- the flush --------------------------------------------------------------------

// Every finished output to the disk, then renamed into place, then the
// folders to the disk: a reader never finds an output whose bytes are not
// there. One flush a group: each file is written out first, and a single
// flush of one file per file system then commits them all. A forked
// flusher does a group's waiting while the batch goes on converting.

// What became of one output of a group.
enum flush_stage : std::int32_t { flushed, failed_writeout, failed_flush, failed_rename, failed_folder };
struct flush_outcome {
    std::int32_t stage = flushed;
    std::int32_t err = 0;
};

// The work of a group's flush, with no word said: the outcomes tell.
void flush_work(const std::vector<job>& group, bool sync, flush_outcome* out)
{
    std::vector<dev_t> devs(group.size());
    std::vector<int> fds(group.size(), -1);
    if (sync) {
        std::map<dev_t, std::size_t> last;  // per file system, one file to flush
        for (std::size_t i = 0; i < group.size(); ++i) {
            const job& j = group[i];
            const int fd = fds[i] = openat(j.dir->fd, j.tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            int rc = -1;
#if defined(__linux__)
            rc = fd < 0 ? -1
                        : sync_file_range(fd, 0, 0,
                                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                              SYNC_FILE_RANGE_WAIT_AFTER);
#endif
            if (rc != 0 && (fd < 0 || fdatasync(fd) != 0)) {
                out[i] = {failed_writeout, errno};
                continue;
            }
            struct stat st {};
            fstat(fd, &st);
            devs[i] = st.st_dev;
            last[st.st_dev] = i;
        }
        for (const auto& [dev, i] : last) {
            if (fsync(fds[i]) != 0) {
                const int e = errno;
                for (std::size_t m = 0; m < group.size(); ++m) {
                    if (out[m].stage == flushed && devs[m] == dev) {
                        out[m] = {failed_flush, e};
                    }
                }
            }
        }
    }
    std::map<int, std::vector<std::size_t>> folders;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const job& j = group[i];
        if (out[i].stage != flushed) {
            continue;
        }
        if (renameat(j.dir->fd, j.tmp.c_str(), j.dir->fd, j.target.file.c_str()) != 0) {
            out[i] = {failed_rename, errno};
            continue;
        }
        folders[j.dir->fd].push_back(i);
    }
    for (const auto& [fd, members] : folders) {
        if (sync && fsync(fd) != 0) {
            const int e = errno;
            for (const std::size_t i : members) {
                out[i] = {failed_folder, e};
            }
        }
    }
    for (const int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Counts and reports a flushed group's outputs, and lets go of them.
void settle(run* r, std::vector<job>* group, const flush_outcome* out)
{
    for (std::size_t i = 0; i < group->size(); ++i) {
        job& j = (*group)[i];
        const flush_outcome& o = out[i];
        if (o.stage == flushed) {
            ++r->done;
        } else if (o.stage == failed_writeout) {
            fail_batch(r, j.k, reason("cannot write the output out to", j.target.dir, o.err));
        } else if (o.stage == failed_flush) {
            fail_batch(r, j.k, reason("cannot flush the output to", j.target.dir, o.err));
        } else if (o.stage == failed_rename) {
            fail_batch(r, j.k, reason("cannot rename the temporary file to", j.target.path, o.err));
        } else {
            fail_batch(r, j.k, reason("cannot flush the folder", j.target.dir, o.err));
        }
        // Renamed, the temporary's name is no longer ours.
        j.tmp_ours = o.stage == failed_writeout || o.stage == failed_flush || o.stage == failed_rename;
        drop_temp(r, &j);
    }
    group->clear();
}

// The pending group, flushed by the batch itself.
void flush(run* r)
{
    std::vector<flush_outcome> out(r->pending.size());
    flush_work(r->pending, r->opts->sync, out.data());
    settle(r, &r->pending, out.data());
    r->pending_bytes = 0;
}

bool flusher_busy(const run& r) { return r.flusher.pid > 0; }

// The pending group, handed to a flusher of its own.
void start_flush(run* r)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        flush(r);
        return;
    }
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        // An interrupt stops the batch, which then waits for this group's renames.
        for (const int sig : stop_signals) {
            signal(sig, SIG_IGN);
        }
        signal(SIGPIPE, SIG_DFL);
        close(p[0]);
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        std::vector<flush_outcome> out(r->pending.size());
        flush_work(r->pending, r->opts->sync, out.data());
        write_all(p[1], std::string(reinterpret_cast<const char*>(out.data()), out.size() * sizeof out[0]));
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        flush(r);
        return;
    }
    r->flusher.pid = pid;
    r->flusher.fd = p[0];
    r->flusher.report.clear();
    r->flusher.group = std::move(r->pending);
    r->pending.clear();
    r->pending_bytes = 0;
}

// The flusher has said all: its group is settled.
void flusher_done(run* r)
{
    int status = 0;
    while (waitpid(r->flusher.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(r->flusher.fd);
    r->flusher.pid = -1;
    r->flusher.fd = -1;
    std::vector<job>& group = r->flusher.group;
    std::vector<flush_outcome> out(group.size());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && r->flusher.report.size() == out.size() * sizeof out[0]) {
        std::memcpy(out.data(), r->flusher.report.data(), r->flusher.report.size());
    } else {
        // Ended part-way: what it renamed is in place, the rest is done here.
        flush_work(group, r->opts->sync, out.data());
        for (std::size_t i = 0; i < group.size(); ++i) {
            struct stat st {};
            if (out[i].stage == failed_rename && out[i].err == ENOENT &&
                fstatat(group[i].dir->fd, group[i].target.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                out[i] = {flushed, 0};
            }
        }
    }
    settle(r, &group, out.data());
}

bool flush_due(const run& r, bool last)
{
    return !r.pending.empty() && (last || r.pending.size() >= group_files || r.pending_bytes >= group_bytes ||
                                  now() - r.pending_since >= group_seconds);
}

// ---- set-up -------------------------------------------------------------------------

unsigned usable_cpus()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
#endif
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::uint64_t seed()
{
    std::uint64_t s = 0;
#if defined(__linux__)
    if (getrandom(&s, sizeof s, 0) == static_cast<ssize_t>(sizeof s)) {
        return s;
    }
#endif
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(ts.tv_sec) << 20) ^
           (static_cast<std::uint64_t>(getpid()) << 40);
}

// As many jobs as there are open files for: each holds three, and a group
// of outputs waits for its flush.
unsigned file_bound_jobs(unsigned jobs)
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return jobs;
    }
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur == RLIM_INFINITY) {
        return jobs;
    }
    const rlim_t spare = rl.rlim_cur > group_files + 128 ? (rl.rlim_cur - group_files - 128) / 3 : 1;
    return spare < jobs ? static_cast<unsigned>(spare < 1 ? 1 : spare) : jobs;
}

batch_memory memory_of()
{
    batch_memory m;
    m.physical = pnm_physicalmemory();
    if (pnm_hascgroups()) {
        std::uint64_t held_now = 0;
        const std::uint64_t limit = pnm_cgroupheld("", &held_now);
        if (limit != UINT64_MAX) {
            m.group = limit > held_now ? limit - held_now : 0;
        }
    }
    return m;
}

// The share's names, moved into memory of their own that the children do
// not get: every fork copies the page tables of the memory it does get,
// which for a list of a million names would cost more than a conversion.
bool keep_names(run* r, batch_names* names)
{
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < names->starts.size(); ++k) {
        if (batch_inshare(k, *r->opts)) {
            ++count;
            bytes += std::strlen(names->text.data() + names->starts[k]) + 1;
        }
    }
    const std::size_t table = count * sizeof(std::size_t);
    const std::size_t whole = table + bytes + 1;
    void* mem = mmap(nullptr, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        return false;
    }
#if defined(MADV_DONTFORK)
    madvise(mem, whole, MADV_DONTFORK);
#endif
    auto* starts = static_cast<std::size_t*>(mem);
    char* text = static_cast<char*>(mem) + table;
    std::size_t at = 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < names->starts.size(); ++k) {
        if (batch_inshare(k, *r->opts)) {
            const char* name = names->text.data() + names->starts[k];
            const std::size_t len = std::strlen(name) + 1;
            std::memcpy(text + at, name, len);
            starts[n++] = at;
            at += len;
        }
    }
    *names = batch_names{};
    r->text = text;
    r->starts = starts;
    r->count = count;
    return true;
}

void list_failures(run* r)
{
    std::sort(r->failed.begin(), r->failed.end());
    std::string text;
    std::string raw;
    for (const std::size_t k : r->failed) {
        const char* name = r->text + r->starts[k];
        text += escaped(name) + "\n";
        raw.append(name, std::strlen(name) + 1);
    }
    write_all(1, text);
    if (!r->opts->failures0.empty()) {
        std::FILE* f = std::fopen(r->opts->failures0.c_str(), "wb");
        if (f == nullptr || std::fwrite(raw.data(), 1, raw.size(), f) != raw.size() || std::fclose(f) != 0) {
            say(r, reason(r->progname + ": cannot write the failed names to", r->opts->failures0, errno));
            r->failed.push_back(SIZE_MAX);
        }
    }
}

}  // namespace

int batch_run(const batch_options& opts, batch_names* names, const std::string& progname)
{
#if defined(__GLIBC__)
    // The heap kept as it grows: given back and taken again for each image,
    // its pages would be faulted in anew after every fork.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    run r;
    r.opts = &opts;
    r.progname = progname;
    r.memory = memory_of();
    r.jobs = file_bound_jobs(opts.jobs != 0 ? opts.jobs : usable_cpus());
    r.tag = seed();
    if (!keep_names(&r, names)) {
        say(&r, progname + ": out of memory for the names");
        return 2;
    }
    const char* term = std::getenv("TERM");
    r.progress = opts.progress == batch_progress_on ||
                 (opts.progress == batch_progress_auto && isatty(2) != 0 && term != nullptr && *term != '\0' &&
                  std::strcmp(term, "dumb") != 0);
    r.started = now();

    if (pipe(signal_pipe) != 0) {
        say(&r, progname + ": cannot set up the signals: " + std::strerror(errno));
        return 2;
    }
    fcntl(signal_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(signal_pipe[1], F_SETFD, FD_CLOEXEC);
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    for (const int sig : stop_signals) {
        struct sigaction old {};
        sigaction(sig, nullptr, &old);
        ignored_on_entry[sig] = old.sa_handler == SIG_IGN;
        if (!ignored_on_entry[sig]) {
            on_signal(sig, note_signal);
        }
    }
    death_signal = ignored_on_entry[SIGTERM] ? SIGUSR2 : SIGTERM;
    signal(SIGPIPE, SIG_IGN);

    job head;
    bool have_head = false;
    bool forwarded = false;
    for (;;) {
        // While a flusher runs, the next group may fill, but no more.
        while (stop_signal == 0 && r.running.size() < r.jobs &&
               !(flusher_busy(r) && r.pending.size() >= group_files)) {
            if (!have_head) {
                std::size_t k = 0;
                int tries = 0;
                if (!r.again.empty()) {
                    std::tie(k, tries) = r.again.front();
                    r.again.pop_front();
                } else if (r.next < r.count) {
                    k = r.next++;
                } else {
                    break;
                }
                const prepared p = prepare(&r, k, &head);
                head.tries = tries;
                if (p != prepared_start) {
                    close_image(&head);
                    release_dir(&r, &head);
                    r.done += p == prepared_done ? 1 : 0;
                    continue;
                }
                have_head = true;
            }
            if (!batch_admits(r.memory, held(r), head.charge, static_cast<unsigned>(r.running.size()))) {
                break;
            }
            have_head = false;
            start(&r, &head);
        }
        const bool drained = r.running.empty() && !have_head && r.again.empty() && r.next >= r.count;
        const bool ending = drained || (stop_signal != 0 && r.running.empty());
        // Interrupted, what is converted already still goes into place. The
        // last group is flushed here, once the flusher has done its own.
        if (!flusher_busy(r) && flush_due(r, ending)) {
            if (ending) {
                flush(&r);
            } else {
                start_flush(&r);
            }
        }
        if (ending && !flusher_busy(r) && r.pending.empty()) {
            break;
        }
        if (stop_signal != 0 && !forwarded) {
            for (const job& j : r.running) {
                kill(j.pid, stop_signal);
            }
            forwarded = true;
        }
        if (r.progress && (r.status_at < 0 || now() - r.status_at >= 0.1)) {
            draw_status(&r);
        }
        int timeout = r.progress ? 100 : -1;
        if (!r.pending.empty()) {
            const int until = static_cast<int>((r.pending_since + group_seconds - now()) * 1000) + 1;
            timeout = timeout < 0 || until < timeout ? (until < 0 ? 0 : until) : timeout;
        }
        // Work that can start now is not waited for.
        const bool startable = stop_signal == 0 && r.running.empty() && !ending &&
                               !(flusher_busy(r) && r.pending.size() >= group_files);
        if (startable) {
            timeout = 0;
        }
        wait_children(&r, timeout);
    }
    if (have_head) {
        close_image(&head);
        release_dir(&r, &head);
    }
    if (r.progress) {
        draw_status(&r);
        write_all(2, "\n");
    }
    list_failures(&r);
    // From here a stop signal ends the batch as it would any program; one
    // that came before ends it now.
    for (const int sig : stop_signals) {
        if (!ignored_on_entry[sig]) {
            signal(sig, SIG_DFL);
        }
    }
    if (stop_signal != 0) {
        die_by(stop_signal);
    }
    return r.failed.empty() ? 0 : 1;
}
