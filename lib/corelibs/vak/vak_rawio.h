// Raw reads, writes and seeks of the data of a tag, with the data formats and
// their conversion.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vak_format.h"


char* get_format(const char* tag);
int set_format(const char* tag, const char* name);
int set_output_data_format(const char* name);

std::int64_t sreed(const char* tag, void* buf, std::int64_t nbytes);
std::int64_t sreed2(const char* tag, void* buf, std::int64_t nbytes, const char* format);
std::int64_t sreed_raw(const char* tag, void* buf, std::int64_t nbytes);
std::int64_t srite(const char* tag, const void* buf, std::int64_t nbytes);
std::int64_t srite2(const char* tag, const void* buf, std::int64_t nbytes, const char* format);
std::int64_t srite_raw(const char* tag, const void* buf, std::int64_t nbytes);

std::int64_t sseek(const char* tag, int offset, int whence);
std::int64_t sseek_l_l(const char* tag, std::int64_t offset, int whence);
double sseek_block_d(const char* tag, std::int64_t offset, std::int64_t block_size, int whence);
int sseek_block(const char* tag, int offset, int block_size, int whence);
int file_position(const char* tag, std::int64_t block_size, int* blocks, int* remainder);
int sseekable(const char* tag);

int slice(const char* name, int esize, int n1, int n2, const void* data);
int snap(const char* name, int n1, int n2, const void* data);

namespace vakraw {

// Converts nbytes of data in format fmt to machine form in place (reads).
void decode_in_place(int fmt, void* buf, std::int64_t nbytes);
// Converts nbytes from machine form into dst in format fmt (writes).
void encode(int fmt, const void* src, void* dst, std::int64_t nbytes);

// Look the tag up as a read (input) or a write (output) does and open its
// data; an invalid record is fatal with the read's or write's message.
void open_for_read(const char* tag);
void open_for_write(const char* tag);

}  // namespace vakraw
