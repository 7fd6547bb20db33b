/*
 * Copies records from one tag to another in the sequence given by a list of record numbers that
 * count from 1. The plain method reads in output order and gathers records in one buffer before
 * each write. The fast method takes the list block by block, sorts each block's numbers so the
 * input is read in ascending order, then puts the records back in the requested order in a second
 * buffer. Both merge consecutive numbers into one read and append their output where the output
 * tag stands, without seeking on it.
 */
#include "vak3d_reorder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_surface.h"

namespace {

// Records held by the buffer of vak_reorder_data.
constexpr int kBufferRecords = 10000;
// Bytes of each buffer of vak_reorder_data_fast per megabyte asked.
constexpr std::int64_t kBytesPerMegabyte = 500000;

// With zero records any record size passes, because both callers return before they allocate or
// divide by it.
void check_sizes(const char* who, int n2h, int tsize) {
    if (n2h < 0) vakerr("%s: invalid number of records %d\n", who, n2h);
    if (n2h > 0 && tsize < 1) vakerr("%s: invalid record size %d\n", who, tsize);
}

}  // namespace

int vak_reorder_data(const char* tagin, const char* tagout, int n2h, int tsize,
                     const int* order) {
    check_sizes("vak_reorder_data", n2h, tsize);
    if (n2h == 0) return 0;
    const std::int64_t rec = tsize;
    // Never more than the records asked for.
    const int room = std::min(n2h, kBufferRecords);
    auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(rec * room));
    int held = 0;
    for (int i = 0; i < n2h;) {
        const int first = order[i];
        int run = 1;
        // Order 5, 6, 7, 2 gives a run of three and a run of one: two seeks, but a single write if
        // the buffer has room. The 64-bit cast keeps the sum from overflowing at the largest int.
        while (i + run < n2h && held + run < room &&
               order[i + run] == static_cast<std::int64_t>(order[i + run - 1]) + 1)
            ++run;
        const double pos = sseek_block_d(tagin, static_cast<std::int64_t>(first) - 1, rec, 0);
        // A failed seek also gives -1: record 0 must not pass for a good one.
        if (first < 1 || pos != static_cast<double>(first) - 1)
            vakerr("trouble seeking to the begining of block, tag %s, ntr=%d, size=%d err=%d \n",
                   tagin, first, tsize, static_cast<int>(pos));
        const std::int64_t want = rec * run;
        const std::int64_t got = sreed(tagin, buffer.get() + rec * held, want);
        if (got != want)
            vakerr("trouble reading in data (err=%lld) starting_trace=%d n_bytes=%lld \n",
                   static_cast<long long>(got), first, static_cast<long long>(want));
        held += run;
        i += run;
        // Flushing as soon as the buffer is full means held is below room at the top of the loop,
        // so a run of at least one record fits.
        if (held == room || i == n2h) {
            if (srite(tagout, buffer.get(), rec * held) != rec * held)
                vakerr("trouble writing out data to tag %s \n", tagout);
            held = 0;
        }
    }
    return 0;
}

int vak_reorder_data_fast(const char* tagin, const char* tagout, int n2h, int tsize,
                          const int* order, int megabyte) {
    check_sizes("vak_reorder_data_fast", n2h, tsize);
    if (n2h == 0) return 0;
    const std::int64_t rec = tsize;
    // A budget below one record still moves one record at a time.
    const std::int64_t budget = std::max<std::int64_t>(1, megabyte * kBytesPerMegabyte / rec);
    // Two buffers of this size are allocated. With megabyte 2 and 4000-byte records, 1000000 /
    // 4000 gives 250 records in each.
    const int nblock = static_cast<int>(std::min<std::int64_t>(n2h, budget));
    const auto bytes_held = static_cast<std::size_t>(rec * nblock);
    auto sorted = std::make_unique_for_overwrite<char[]>(bytes_held);
    auto placed = std::make_unique_for_overwrite<char[]>(bytes_held);
    std::vector<vak_order_pair> pairs(static_cast<std::size_t>(nblock));
    for (int start = 0; start < n2h; start += nblock) {
        const int len = std::min(nblock, n2h - start);
        // Order 7, 3, 4 sorts to pairs (3,1), (4,2), (7,0). Records 3 and 4 are read together into
        // slots 0 and 1, record 7 into slot 2; the copy below then sends slot 0 to position 1,
        // slot 1 to 2 and slot 2 to 0.
        for (int j = 0; j < len; ++j) pairs[j] = {order[start + j], j};
        quicksort(pairs.data(), 0, len - 1);
        for (int j = 0; j < len;) {
            int run = 1;
            // A repeated number ends the run, so that record is read again into a slot of its own
            // and the slots stay matched to the pairs.
            while (j + run < len &&
                   pairs[j + run].record == static_cast<std::int64_t>(pairs[j + run - 1].record) + 1)
                ++run;
            if (read_block(tagin, sorted.get(), j, tsize, run, pairs[j].record) != 0)
                vakerr("trouble reading in block \n");
            j += run;
        }
        for (int j = 0; j < len; ++j)
            std::memcpy(placed.get() + rec * pairs[j].position, sorted.get() + rec * j,
                        static_cast<std::size_t>(rec));
        const std::int64_t bytes = rec * len;
        if (srite(tagout, placed.get(), bytes) != bytes)
            vakerr("trouble writing out %lld bytes to %s \n", static_cast<long long>(bytes), tagout);
    }
    return 0;
}

