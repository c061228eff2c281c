// SPDX-License-Identifier: MIT
// Where each output goes, the temporary it is written through, and what an
// output that is up to date must hold.
#include <cstring>

#include "batch.h"
#include "converter/fits/fits_write.h"
#include "imagelib/pnm.h"

bool batch_targetof(const std::string& name, const std::string& outdir, batch_target* t, std::string* why)
{
    if (name.empty() || name.back() == '/') {
        *why = "names no file";
        return false;
    }
    const std::size_t slash = name.rfind('/');
    t->file = (slash == std::string::npos ? name : name.substr(slash + 1)) + ".fits";
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    if (outdir.empty()) {
        t->dir = dir.empty() ? "." : dir;
        t->path = name + ".fits";
        return true;
    }
    if (name[0] == '/') {
        *why = "an absolute name cannot be mirrored under '" + pnm_escapename(outdir.c_str()) + "'";
        return false;
    }
    // Every component, the file's own included: "a/.." names a folder.
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = name.find('/', at);
        end = end == std::string::npos ? name.size() : end;
        if (name.compare(at, end - at, "..") == 0) {
            *why = "a name with '..' would leave '" + pnm_escapename(outdir.c_str()) + "'";
            return false;
        }
        at = end + 1;
    }
    t->dir = outdir + (outdir.back() == '/' ? "" : "/") + dir;
    t->path = t->dir + t->file;
    return true;
}

std::string batch_tempname(std::uint64_t tag)
{
    char hex[17];
    for (int k = 15; k >= 0; --k) {
        hex[k] = "0123456789abcdef"[tag & 15];
        tag >>= 4;
    }
    hex[16] = '\0';
    return std::string(batch_tempprefix) + hex + batch_tempsuffix;
}

batch_peek batch_peekheader(const unsigned char* data, std::size_t len, bool whole, batch_header* h)
{
    pnm_input in;
    pnm_memoryinput(&in, data, len);
    pnm_image img;
    pnm_error err;
    const pnm_status s = pnm_readheader(&in, &img, &err);
    // A number that runs up to the end of what was read may go on beyond it.
    const bool used_all = in.pos >= len && len > 0 && data[len - 1] >= '0' && data[len - 1] <= '9';
    pnm_closeinput(&in);
    if (s == PNM_OK && used_all && !whole) {
        return batch_peek_more;
    }
    if (s == PNM_OK) {
        h->cols = img.cols;
        h->rows = img.rows;
        h->maxval = img.maxval;
        h->format = img.format;
        return batch_peek_header;
    }
    // Cut off inside the header, these might yet be a good one.
    const bool cut = s == PNM_E_EMPTY || s == PNM_E_HEADER_EOF || s == PNM_E_TRUNCATED;
    return cut && !whole ? batch_peek_more : batch_peek_bad;
}

bool batch_expected(const batch_header& h, const cli_options& opts, char block[2880], std::uint64_t* size)
{
    const fits_layout l = fits_derivelayout(h.cols, h.rows, h.maxval, h.format, opts);
    if (fits_checklayout(l) != nullptr) {
        return false;
    }
    // The header's sizes are the file's, not yet bounded by any memory: 16-bit
    // colour of 2^31 x 2^31 would overflow the data's length.
    const std::uint64_t pixels = static_cast<std::uint64_t>(l.cols) * static_cast<std::uint64_t>(l.rows);
    const std::uint64_t per_pixel = static_cast<std::uint64_t>(l.planes) * static_cast<std::uint64_t>(l.bitpix / 8);
    if (per_pixel != 0 && pixels > (UINT64_MAX - 2 * fits_block) / per_pixel) {
        return false;
    }
    fits_formatheader(l, block);
    const std::uint64_t data = fits_datalength(l);
    *size = fits_block + (data + fits_block - 1) / fits_block * fits_block;
    return true;
}
