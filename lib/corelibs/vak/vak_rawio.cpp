/*
 * Moves bytes between a caller's buffer and the data of a tag, and positions within that data. The
 * reads, writes and seeks fetch the tag's record through read_record, write_record or seek_record,
 * which open the data when needed and end the run when the record is invalid; the bytes then pass
 * through the read_func, write_func and seek_func held in that record. Formats 0 and 1 are
 * converted on the way: reads in place in the caller's buffer, writes through one shared work
 * area. slice builds on this layer, keeping the dimensions in the header in step with the data it
 * appends.
 */
#include "vak_rawio.h"

#include <cstdlib>
#include <cstring>

#include "vak_xdr.h"

namespace vakraw {

// "xdr_float" and "xdr_int" hold big-endian 4-byte values; "xdr_byte" holds
// the bytes unchanged (byte i of the data is byte i of the caller's buffer).
// Every other format moves the bytes as they are.
void decode_in_place(int fmt, void* buf, std::int64_t nbytes) {
    // The division drops an incomplete last value: of 10 bytes, 8 are converted as two values and
    // bytes 8 and 9 stay as they were read.
    if ((fmt == 0 || fmt == 1) && nbytes >= 4)
        vakxdr::decode32(buf, buf, static_cast<std::size_t>(nbytes / 4));
}

void encode(int fmt, const void* src, void* dst, std::int64_t nbytes) {
    // Counts the bytes the conversion has put into dst. It stays 0 for formats that are not
    // converted, so the copy below then moves the whole buffer.
    std::int64_t whole = 0;
    if (fmt == 0 || fmt == 1) {
        whole = nbytes / 4 * 4;
        vakxdr::encode32(src, dst, static_cast<std::size_t>(nbytes / 4));
    }
    // Copies what the conversion left over. For 10 bytes in format 0 or 1, whole is 8 and the last
    // 2 go over unchanged, so dst always receives nbytes bytes.
    if (nbytes > whole)
        std::memcpy(static_cast<char*>(dst) + whole, static_cast<const char*>(src) + whole,
                    static_cast<std::size_t>(nbytes - whole));
}

}  // namespace vakraw

// ------------------------------------------------------------ record access

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>
#include <vector>

#include "vak_datapath.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_start.h"

#include "vak_stream.h"

