/*
 * Checks vak_reorder_data, vak_reorder_data_fast and the quicksort they are tested beside. Each
 * reorder test builds a small data set "src" in a temporary directory, then calls the library
 * through run_lib, opening "src" with auxin and "dst" with auxout before the reorder. Record
 * contents are computed from the record number, so the expected output is rebuilt from the
 * requested order without reading the input back. The failure tests feed both variants the same
 * bad record list and compare the message each one leaves on standard error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "vak3d_fixture.h"
#include "vak3d_reorder.h"
#include "vak_stream.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using vak3dtest::expect_fatal;
using vak3dtest::run_lib;

namespace {

// Record r of the input: tsize bytes, made from r so that every record differs.
std::string record(int r, int tsize) {
    std::string s(static_cast<std::size_t>(tsize), '\0');
    // The four bytes of a word share one value: record 2 of 8 bytes is four bytes of 14 followed
    // by four of 15.
    for (int b = 0; b < tsize; ++b) s[b] = static_cast<char>((r * 7 + b / 4) & 0xff);
    return s;
}

// An input data set of nrec records of tsize bytes.
void make_input(const TempDir& d, int nrec, int tsize) {
    std::string data;
    // Records are numbered from 1, as in the order lists.
    for (int r = 1; r <= nrec; ++r) data += record(r, tsize);
    write_file(d.file("src@"), data);
    // n1 counts 4-byte words, so tsize has to be a multiple of 4 for the description to match the
    // data.
    write_file(d.file("src"), "n1=" + std::to_string(tsize / 4) + " n2=" + std::to_string(nrec) +
                                  " esize=4 in=\"./src@\" data_format=\"xdr_float\"\n");
}

std::string expected(const std::vector<int>& order, int tsize) {
    std::string s;
    for (int r : order) s += record(r, tsize);
    return s;
}

}  // namespace

TEST(Vak3dReorder, BothOperationsWriteTheRecordsInTheRequestedOrder) {
    struct Case {
        std::vector<int> order;
        int nrec, tsize, megabyte;
    };
    std::vector<int> mixed(60);
    // 37 and 45 share no factor, so the first 45 entries (1, 38, 30, ...) visit every record once
    // and the last 15 repeat the first 15.
    for (int i = 0; i < 60; ++i) mixed[i] = 1 + (i * 37) % 45;  // repeats, any order
    std::vector<int> many(25000);
    std::iota(many.begin(), many.end(), 1);
    // Among these are runs of consecutive records, a repeated record, an empty request and one
    // long run of 25000 records.
    const Case cases[] = {
        {{5, 6, 7, 1, 2}, 8, 8, 1},
        {{3, 1, 2, 3}, 3, 8, 1},
        {{}, 3, 8, 1},
        {mixed, 45, 12, 1},
        {many, 25000, 4, 1},
        // 500000 / 400000: pieces of one record.
        {{4, 2, 9, 1, 10, 3, 3, 7, 5, 6}, 10, 400000, 1},
        // A budget below one record still works record by record.
        {{2, 1, 2}, 2, 8, 0},
    };
    for (const Case& c : cases) {
        for (bool fast : {false, true}) {
            SCOPED_TRACE(std::to_string(c.order.size()) + " records, fast " + std::to_string(fast));
            TempDir d;
            make_input(d, c.nrec, c.tsize);
            // The reorder result is printed by the child, so it is checked through r.out apart
            // from the exit status.
            auto r = run_lib(d.path(), {}, [&] {
                auxin("src");
                auxout("dst");
                const int n = static_cast<int>(c.order.size());
                int rc = fast ? vak_reorder_data_fast("src", "dst", n, c.tsize, c.order.data(),
                                                      c.megabyte)
                              : vak_reorder_data("src", "dst", n, c.tsize, c.order.data());
                std::printf("%d", rc);
                return 0;
            });
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "0");
            // A plain comparison keeps a mismatch from printing the contents, which reach 4000000
            // bytes in the 400000-byte case.
            EXPECT_TRUE(read_file(d.file("dst@")) == expected(c.order, c.tsize));
        }
    }
}

TEST(Vak3dReorder, QuicksortOrdersPairsByRecordKeepingEveryPair) {
    // A fixed seed gives the same pairs on every run with the same C library.
    std::srand(7);
    for (int n : {1, 2, 3, 10, 257}) {
        std::vector<vak_order_pair> pairs(n);
        // Keys run from 0 to n / 2, so for n = 10 only six values serve ten pairs and duplicates
        // are certain. The position is unique and identifies the pair.
        for (int i = 0; i < n; ++i) pairs[i] = {std::rand() % (n / 2 + 1), i};
        auto want = pairs;
        // The upper bound is inclusive; n = 1 passes equal bounds.
        quicksort(pairs.data(), 0, n - 1);
        EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end(),
                                   [](auto a, auto b) { return a.record < b.record; }));
        // Pairs with equal records may come out in either order. Sorting back by position restores
        // the starting order, so the loop below can show that no pair was lost, doubled or split.
        auto key = [](auto a, auto b) { return a.position < b.position; };
        std::sort(pairs.begin(), pairs.end(), key);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(pairs[i].record, want[i].record);
            EXPECT_EQ(pairs[i].position, want[i].position);
        }
    }
}

TEST(Vak3dReorder, RecordsPastTheEndOfTheInputAreFatal) {
    TempDir d;
    make_input(d, 3, 8);
    // The input holds records 1 to 3, so 2 can be read and 9 cannot.
    const int order[] = {2, 9};
    auto r = run_lib(d.path(), {}, [&] {
        auxin("src");
        auxout("dst");
        return vak_reorder_data("src", "dst", 2, 8, order);
    });
    expect_fatal(r, "trouble reading in data (err=0) starting_trace=9 n_bytes=8 \n");
    r = run_lib(d.path(), {}, [&] {
        auxin("src");
        auxout("dst");
        return vak_reorder_data_fast("src", "dst", 2, 8, order, 1);
    });
    expect_fatal(r, "trouble reading in block \n");
    EXPECT_NE(r.err.find("trouble reading 8 bytes from src read=0 \n"), std::string::npos) << r.err;
    r = run_lib(d.path(), {}, [&] {
        auxin("src");
        auxout("dst");
        const int n2h = 2, tsize = 0, megabyte = 1;
        // This entry takes its numbers by address and the string lengths last: 4 counts the
        // trailing blank of "src ", 3 is the length of "dst".
        return vak_reorder_data_fast_("src ", "dst", &n2h, &tsize, order, &megabyte, 4, 3);
    });
    expect_fatal(r, "vak_reorder_data_fast: invalid record size 0\n");
}

// Record numbers at the ends of the integer range are neither a run nor a
// wrapped message.
TEST(Vak3dReorder, RecordNumbersAtTheEndsOfTheIntegerRange) {
    TempDir d;
    make_input(d, 3, 4);
    const int order[] = {INT_MAX, INT_MIN};
    auto r = run_lib(d.path(), {}, [&] {
        auxin("src");
        auxout("dst");
        return vak_reorder_data("src", "dst", 2, 4, order);
    });
    // This variant stops at the first entry of the request.
    expect_fatal(r, "trouble reading in data (err=0) starting_trace=2147483647 n_bytes=4 \n");
    r = run_lib(d.path(), {}, [&] {
        auxin("src");
        auxout("dst");
        return vak_reorder_data_fast("src", "dst", 2, 4, order, 1);
    });
    expect_fatal(r, "trouble reading in block \n");
    // The fast variant names the smallest record first, although it is second in the request. The
    // trace read is the record less one, a value that does not fit a 32-bit int.
    EXPECT_NE(r.err.find("trouble seeking to trace -2147483648 for trace read -2147483649 \n"),
              std::string::npos)
        << r.err;
}

// Record 0 is refused, not read from wherever the input stands.
TEST(Vak3dReorder, RecordZeroIsFatal) {
    TempDir d;
    make_input(d, 3, 8);
    // The valid record 2 comes first, so the failure is due to record 0 alone.
    const int order[] = {2, 0};
    auto r = run_lib(d.path(), {}, [&] {
        auxin("src");
        auxout("dst");
        return vak_reorder_data("src", "dst", 2, 8, order);
    });
    expect_fatal(r, "trouble seeking to the begining of block, tag src, ntr=0, size=8 err=-1 \n");
    r = run_lib(d.path(), {}, [&] {
        auxin("src");
        auxout("dst");
        return vak_reorder_data_fast("src", "dst", 2, 8, order, 1);
    });
    expect_fatal(r, "trouble reading in block \n");
    EXPECT_NE(r.err.find("trouble seeking to trace 0 for trace read -1 \n"), std::string::npos)
        << r.err;
}
