/*
 * Moves a regular sub-grid of a cube between a tag's data and a packed array, merging neighbouring
 * elements into larger moves where the window's shape allows. vak_window opens the data set for
 * the wanted direction and hands a TagIo to vakwin::window, which reaches the data only through
 * that interface. The walk sorts the axes, fastest first, into those covered by one move and those
 * looped over, then seeks and moves once per loop position. Reads may fetch a wider block and
 * gather the wanted elements from it. Mode 0 touches no data and only stores element positions.
 */
#include "vak_window.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vak_history.h"
#include "vak_rawio.h"
#include "vak_start.h"

namespace {

constexpr std::int64_t kIntMax = 2147483647;

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, and since it uses up ap, the second needs its own
// copy. A formatting error gives an empty string.
std::string fmt(const char* f, ...) {
    va_list ap;
    va_start(ap, f);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, f, ap);
    va_end(ap);
    std::string s(n > 0 ? n : 0, '\0');
    std::vsnprintf(s.data(), s.size() + 1, f, ap2);
    va_end(ap2);
    return s;
}

// The data of a tag through the raw operations.
class TagIo final : public vakwin::Io {
public:
    explicit TagIo(const char* tag) : tag_(tag) {}
    std::int64_t read(void* buf, std::int64_t n) override { return sreed(tag_, buf, n); }
    std::int64_t write(const void* buf, std::int64_t n) override { return srite(tag_, buf, n); }
    double seek_block(std::int64_t off, std::int64_t bs, int whence) override {
        return sseek_block_d(tag_, off, bs, whence);
    }
    // The text goes through "%s" so that a percent sign in a tag is not taken as a format.
    int warn(int code, const std::string& text) override { return vakwarn(code, "%s", text.c_str()); }

private:
    // Kept as a pointer, not copied, so the caller's tag must outlive this object.
    const char* tag_;
};

}  // namespace

// Each n[i] must be nonzero, since it is a divisor. With n = {4, 3}, h = 6 gives c = {2, 1}.
int h2c(std::int64_t h, const int* n, int ndim, int* c) {
    std::int64_t stride = 1;
    for (int i = 0; i < ndim; ++i) {
        c[i] = static_cast<int>((h / stride) % n[i]);
        stride *= n[i];
    }
    return 0;
}

// Works from the slowest axis inward, so n of the last axis does not affect the result: {2, 1} in
// {4, 3} gives 1 * 4 + 2 = 6. No axes give 0.
int c2h(std::int64_t* h, const int* n, int ndim, const int* c) {
    std::int64_t v = 0;
    for (int i = ndim - 1; i >= 0; --i) v = v * n[i] + c[i];
    *h = v;
    return 0;
}