namespace {

// Bounds a single seek step in sseek_block_d, and the block count and remainder that file_position
// hands back as int.
constexpr std::int64_t kIntMax = 2147483647;

// Piece of a converting read.
constexpr std::int64_t kReadPiece = 1 << 22;

// Conversion work area of the writes, made at the first use.
constexpr std::int64_t kWritePiece = 1 << 18;
unsigned char* write_area() {
    // One buffer serves the whole process, so its contents last only until the next converting
    // write, and two such writes must not run at the same time.
    static std::vector<unsigned char> area(static_cast<std::size_t>(kWritePiece));
    return area.data();
}

// Opens the data when needed; false when the record is or becomes invalid.
bool data_ready(streaminf* info) {
    if (!info->valid) return false;
    if (!info->ioinf && vakstr_open_data(info) != 0) return false;
    if (info->valid) vakstr_settle_data(info);
    // The flag is read again because opening or settling the data may have cleared it since the
    // check at the top.
    return info->valid != 0;
}

streaminf* read_record(const char* tag, const char* who) {
    assert(tag);
    streaminf* info = tag_info(tag, TAG_IN);
    if (!data_ready(info)) vakerr("%s(): invalid input tag %s\n", who, tag);
    return info;
}

// Reads in pieces and converts each piece while it is still in cache; only
// whole 4-byte values are converted.
std::int64_t read_converted(streaminf* info, int fmt, void* buf, std::int64_t nbytes) {
    if (nbytes < 0) vakerr("sreed(): negative byte count %lld for tag %s\n", static_cast<long long>(nbytes),
                           info->tagname.c_str());
    auto* p = static_cast<unsigned char*>(buf);
    // Without conversion a single call reads everything, and its result, negative or short, goes
    // back to the caller as it is.
    if (fmt != 0 && fmt != 1) return info->read_func(info, info->ioinf, p, nbytes);
    std::int64_t total = 0, converted = 0;
    while (total < nbytes) {
        const std::int64_t want = std::min(kReadPiece, nbytes - total);
        const std::int64_t got = info->read_func(info, info->ioinf, p + total, want);
        // End of data or an error ends the loop, and the caller gets the count read so far, which
        // is 0 when the first piece already fails.
        if (got <= 0) break;
        total += got;
        // Converts only from the last converted byte up to the last complete value, so no value is
        // converted twice. kReadPiece is a multiple of 4, so a partial value can only remain at
        // the end: 4194310 bytes give pieces of 4194304 and 6, and the final 2 bytes stay
        // unconverted.
        const std::int64_t whole = total / 4 * 4;
        vakraw::decode_in_place(fmt, p + converted, whole - converted);
        converted = whole;
        if (got < want) break;
    }
    return total;
}

streaminf* write_record(const char* tag) {
    assert(tag);
    streaminf* info = tag_info(tag, TAG_OUT);
    vakstr_require_writable(info, "srite()", "data", "the data");
    if (!data_ready(info)) vakerr("srite(): invalid output tag %s\n", tag);
    return info;
}

std::int64_t write_converted(streaminf* info, int fmt, const void* buf, std::int64_t nbytes) {
    if (nbytes < 0) vakerr("srite(): negative byte count %lld for tag %s\n", static_cast<long long>(nbytes),
                           info->tagname.c_str());
    // Output has to be made ready before the first data bytes go out; later writes find the flag
    // set and skip this.
    if (!info->ready_out) vakstr_ready_out(info);
    if (nbytes > 0) info->data_written = 1;
    if (fmt != 0 && fmt != 1) return info->write_func(info, info->ioinf, buf, nbytes);
    const auto* src = static_cast<const unsigned char*>(buf);
    // The caller's data is const and must keep its machine form, so the converted values are built
    // in the work area instead of in place.
    unsigned char* area = write_area();
    std::int64_t done = 0;
    while (done < nbytes) {
        // kWritePiece is a multiple of 4, so no value is split between pieces. 600000 bytes go out
        // as 262144, 262144 and 75712.
        std::int64_t piece = std::min(kWritePiece, nbytes - done);
        vakraw::encode(fmt, src + done, area, piece);
        std::int64_t put = info->write_func(info, info->ioinf, area, piece);
        // A short write is fatal here, so a converting write that returns has written all nbytes.
        // The unconverted path above leaves that check to its caller.
        if (put != piece)
            vakerr("xdr_rite(): I/O error on output for tag \"%s\" -- ierr=%lld \n", info->tagname.c_str(),
                   static_cast<long long>(put));
        done += piece;
    }
    return done;
}

streaminf* seek_record(const char* tag, const char* who) {
    assert(tag);
    streaminf* info = tag_info(tag, TAG_INQUIRE);
    // The inquiring lookup can come back empty, so the record is tested before data_ready uses it.
    if (!info) vakerr("%s(): no data set opened for tag %s\n", who, tag);
    if (!data_ready(info)) vakerr("sseek(): invalid tag %s\n", tag);
    return info;
}

}  // namespace

char* get_format(const char* tag) { return get_format_name(tag_info(tag, TAG_IN)->format_num); }

int set_format(const char* tag, const char* name) {
    assert(tag && name);
    streaminf* info = tag_info(tag, TAG_OUT);
    int num = get_format_num(name);
    // An unknown name ends the run before the record's format is touched.
    if (num < 0) vakerr("set_format( %s , %s ): unknown format ", tag, name);
    info->format_num = num;
    return 0;
}

int set_output_data_format(const char* name) { return set_format("out", name); }

std::int64_t sreed(const char* tag, void* buf, std::int64_t nbytes) {
    // A request for zero bytes returns before the lookup, so it neither opens the data nor checks
    // the tag.
    if (nbytes == 0) return 0;
    assert(buf);
    streaminf* info = read_record(tag, "sreed");
    return read_converted(info, info->format_num, buf, nbytes);
}

std::int64_t sreed2(const char* tag, void* buf, std::int64_t nbytes, const char* format) {
    if (nbytes == 0) return 0;
    assert(buf);
    int fmt = get_format_num(format);
    if (fmt < 0) vakerr("sreed2(): Unknown format name \"%s\" for tag \"%s\" \n", format ? format : "", tag);
    streaminf* info = read_record(tag, "sreed");
    // The named format applies to this call only; the record keeps its own for later reads.
    return read_converted(info, fmt, buf, nbytes);
}

std::int64_t sreed_raw(const char* tag, void* buf, std::int64_t nbytes) {
    if (nbytes == 0) return 0;
    assert(buf);
    streaminf* info = read_record(tag, "sreed");
    // Format -1 matches neither converted format, so the bytes arrive as stored whatever the
    // record's format is.
    return read_converted(info, -1, buf, nbytes);
}

std::int64_t srite(const char* tag, const void* buf, std::int64_t nbytes) {
    if (nbytes == 0) return 0;
    assert(buf);
    streaminf* info = write_record(tag);
    return write_converted(info, info->format_num, buf, nbytes);
}