// Places nread consecutive records in buffer from slot iold, which counts from 0, while new_record
// counts from 1. The buffer must have room for iold + nread records. Failures are reported by a
// nonzero result, which the fast method turns into a fatal error.
int read_block(const char* tagin, char* buffer, std::int64_t iold, int tsize, int nread,
               int new_record) {
    const std::int64_t rec = tsize;
    const std::int64_t before = static_cast<std::int64_t>(new_record) - 1;
    const double pos = sseek_block_d(tagin, before, rec, 0);
    if (new_record < 1 || pos != static_cast<double>(before))
        return vakwarn(-1, "trouble seeking to trace %d for trace read %lld \n", new_record,
                       static_cast<long long>(before));
    const std::int64_t want = rec * nread;
    const std::int64_t got = sreed(tagin, buffer + iold * rec, want);
    if (got != want)
        return vakwarn(-1, "trouble reading %lld bytes from %s read=%lld \n",
                       static_cast<long long>(want), tagin, static_cast<long long>(got));
    return 0;
}

// Needs first <= last, or the modulus is zero. Throughout the loop the pivot sits at p, smaller
// records lie before it, and those after q are not smaller.
int partition(vak_order_pair* pairs, int first, int last) {
    const int pick = first + std::rand() % (last - first + 1);
    std::swap(pairs[first], pairs[pick]);
    const vak_order_pair pivot = pairs[first];
    int p = first, q = last;
    while (p < q) {
        if (pairs[q].record < pivot.record) {
            // A three-way move: the small pair takes the pivot's place, the pivot steps right, and
            // the pair it displaces goes to q. With pivot 5, records 5, 8, 3 become 3, 5, 8.
            // Saving low first keeps this right when q is p + 1.
            const vak_order_pair low = pairs[q];
            pairs[q] = pairs[p + 1];
            pairs[p + 1] = pivot;
            pairs[p] = low;
            ++p;
        } else {
            --q;
        }
    }
    return p;
}

// Sorts ascending by record, both bounds inclusive; an empty or one-element range is left alone.
// It recurses on the left part and loops on the right. Equal records may land in either order,
// which is harmless here since both slots receive the same record.
void quicksort(vak_order_pair* pairs, int first, int last) {
    while (first < last) {
        const int mid = partition(pairs, first, last);
        quicksort(pairs, first, mid - 1);
        first = mid + 1;
    }
}

extern "C" {

// Entry in the Fortran calling style: scalars come by pointer and the tag lengths by value at the
// end. The StringIn objects must outlive the call that uses their pointers.
int vak_reorder_data_(const char* tagin, const char* tagout, const int* n2h, const int* tsize,
                      const int* order, std::uint32_t ltagin, std::uint32_t ltagout) {
    vak_surface::StringIn in(tagin, ltagin), out(tagout, ltagout);
    return vak_reorder_data(in.get(), out.get(), *n2h, *tsize, order);
}
int vak_reorder_data__(const char* tagin, const char* tagout, const int* n2h, const int* tsize,
                       const int* order, std::uint32_t ltagin, std::uint32_t ltagout) {
    return vak_reorder_data_(tagin, tagout, n2h, tsize, order, ltagin, ltagout);
}
int vak_reorder_data_fast_(const char* tagin, const char* tagout, const int* n2h,
                           const int* tsize, const int* order, const int* megabyte,
                           std::uint32_t ltagin, std::uint32_t ltagout) {
    vak_surface::StringIn in(tagin, ltagin), out(tagout, ltagout);
    return vak_reorder_data_fast(in.get(), out.get(), *n2h, *tsize, order, *megabyte);
}

}  // extern "C"