namespace vakwin {

// On a result of -1 the moves made before the failure stay done, so the array or the data set may
// be partly filled.
int window(int mode, const std::string& tag, Io& io, int ndim, const int* n_cube,
           const int* n_wind, const int* f_wind, const int* j_wind, int esize, void* values) {
    const char* t = tag.c_str();
    if (ndim < 0 || esize < 1 || (mode == 0 && esize < 4) || mode < -1 || mode > 1)
        return io.warn(-2, fmt("Invalid window parameters (%s) ndim=%d esize=%d \n", t, ndim, esize));

    // block is the byte count of one move. Seeks count in units of seek_block_size bytes, with
    // seek_block_elem units per loop position; -1 marks the unit as not yet chosen.
    std::int64_t block = esize, seek_block_elem = 1, beg_seek = 0, seek_block_size = -1;
    int first_buf_ax = -1, last_buf_ax = 0, m = mode;
    bool contiguous = true;
    // Axes beyond the last one wider than 1 are looped, not merged. For plane 7 of a {10, 20, 30}
    // cube of 4-byte elements this reads 800 bytes at offset 5600 instead of buffering all 24000.
    int max_dim_found = 0;
    for (int i = 0; i < ndim; ++i)
        if (n_wind[i] > 1) max_dim_found = i;

    std::vector<int> loop_ax;
    for (int i = 0; i < ndim; ++i) {
        const std::int64_t nc = n_cube[i], nw = n_wind[i], fw = f_wind[i], jw = j_wind[i];
        // The last element taken must lie inside the axis. An empty axis can pass, and the window
        // is still checked on its other axes.
        if (fw < 0 || jw < 1 || nw < 0 || fw + (nw - 1) * jw >= nc)
            return io.warn(-2, fmt("Invalid window parameters (%s) iax=%d ng=%d nw=%d fw=%d jw=%d \n",
                                   t, i + 1, n_cube[i], n_wind[i], f_wind[i], j_wind[i]));
        // Ends the merging at axis i, which becomes the first looped axis; last_buf_ax is
        // therefore an exclusive end.
        auto end_phase = [&] {
            contiguous = false;
            last_buf_ax = i;
            loop_ax.push_back(i);
        };
        if (m == 0 || !contiguous) {
            loop_ax.push_back(i);
        } else if (nw * block > kIntMax || i > max_dim_found) {
            end_phase();
        } else if (nw == nc) {
            if (m == -2 && block * nw > kBufferBytes)
                end_phase();
            else
                block *= nw;
        } else if (jw == 1) {
            if (m == -2) {
                if (block * nc > kBufferBytes)
                    end_phase();
                else
                    block *= nc;
            } else if (m == -1 && block * nw * nc <= kBufferBytes) {
                // From here the read covers the whole axis and later picks out the wanted part.
                // Only reads get here: writing whole axes would overwrite elements outside the
                // window.
                m = -2;
                first_buf_ax = i;
                block *= nc;
            } else {
                // One contiguous run along this axis, part of every move.
                contiguous = false;
                // Example for a write of 5 elements from index 2 of a 10-long axis, 4 bytes each:
                // the unit is 4 bytes, and loop position 3 seeks to 3 * 10 + 2 = 32 units, then
                // moves 20 bytes.
                seek_block_size = block;
                seek_block_elem = nc;
                beg_seek = fw;
                block *= nw;
            }
        } else {
            if ((m == -1 || m == -2) && nc * block <= kBufferBytes) {
                if (m == -1) {
                    m = -2;
                    first_buf_ax = i;
                }
                block *= nc;
            } else {
                end_phase();
            }
        }
    }
    // A window with an empty axis moves nothing.
    for (int i = 0; i < ndim; ++i)
        if (n_wind[i] == 0) return 0;
    if (seek_block_size < 0) seek_block_size = block;
    if (m == -2) {
        beg_seek = 0;
        // Zero means the merging never ended, so the buffer spans all remaining axes. A real end
        // is at least 1, because it comes after first_buf_ax.
        if (last_buf_ax == 0) last_buf_ax = ndim;
    }

    const int nl = static_cast<int>(loop_ax.size());
    std::vector<int> lw(nl), lc(nl), lf(nl), lj(nl);
    std::int64_t nloop = 1, cube_prod = 1;
    for (int k = 0; k < nl; ++k) {
        int a = loop_ax[k];
        lw[k] = n_wind[a];
        lc[k] = n_cube[a];
        lf[k] = f_wind[a];
        lj[k] = j_wind[a];
        nloop *= n_wind[a];
        cube_prod *= n_cube[a];
        // Keeps positions within 32 bits, including the one-based values that mode 0 stores.
        if (cube_prod > kIntMax)
            return io.warn(-2, "THE NUMBER OF ELEMENTS IS TO BIG TO BE HANDLED \n");
    }

    // Buffered axes: first_buf_ax .. last_buf_ax-1, gathered from the buffer.
    std::int64_t copy_size = esize, nloop_buf = 1;
    std::vector<int> bw, bc, bf, bj;
    std::vector<unsigned char> buffer;
    if (m == -2) {
        // Axes before first_buf_ax are taken whole, so their elements are adjacent in the buffer
        // and are copied as one piece.
        for (int i = 0; i < first_buf_ax; ++i) copy_size *= n_wind[i];
        for (int i = first_buf_ax; i < last_buf_ax; ++i) {
            bw.push_back(n_wind[i]);
            bc.push_back(n_cube[i]);
            bf.push_back(f_wind[i]);
            bj.push_back(j_wind[i]);
            nloop_buf *= n_wind[i];
        }
        alloc_array(buffer, "the window buffer", block);
    }
    const int nb = static_cast<int>(bw.size());

    auto* out = static_cast<unsigned char*>(values);
    std::vector<int> k(nl > 0 ? nl : 1), kb(nb > 0 ? nb : 1);
    for (std::int64_t h = 0; h < nloop; ++h) {
        // With no looped axes this does nothing, pos becomes 0 and the single pass moves
        // everything.
        h2c(h, lw.data(), nl, k.data());
        for (int a = 0; a < nl; ++a) k[a] = lf[a] + k[a] * lj[a];
        std::int64_t pos;
        c2h(&pos, lc.data(), nl, k.data());
        if (m == 0) {
            std::int32_t v = static_cast<std::int32_t>(pos + 1);
            std::memcpy(out, &v, 4);
            out += esize;
            continue;
        }
        const std::int64_t seek_to = pos * seek_block_elem + beg_seek;
        if (io.seek_block(seek_to, seek_block_size, 0) < 0) {
            const double cur = io.seek_block(0, 1, 1);
            std::fprintf(stderr,
                         "vakwindow, SEEK ERROR: big_block=%lld cur=%17.12g \n seek_to_off=%17.12g  "
                         "block_distance=%17.12g \n",
                         static_cast<long long>(seek_block_elem * seek_block_size), cur,
                         static_cast<double>(seek_to),
                         (static_cast<double>(seek_to) * seek_block_size - cur) / seek_block_size);
            return io.warn(-1, fmt("trouble seeking(2) %lld blocks of size %lld in tag %s\n",
                                   static_cast<long long>(seek_to),
                                   static_cast<long long>(seek_block_size), t));
        }
        if (m == -1) {
            // A short read counts as failure, even at the end of the data.
            if (io.read(out, block) != block) return io.warn(-1, fmt("sreed error from tag %s \n", t));
            out += block;
        } else if (m == 1) {
            if (io.write(out, block) != block) return io.warn(-1, fmt("srite error to tag %s \n", t));
            out += block;
        } else {
            std::int64_t got = io.read(buffer.data(), block);
            if (got != block) {
                std::fprintf(stderr, "mode=%d i %lld, nloop=%lld  nloop_buf=%lld \n", -2,
                             static_cast<long long>(h), static_cast<long long>(nloop),
                             static_cast<long long>(nloop_buf));
                std::fprintf(stderr, "pos %lld of elem %lld  beg=%lld\n", static_cast<long long>(pos),
                             static_cast<long long>(seek_block_elem), static_cast<long long>(beg_seek));
                std::fprintf(stderr, "seeking %lld of size %lld \n", static_cast<long long>(seek_to),
                             static_cast<long long>(seek_block_size));
                std::fprintf(stderr, "reading %lld got=%lld \n", static_cast<long long>(block),
                             static_cast<long long>(got));
                return io.warn(-1, fmt("sreed  buffer error for tag %s \n", t));
            }
            for (std::int64_t b = 0; b < nloop_buf; ++b) {
                h2c(b, bw.data(), nb, kb.data());
                for (int a = 0; a < nb; ++a) kb[a] = bf[a] + kb[a] * bj[a];
                std::int64_t pos2;
                // pos2 counts pieces of copy_size bytes, using full cube lengths because the
                // buffer also holds the unwanted elements.
                c2h(&pos2, bc.data(), nb, kb.data());
                std::memcpy(out, buffer.data() + pos2 * copy_size, static_cast<std::size_t>(copy_size));
                out += copy_size;
            }
        }
    }
    return 0;
}

}  // namespace vakwin