std::int64_t srite2(const char* tag, const void* buf, std::int64_t nbytes, const char* format) {
    int fmt = get_format_num(format);
    if (fmt < 0) vakerr("srite2(): Unknown format name \"%s\" for tag \"%s\" \n", format ? format : "", tag);
    // Unlike in sreed2, the format stays with the record and governs later srite calls too. It is
    // set even when nbytes is 0 and nothing is written.
    tag_info(tag, TAG_OUT)->format_num = fmt;
    return srite(tag, buf, nbytes);
}

std::int64_t srite_raw(const char* tag, const void* buf, std::int64_t nbytes) {
    if (nbytes == 0) return 0;
    assert(buf);
    streaminf* info = write_record(tag);
    return write_converted(info, -1, buf, nbytes);
}

std::int64_t sseek_l_l(const char* tag, std::int64_t offset, int whence) {
    streaminf* info = seek_record(tag, "sseek");
    return info->seek_func(info, info->ioinf, offset, whence);
}

std::int64_t sseek(const char* tag, int offset, int whence) { return sseek_l_l(tag, offset, whence); }

// Seeks by blocks and returns the new position in blocks, with a fraction when it falls inside a
// block, or -1 after a warning. Moves beyond the int range are split: offset 1000000 with blocks
// of 4096 from position 0 is 4096000000 bytes, done as one step of 2147483647 and one of
// 1948516353, and gives 1000000.0.
double sseek_block_d(const char* tag, std::int64_t offset, std::int64_t block_size, int whence) {
    streaminf* info = seek_record(tag, "sseek_block");
    if (block_size < 1)
        return vakwarn(-1, "SEEK ERROR: block size %lld for tag %s\n", static_cast<long long>(block_size), tag);
    auto seek = [&](std::int64_t off, int wh) { return info->seek_func(info, info->ioinf, off, wh); };
    std::int64_t current = seek(0, 1);
    if (current < 0) return vakwarn(-1, "SEEK ERROR: trouble obtaining current position\n");
    std::int64_t distance = offset * block_size;
    if (whence == 0) {
        // An absolute target becomes a distance from the current position, so that it can be
        // covered in several relative steps.
        distance -= current;
        whence = 1;
    }
    std::int64_t pos = current;
    while (distance > kIntMax || distance < -kIntMax) {
        std::int64_t step = distance > 0 ? kIntMax : -kIntMax;
        pos = seek(step, whence);
        if (pos < 0)
            return vakwarn(-1,
                           "SEEK ERROR: tag=%s offset=%lld whence=%d \n        current_pos=%g blocksize=%lld \n ",
                           tag, static_cast<long long>(step), whence, static_cast<double>(current),
                           static_cast<long long>(block_size));
        distance -= step;
        // After a first step from the end of the data, the rest must count from where that step
        // landed, or the end would be applied again.
        whence = 1;
    }
    // A zero distance from the current position needs no call, but a zero distance from the end
    // still has to move there.
    if (distance != 0 || whence != 1) pos = seek(distance, whence);
    if (pos < 0)
        return vakwarn(-1,
                       "SEEK ERROR(2): tag=%s offset=%lld whence=%d  \n                  block=%lld curent "
                       "position=%g \n \n",
                       tag, static_cast<long long>(distance), whence, static_cast<long long>(block_size),
                       static_cast<double>(current));
    return static_cast<double>(pos) / static_cast<double>(block_size);
}

int sseek_block(const char* tag, int offset, int block_size, int whence) {
    // The cast drops the fraction: byte 6144 with blocks of 4096 is 1.5 and comes back as 1.
    return static_cast<int>(sseek_block_d(tag, offset, block_size, whence));
}

// Splits the position into whole blocks and a remainder in bytes. Returns 0 when the block count
// is exact, 1 when it was reduced to fit an int, and a negative value on failure, with both
// outputs then left unset.
int file_position(const char* tag, std::int64_t block_size, int* blocks, int* remainder) {
    streaminf* info = seek_record(tag, "file_position");
    if (block_size < 1)
        return vakwarn(-1, "SEEK ERROR: block size %lld for tag %s\n", static_cast<long long>(block_size), tag);
    std::int64_t p = info->seek_func(info, info->ioinf, 0, 1);
    if (p < 0) return static_cast<int>(p);
    std::int64_t q = p / block_size;
    int result = 0;
    if (q > kIntMax) {
        const std::int64_t per = kIntMax / block_size;  // blocks in MAX_INT bytes
        if (per < 1) return vakwarn(-1, "(file_position), remainder is larger than MAX_INT_SIZE\n");
        // Takes off equal lots of blocks from count and bytes, so the remainder is unaffected.
        // Position 3000000000 with block size 1 loses one lot of 2147483647, giving 852516353
        // blocks, remainder 0 and result 1.
        while (q > kIntMax) {
            q -= per;
            p -= per * block_size;
        }
        result = 1;
    }
    const std::int64_t rem = p - q * block_size;
    if (rem > kIntMax) return vakwarn(-1, "(file_position), remainder is larger than MAX_INT_SIZE\n");
    *blocks = static_cast<int>(q);
    *remainder = static_cast<int>(rem);
    return result;
}

