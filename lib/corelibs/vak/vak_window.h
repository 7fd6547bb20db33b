// Window reads and writes of n-dimensional cubes: a regular sub-grid of the
// data of a tag moved to or from a packed array, axis 0 fastest.
#pragma once

#include <cstdint>
#include <string>

// Results: 0 done, -1 positioning/read/write trouble, -2 bad window.
int vak_window(int mode, const char* tag, const int* n_dim_cube, const int* n_cube,
               const int* n_wind, const int* f_wind, const int* j_wind, int esize,
               void* values);
int sreed_window(const char* tag, const int* n_dim_cube, const int* n_cube, const int* n_wind,
                 const int* f_wind, const int* j_wind, int esize, void* values);
int srite_window(const char* tag, const int* n_dim_cube, const int* n_cube, const int* n_wind,
                 const int* f_wind, const int* j_wind, int esize, const void* values);

// Linear (helix) index to Cartesian indices and back, axis 0 fastest.
int h2c(std::int64_t h, const int* n, int ndim, int* c);
int c2h(std::int64_t* h, const int* n, int ndim, const int* c);

namespace vakwin {

// Size of the gather buffer of buffered reads.
inline constexpr std::int64_t kBufferBytes = 100000;

// What the window walk needs from a data set: the raw reads and writes and
// the block seeks of a tag. Tests put a recording store behind it.
class Io {
public:
    virtual ~Io() = default;
    virtual std::int64_t read(void* buf, std::int64_t nbytes) = 0;
    virtual std::int64_t write(const void* buf, std::int64_t nbytes) = 0;
    // Positions at offset units of block_size bytes (whence 0, 1 or 2);
    // returns the new position in units, or -1.
    virtual double seek_block(std::int64_t offset, std::int64_t block_size, int whence) = 0;
    // Prints a warning and returns code.
    virtual int warn(int code, const std::string& text) = 0;
};

// The walk itself (mode -1 read, 1 write, 0 positions).
int window(int mode, const std::string& tag, Io& io, int ndim, const int* n_cube,
           const int* n_wind, const int* f_wind, const int* j_wind, int esize, void* values);

}  // namespace vakwin