int vak_window(int mode, const char* tag, const int* n_dim_cube, const int* n_cube,
               const int* n_wind, const int* f_wind, const int* j_wind, int esize, void* values) {
    if (mode == -1) vakraw::open_for_read(tag);
    if (mode == 1) {
        // The check comes before the open, so it runs before the data set is opened for writing.
        vakstr_require_writable(tag, "srite_window()", "a window", "the data");
        vakraw::open_for_write(tag);
    }
    TagIo io(tag);
    return vakwin::window(mode, tag, io, *n_dim_cube, n_cube, n_wind, f_wind, j_wind, esize, values);
}

int sreed_window(const char* tag, const int* n_dim_cube, const int* n_cube, const int* n_wind,
                 const int* f_wind, const int* j_wind, int esize, void* values) {
    return vak_window(-1, tag, n_dim_cube, n_cube, n_wind, f_wind, j_wind, esize, values);
}

int srite_window(const char* tag, const int* n_dim_cube, const int* n_cube, const int* n_wind,
                 const int* f_wind, const int* j_wind, int esize, const void* values) {
    // Dropping const is sound here because mode 1 only passes the array on to write.
    return vak_window(1, tag, n_dim_cube, n_cube, n_wind, f_wind, j_wind, esize,
                      const_cast<void*>(values));
}
