// Parameter tables, the definition scanner and typed lookups.
#pragma once

#include <string>

#include <cstddef>
#include <cstdint>

struct hash_chain;

// One definition. Name and value point into the text they came from and are
// not NUL-terminated; val is null for a name defined without a value. The
// first entry of a chain also carries the chain's end and index (chain), so
// storing and looking up cost the same however long the chain grows.
struct hash_dummy {
    hash_dummy* next;
    const char* tag;
    int tlen;
    const char* val;
    int vlen;
    int timestamp;
    hash_chain* chain;
};
using hash_item = hash_dummy;

// A parameter table is an array of qlen chain heads.
using hash_queue = hash_item**;

// Heads of the command-line table.
inline constexpr int getch_queue_size = 1023;
// Heads of a history table read from a file or stream, and of a new history.
inline constexpr int hetch_queue_size = 4095;
inline constexpr int new_history_queue_size = 251;

// The command-line table (filled on the first getch or getch_add_string).
extern hash_item* getch_queue[getch_queue_size];
// Store counter shared by all tables.
extern int storetime;

// Room of a lookup's destination: elements for numeric types, characters for
// "s" (at most room characters, the NUL only when the value is shorter). A
// longer list is cut at room elements and the count says how many were stored.
// Every lookup passes the room of its destination; kNoRoomLimit is only for
// the second calling surface, whose numeric destinations carry no size.
inline constexpr std::size_t kNoRoomLimit = static_cast<std::size_t>(-1);

// A zeroed table of len heads; fatal without memory.
hash_queue new_queue(int len);

// The store of the tables' names and values lives as long as the process. A
// caller that drops whole tables (a test harness running many inputs in one
// process) takes a mark before filling them and releases everything stored
// after it once no table refers to it any more.
std::size_t getpar_store_mark();
void getpar_store_release(std::size_t mark);

// Looks tag (synonyms separated by blanks) up in the command-line table.
// Returns 0 when nothing is found, else the number of elements stored.
int getch(const char* tag, const char* type, void* ptr, std::size_t room);
// Stores string as one more command-line word (the command line first).
int getch_add_string(const char* string);

// Stores one word (name=value, or scanned when it holds a quote).
void getpar_string_store(hash_queue q, int qsize, const char* string);
// Scans the input stack until it is empty, storing every definition into queue.
void getpar_scan(hash_queue queue, int qlen);
// Makes buffer the text scanned next; dealloc non-zero: freed with free() when
// the scanner has finished it. source names where the text came from in the
// scanner's messages ("par file \"f\"").
void getpar_push_input(char* buffer, int dealloc, const std::string& source = std::string());
// Ends the current text; 1 when the stack is then empty, else 0.
int getpar_pop_input();
// Reads parameter file val whole and pushes it; a file this reading has read
// (under any name) is not read again but expanded from its first reading.
void getpar_stack_par(const char* val);
void getpar_hash_store(hash_queue q, int qlen, const char* tag, const char* val, int tlen,
                       int vlen);
hash_item* getpar_hash_lookup(hash_queue q, int qlen, const char* tag, int tlen);
// Names compared by the tables' stores and lookups so far in the process (a
// count for tests of the chains' index).
std::uint64_t getpar_name_compares();
// Par files read so far in the process (a count for tests of reading each
// file once).
std::uint64_t getpar_files_read();
int getpar_hash(const char* array, int len);
// Lookup with synonyms and conversion; 0 for a table of 0 heads.
int getpar_decode(hash_queue q, int qlen, const char* tag, const char* type, void* val,
                  std::size_t room);
// Converts the value of one entry.
int getpar_getval(const hash_item* foundit, const char* type, void* val,
                  std::size_t room);
