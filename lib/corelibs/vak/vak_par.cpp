#include "vak_par.h"

#include "vak_start.h"

hash_item* getch_queue[getch_queue_size] = {};
int storetime = 0;

hash_queue new_queue(int len) { return nullptr; }
int getch(const char*, const char*, void*, std::size_t) { return 0; }
int getch_add_string(const char*) { return 0; }
void getpar_string_store(hash_queue, int, const char*) {}
void getpar_scan(hash_queue, int) {}
void getpar_push_input(char*, int) {}
int getpar_pop_input() { return 1; }
void getpar_stack_par(const char*) {}
void getpar_hash_store(hash_queue, int, const char*, const char*, int, int) {}
hash_item* getpar_hash_lookup(hash_queue, int, const char*, int) { return nullptr; }
int getpar_hash(const char*, int) { return 0; }
int getpar_decode(hash_queue, int, const char*, const char*, void*, std::size_t) { return 0; }
int getpar_getval(const hash_item*, const char*, void*, std::size_t) { return 0; }
