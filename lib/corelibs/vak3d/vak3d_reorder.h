// Copies the records of one data set into another in a requested order.
#pragma once

#include <cstdint>

// One entry of a piece of the order: an input record and its place in the
// piece.
struct vak_order_pair {
    int record;
    int position;
};

// order holds n2h input record numbers (from 1); output record i is input
// record order[i]. Records are tsize bytes. Returns 0; failures are fatal.
int vak_reorder_data(const char* tagin, const char* tagout, int n2h, int tsize, const int* order);
// The same in pieces that fit buffers of megabyte * 500000 bytes, each piece
// read in increasing record order.
int vak_reorder_data_fast(const char* tagin, const char* tagout, int n2h, int tsize,
                          const int* order, int megabyte);
// Reads nread records from input record new_record on into buffer from
// record slot iold on; 0, or -1 after a warning.
int read_block(const char* tagin, char* buffer, std::int64_t iold, int tsize, int nread,
               int new_record);
// Sorts pairs[first..last] by record number.
void quicksort(vak_order_pair* pairs, int first, int last);
int partition(vak_order_pair* pairs, int first, int last);

extern "C" {
// Every number by address, as the calling surface passes it.
int vak_reorder_data_(const char* tagin, const char* tagout, const int* n2h, const int* tsize,
                      const int* order, std::uint32_t ltagin, std::uint32_t ltagout);
int vak_reorder_data__(const char* tagin, const char* tagout, const int* n2h, const int* tsize,
                       const int* order, std::uint32_t ltagin, std::uint32_t ltagout);
int vak_reorder_data_fast_(const char* tagin, const char* tagout, const int* n2h,
                           const int* tsize, const int* order, const int* megabyte,
                           std::uint32_t ltagin, std::uint32_t ltagout);
}
