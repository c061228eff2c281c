// SPDX-License-Identifier: MIT
// The list of images: NUL-separated names, as find -print0 writes them.
#include <cstring>

#include "batch.h"

void batch_splitnames(const char* data, std::size_t len, batch_names* names)
{
    names->text.reserve(names->text.size() + len + 1);
    std::size_t start = 0;
    while (start < len) {
        const void* nul = std::memchr(data + start, '\0', len - start);
        const std::size_t end = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : len;
        if (end > start) {
            names->starts.push_back(names->text.size());
            names->text.insert(names->text.end(), data + start, data + end);
            names->text.push_back('\0');
        }
        start = end + 1;
    }
}
