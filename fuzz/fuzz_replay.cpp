// SPDX-License-Identifier: MIT
// Replays inputs through the fuzz target without libFuzzer: each file named
// on the command line, or each file in each directory named.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Runs saved inputs through the fuzz target one by one, with main walking the arguments and
// replay_file loading each file whole before handing it over. The target reports a broken check by
// aborting, which ends the replay at the input that caused it. The exit status therefore tells
// only whether the paths could be examined and the files opened.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int replay_file(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return 1;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        bytes.insert(bytes.end(), buf, buf + n);
    }
    std::fclose(f);
    // The result is dropped because a failed check aborts instead of returning. An empty file
    // arrives as size 0, possibly with a null pointer.
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // A file that cannot be opened is counted and the run goes on, whereas a path that stat or
    // opendir refuses ends it at once.
    int failed = 0;
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        struct stat st {};
        if (stat(argv[i], &st) != 0) {
            std::perror(argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            failed += replay_file(argv[i]);
            ++count;
            continue;
        }
        DIR* d = opendir(argv[i]);
        if (d == nullptr) {
            std::perror(argv[i]);
            return 1;
        }
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == "README.md") {
                continue;
            }
            failed += replay_file(std::string(argv[i]) + "/" + name);
            ++count;
        }
        closedir(d);
    }
    std::printf("replayed %d inputs\n", count);
    return failed == 0 ? 0 : 1;
}