int sseekable(const char* tag) {
    streaminf* info = tag_info(tag, TAG_IN);
    return info->isapipe == 1 ? 1 : 0;
}

// Appends one plane of n1 by n2 elements, or one trace when n1 is 1, and raises n3 or n2 in the
// header to match. slice("out", 4, 1, 500, data) on a new header stores n1=500, esize=4 and n3=1,
// then n2=1, and writes 2000 bytes.
int slice(const char* name, int esize, int n1, int n2, const void* data) {
    streaminf* info = tag_info(name, TAG_INOUT);
    vakstr_require_writable(info, "slice()", "a slice", "the data");
    const bool trace = n1 == 1;
    if (trace) {
        n1 = n2;
        n2 = 1;
    }
    int d1 = 0, d2 = 0, d3 = 0, de = 0;
    // Once output is ready the header holds the running counts, so they are read back from it
    // instead of being kept between calls.
    if (info->ready_out) {
        vakstrpar(info, "n1", "d", &d1, 1);
        vakstrpar(info, "n2", "d", &d2, 1);
        vakstrpar(info, "n3", "d", &d3, 1);
        vakstrpar(info, "esize", "d", &de, 1);
    } else {
        if (info->headerbuf) {
            if (vakstrpar(info, "n1", "d", &d1, 1) == 0)
                vakerr("slice(): n1 required in existing header for tag \"%s\"\n", name);
            if (vakstrpar(info, "n2", "d", &d2, 1) == 0)
                vakerr("slice(): n2 required in existing header for tag \"%s\"\n", name);
            if (vakstrpar(info, "n3", "d", &d3, 1) == 0)
                vakerr("slice(): n3 required in existing header for tag \"%s\"\n", name);
            if (vakstrpar(info, "esize", "d", &de, 1) == 0)
                vakerr("slice(): esize required in existing header for tag \"%s\"\n", name);
        } else {
            // On a new header the first call fixes the sizes. The dimension that grows is not
            // stored here: it stays 0 and gets its first value from the increment below.
            d1 = n1;
            de = esize;
            vakstrput(info, "n1", "d", &d1);
            vakstrput(info, "esize", "d", &de);
            if (trace) {
                d3 = 1;
                vakstrput(info, "n3", "d", &d3);
            } else {
                d2 = n2;
                vakstrput(info, "n2", "d", &d2);
            }
        }
        vakstr_ready_out(info);
    }
    if (n1 != d1) vakerr("slice(): n1=%d doesn't match earlier n1=%d for tag \"%s\"\n", n1, d1, name);
    if (esize != de) vakerr("slice(): esize=%d doesn't match earlier esize=%d, tag \"%s\"\n", esize, de, name);
    std::int64_t bytes;
    if (trace) {
        ++d2;
        vakstrputlast(info, "n2", "d", &d2);
        // Widening before the multiplication keeps the byte count of a large slice from
        // overflowing int.
        bytes = static_cast<std::int64_t>(n1) * esize;
    } else {
        if (n2 != d2) vakerr("slice(): n2=%d doesn't match earlier n2=%d for tag \"%s\"\n", n2, d2, name);
        ++d3;
        vakstrputlast(info, "n3", "d", &d3);
        bytes = static_cast<std::int64_t>(n1) * n2 * esize;
    }
    // Moves to the end first, so the slice is appended wherever earlier calls left the position.
    sseek(name, 0, 2);
    srite(name, data, bytes);
    return 0;
}

int snap(const char* name, int n1, int n2, const void* data) {
    std::string file = vakdp::param_string(name).value_or(name);
    // Only a file that already exists receives the data, as 4-byte elements; otherwise nothing is
    // written and the result is still 0. The file name is the parameter named like the tag, or the
    // tag itself.
    if (access(file.c_str(), F_OK) == 0) slice(name, 4, n1, n2, data);
    return 0;
}

// The record is discarded: the call is made for its effects, opening the data or ending the run.
void vakraw::open_for_read(const char* tag) { read_record(tag, "sreed"); }
void vakraw::open_for_write(const char* tag) { write_record(tag); }
