#include "vak_par.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "guarded_exit.h"
#include "vak_start.h"

hash_item* getch_queue[getch_queue_size] = {};
int storetime = 0;

namespace {

// Entries and token texts live in 4096-byte blocks (larger texts in blocks of
// their own) for the whole process, unless released after a mark.
constexpr std::size_t kBlock = 4096;
char* g_block = nullptr;
std::size_t g_block_left = 0;

// The list of every block. It is never destroyed: the blocks live to the
// process's end and stay reachable through it, exit handlers included.
std::vector<void*>& block_list() {
    static auto* const blocks = new std::vector<void*>;
    return *blocks;
}

void* new_block(std::size_t n) {
    std::vector<void*>& blocks = block_list();
    // Room first, so a failed growth cannot lose the block; grown by halves,
    // as a reserve of one more each time would copy the list every block.
    if (blocks.size() == blocks.capacity()) blocks.reserve(blocks.size() + blocks.size() / 2 + 16);
    void* p = alloc(static_cast<std::int64_t>(n));
    blocks.push_back(p);
    return p;
}

void* carve(std::size_t n) {
    n = (n + 7) & ~static_cast<std::size_t>(7);
    if (n > kBlock) return new_block(n);
    if (n > g_block_left) {
        g_block = static_cast<char*>(new_block(kBlock));
        g_block_left = kBlock;
    }
    void* p = g_block;
    g_block += n;
    g_block_left -= n;
    return p;
}

// The names and values the scanner stores, copied one after the other in the
// order they are stored, with marks where a par file's first expansion ends
// and where a file read before is named again: the table's entries point
// into it, and a reading whose files were named again walks it backwards
// (below). Each record ends with its kind, and a record never spans blocks:
//   name NUL value NUL kValue | name NUL kNoValue | file kEnd | file kAgain |
//   word kWord
// (file: a 4-byte index into the reading's files; word: the address of a
// command-line word, which lives as long as the process and whose name may
// hold any byte but "=" and NUL). Scanned names hold only name characters and
// no value holds a NUL, so a record is read from its end.
constexpr char kValue = 1, kNoValue = 2, kEnd = 3, kAgain = 4, kWord = 5;

struct LogBlock {
    LogBlock* prev;
    std::size_t used, size;
    char* data() { return reinterpret_cast<char*>(this + 1); }
};
constexpr std::size_t kLogBlock = 65536;
LogBlock* g_log = nullptr;

// A place in the log: the block and the bytes of it before the place.
struct LogPos {
    LogBlock* block;
    std::size_t off;
    bool operator==(const LogPos&) const = default;
};

LogPos log_end() { return {g_log, g_log ? g_log->used : 0}; }

char* log_room(std::size_t n) {
    if (!g_log || g_log->size - g_log->used < n) {
        const std::size_t size = std::max(n, kLogBlock - sizeof(LogBlock));
        auto b = static_cast<LogBlock*>(new_block(sizeof(LogBlock) + size));
        *b = LogBlock{g_log, 0, size};
        g_log = b;
    }
    char* p = g_log->data() + g_log->used;
    g_log->used += n;
    return p;
}

// Logs a definition; its name and value (null without one) in the log.
std::pair<const char*, const char*> log_definition(const char* name, std::size_t nlen, const char* val,
                                                   std::size_t vlen, bool has_value) {
    char* p = log_room(nlen + 2 + (has_value ? vlen + 1 : 0));
    std::memcpy(p, name, nlen);
    p[nlen] = '\0';
    if (!has_value) {
        p[nlen + 1] = kNoValue;
        return {p, nullptr};
    }
    char* v = p + nlen + 1;
    std::memcpy(v, val, vlen);
    v[vlen] = '\0';
    v[vlen + 1] = kValue;
    return {p, v};
}

void log_mark(int file, char kind) {
    char* p = log_room(sizeof file + 1);
    std::memcpy(p, &file, sizeof file);
    p[sizeof file] = kind;
}

void log_word(const char* word) {
    char* p = log_room(sizeof word + 1);
    std::memcpy(p, &word, sizeof word);
    p[sizeof word] = kWord;
}

// Scanner input stack. file: the text's par file in the reading (below),
// or -1 for a text pushed by a caller.
constexpr int kMaxInputs = 10;
struct InputText {
    char* text;
    bool owned;
    std::size_t pos;
    std::string source;
    int file;
};
InputText g_inputs[kMaxInputs];
int g_ninputs = 0;

constexpr std::size_t kTokenMax = 79999;

bool g_cmdline_stored = false;

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_namechar(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

[[noreturn]] void token_too_large(const std::string& source) {
    core::guarded_exit(core::kExitScanner, [&source] {
        std::fprintf(stderr, "token too large, exceeds YYLMAX: a value or comment longer than %zu characters",
                     kTokenMax);
        if (!source.empty()) std::fprintf(stderr, " in %s", source.c_str());
        std::fputs("\n", stderr);
    });
}

// Longest match of  q ( [^q\n] | qq )* [q\n]  at t[p]; 0 when there is none.
std::size_t quoted_len(const char* t, std::size_t p, char q) {
    std::size_t best = 0;
    std::size_t i = p + 1;
    for (;;) {
        char c = t[i];
        if (c == '\0') break;
        if (c == '\n') {
            best = i + 1 - p;
            break;
        }
        if (c == q) {
            best = i + 1 - p;
            if (t[i + 1] == q) {
                i += 2;
                continue;
            }
            break;
        }
        ++i;
    }
    return best;
}

// Length of "name=" at t[p] (p at a letter), and the character after it; 0 when
// the name is not followed by "=".
std::size_t name_eq_len(const char* t, std::size_t p) {
    std::size_t q = p + 1;
    while (is_namechar(t[q])) ++q;
    return t[q] == '=' ? q + 1 - p : 0;
}

// The first entry of each chain holds the chain's record: its last entry and
// length and, once it is longer than kChainWalk, an open-addressed index of
// its entries by a hash of the whole name, at most half full. Entries stay in
// chain order, so a walk of the chain sees what it saw without the index.
constexpr std::uint64_t kChainWalk = 8;

}  // namespace

struct hash_chain {
    hash_item* head;
    hash_item* last;
    std::uint64_t count;
    std::uint64_t mask;  // index slots - 1; 0 while the chain is only walked
    hash_item** slots;
};

namespace {

// The index's hash: SipHash-1-3 (whole words in the machine's byte order)
// under a key drawn once per process, so no one who writes a text can choose
// names that share slots.
struct HashKey {
    std::uint64_t k0, k1;
};

// From the system's random source; where it gives nothing, a mix of clocks,
// process id and addresses, which whoever wrote a text read later cannot
// know either (a table must not stop a program for want of randomness).
HashKey draw_key() {
    HashKey k{};
    if (getrandom(&k, sizeof k, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof k)) return k;
    if (const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t n = read(fd, &k, sizeof k);
        close(fd);
        if (n == static_cast<ssize_t>(sizeof k)) return k;
    }
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    k.k0 = (static_cast<std::uint64_t>(real.tv_sec) << 30) ^ static_cast<std::uint64_t>(real.tv_nsec) ^
           (static_cast<std::uint64_t>(getpid()) << 40);
    k.k1 = (static_cast<std::uint64_t>(mono.tv_sec) << 30) ^ static_cast<std::uint64_t>(mono.tv_nsec) ^
           reinterpret_cast<std::uintptr_t>(&k) ^ (reinterpret_cast<std::uintptr_t>(&draw_key) << 17);
    return k;
}

std::uint64_t name_hash(const char* tag, int tlen) {
    static const HashKey key = draw_key();
    std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull;
    std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
    const auto round = [&v0, &v1, &v2, &v3] {
        v0 += v1;
        v1 = std::rotl(v1, 13) ^ v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16) ^ v2;
        v0 += v3;
        v3 = std::rotl(v3, 21) ^ v0;
        v2 += v1;
        v1 = std::rotl(v1, 17) ^ v2;
        v2 = std::rotl(v2, 32);
    };
    const auto n = static_cast<std::size_t>(tlen);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m;
        std::memcpy(&m, tag + i, 8);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t j = 0; i + j < n; ++j)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(tag[i + j])) << (8 * j);
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t g_name_compares = 0;

bool same_name(const hash_item* e, const char* tag, int tlen) {
    ++g_name_compares;
    return e->tlen == tlen && std::memcmp(e->tag, tag, static_cast<std::size_t>(tlen)) == 0;
}

void index_put(hash_chain* c, hash_item* e) {
    std::uint64_t i = name_hash(e->tag, e->tlen) & c->mask;
    while (c->slots[i]) i = (i + 1) & c->mask;
    c->slots[i] = e;
}

// Indexes the whole chain anew, in slots a quarter to half full.
void index_build(hash_chain* c) {
    const std::uint64_t slots = std::bit_ceil(2 * c->count + 1);
    c->slots = static_cast<hash_item**>(carve(slots * sizeof(hash_item*)));
    std::fill_n(c->slots, slots, nullptr);
    c->mask = slots - 1;
    for (hash_item* e = c->head; e; e = e->next) index_put(c, e);
}

// The record of the chain that starts at head, made on first use.
hash_chain* chain_of(hash_item* head) {
    if (head->chain) return head->chain;
    auto c = static_cast<hash_chain*>(carve(sizeof(hash_chain)));
    *c = hash_chain{head, head, 0, 0, nullptr};
    for (hash_item* e = head; e; e = e->next) {
        c->last = e;
        ++c->count;
    }
    head->chain = c;
    if (c->count > kChainWalk) index_build(c);
    return c;
}

hash_item* chain_find(const hash_chain* c, const char* tag, int tlen) {
    if (c->mask == 0) {
        for (hash_item* e = c->head; e; e = e->next)
            if (same_name(e, tag, tlen)) return e;
        return nullptr;
    }
    for (std::uint64_t i = name_hash(tag, tlen) & c->mask; c->slots[i]; i = (i + 1) & c->mask)
        if (same_name(c->slots[i], tag, tlen)) return c->slots[i];
    return nullptr;
}

// Appends e, a name the chain does not hold, at the chain's end.
void chain_append(hash_chain* c, hash_item* e) {
    c->last->next = e;
    c->last = e;
    ++c->count;
    if (c->mask == 0 ? c->count > kChainWalk : 2 * c->count > c->mask + 1) index_build(c);
    else if (c->mask != 0) index_put(c, e);
}

// One reading: the texts scanned from the first push onto an empty stack
// until the stack is empty again, or the whole command line. Each par file
// is read and scanned once, at the first place it is named by any name (a
// file is its device and inode); a later place repeats the definitions of
// its first expansion, and only their first and last stores show in a table
// (the order of a chain and the value and timestamp of each name). So the
// forward scan that skips repeats stores every name in the order it would
// first be stored, and when a file was named again, a backward walk over the
// log from the first par file on, each file taken at the last place it is
// named, stores them again in the order of their last definitions, with
// those values. A name defined only before the first par file keeps its last
// store, which comes before the last store of every name defined after.
struct ParFile {
    LogPos begin{}, end{};  // its first expansion in the log
    int height = 0;         // texts its expansion stacks, itself included, once done
    bool done = false;
    bool walked = false;  // taken by the backward walk
};

struct KeyedHash {
    std::size_t operator()(std::string_view s) const { return name_hash(s.data(), static_cast<int>(s.size())); }
};

struct Reading {
    std::unordered_map<std::string, int, KeyedHash> names;  // par file name -> files
    std::map<std::pair<dev_t, ino_t>, int> ids;               // device and inode -> files
    std::vector<ParFile> files;
    bool repeats = false;  // a par file was named again
};
Reading g_reading;
// While the command line is stored its words are one reading, so a par file
// that several words name is read once, as one named again inside a file.
bool g_hold_reading = false;

std::uint64_t g_files_read = 0;

void reading_reset() { g_reading = Reading{}; }

// The par file on top of the stack, if any, expands one of height h.
void nests(int h) {
    const int f = g_ninputs > 0 ? g_inputs[g_ninputs - 1].file : -1;
    if (f >= 0) g_reading.files[static_cast<std::size_t>(f)].height =
        std::max(g_reading.files[static_cast<std::size_t>(f)].height, h);
}

// Par file f ended (popped): its height counts for the text that named it.
void file_done(int f) {
    ParFile& pf = g_reading.files[static_cast<std::size_t>(f)];
    pf.end = log_end();
    log_mark(f, kEnd);
    pf.done = true;
    pf.height += 1;
    nests(pf.height);
}

void push_text(const InputText& in) {
    if (g_ninputs >= kMaxInputs) vakerr("too many nested par files\n");
    g_inputs[g_ninputs++] = in;
}

struct Stored {
    const char* name;
    int nlen;
    const char* val;
    int vlen;
};

// Collects the last definition of each name logged from begin to p, walking
// backwards (par files at the last place they are expanded).
void walk_back(LogPos p, const LogPos begin, std::unordered_set<std::string_view, KeyedHash>& seen,
               std::vector<Stored>& last) {
    while (p != begin) {
        if (p.off == 0) {
            LogBlock* b = p.block->prev;
            p = {b, b ? b->used : 0};
            continue;
        }
        const char* d = p.block->data();
        const char kind = d[p.off - 1];
        if (kind == kWord) {
            const char* w;
            p.off -= sizeof w + 1;
            std::memcpy(&w, d + p.off, sizeof w);
            const char* eq = std::strchr(w, '=');
            const char* val = eq[1] ? eq + 1 : nullptr;
            if (seen.insert(std::string_view(w, eq - w)).second)
                last.push_back(Stored{w, static_cast<int>(eq - w), val, val ? static_cast<int>(std::strlen(val)) : 0});
            continue;
        }
        if (kind == kEnd || kind == kAgain) {
            int f;
            p.off -= sizeof f + 1;
            std::memcpy(&f, d + p.off, sizeof f);
            ParFile& pf = g_reading.files[static_cast<std::size_t>(f)];
            if (kind == kEnd && pf.walked) {
                p = pf.begin;  // its last place is later
            } else if (!pf.walked) {
                pf.walked = true;
                if (kind == kAgain) walk_back(pf.end, pf.begin, seen, last);
            }
            continue;
        }
        std::size_t e = p.off - 2;  // the NUL after the record's last string
        const char* val = nullptr;
        std::size_t vlen = 0;
        if (kind == kValue) {
            const std::size_t nul = std::string_view(d, e).rfind('\0');
            val = d + nul + 1;
            vlen = e - nul - 1;
            e = nul;
        }
        std::size_t s = e;
        while (s > 0 && static_cast<unsigned char>(d[s - 1]) > kWord) --s;
        p.off = s;
        if (seen.insert(std::string_view(d + s, e - s)).second)
            last.push_back(Stored{d + s, static_cast<int>(e - s), val, static_cast<int>(vlen)});
    }
}

// Ends a reading. After one with repeats: every name it defined from the
// first par file on stored again in the order of its last definition, with
// that value.
void end_reading(hash_queue q, int qlen) {
    if (g_reading.repeats) {
        std::unordered_set<std::string_view, KeyedHash> seen;
        std::vector<Stored> last;
        walk_back(log_end(), g_reading.files.front().begin, seen, last);
        for (auto d = last.rbegin(); d != last.rend(); ++d)
            getpar_hash_store(q, qlen, d->name, d->val, d->nlen, d->vlen);
    }
    reading_reset();
}

void store_definition(hash_queue q, int qlen, const char* name, std::size_t nlen,
                      const char* val, std::size_t vlen, bool has_value) {
    const auto [n, v] = log_definition(name, nlen, val, vlen, has_value);
    getpar_hash_store(q, qlen, n, v, static_cast<int>(nlen), has_value ? static_cast<int>(vlen) : 0);
    if (nlen == 3 && std::memcmp(n, "par", 3) == 0) getpar_stack_par(v ? v : "");
}

// A scan in progress (its input stack, reading and log), set aside while the
// command line is read as a reading of its own: the first lookup of the
// command line can come in the middle of another text's scan (a fatal end in
// a par file looks up where to report it).
class ScanAside {
public:
    ScanAside() : n_(g_ninputs), reading_(std::move(g_reading)), log_(g_log) {
        std::move(g_inputs, g_inputs + n_, inputs_);
        g_ninputs = 0;
        g_reading = Reading{};
        g_log = nullptr;
    }
    ~ScanAside() {
        std::move(inputs_, inputs_ + n_, g_inputs);
        g_ninputs = n_;
        g_reading = std::move(reading_);
        g_log = log_;
    }
    ScanAside(const ScanAside&) = delete;
    ScanAside& operator=(const ScanAside&) = delete;

private:
    InputText inputs_[kMaxInputs];
    int n_;
    Reading reading_;
    LogBlock* log_;
};

void store_command_line() {
    if (g_cmdline_stored) return;
    g_cmdline_stored = true;
    const ScanAside aside;
    g_hold_reading = true;
    for (int i = 1; i < vakxargc && vakxargv; ++i)
        if (vakxargv[i]) getpar_string_store(getch_queue, getch_queue_size, vakxargv[i]);
    g_hold_reading = false;
    end_reading(getch_queue, getch_queue_size);
}

// Decimal integer prefix (leading white space skipped, optional sign; 0 without digits).
long long int_prefix(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// A 4-byte integer value of entry e; a value outside the type is fatal (a
// count cut to the largest integer would be another count).
int int32_prefix(const std::string& s, const hash_item* e) {
    long long v = int_prefix(s);
    if (v < INT_MIN || v > INT_MAX)
        vakerr("value %.*s of %.*s does not fit a 4-byte integer\n", e->vlen, e->val, e->tlen, e->tag);
    return static_cast<int>(v);
}

}  // namespace

std::size_t getpar_store_mark() {
    g_block = nullptr;
    g_block_left = 0;
    g_log = nullptr;
    return block_list().size();
}

void getpar_store_release(std::size_t mark) {
    std::vector<void*>& blocks = block_list();
    for (std::size_t i = mark; i < blocks.size(); ++i) std::free(blocks[i]);
    if (mark < blocks.size()) blocks.resize(mark);
    g_block = nullptr;
    g_block_left = 0;
    g_log = nullptr;
}

std::uint64_t getpar_name_compares() { return g_name_compares; }

std::uint64_t getpar_files_read() { return g_files_read; }

hash_queue new_queue(int len) {
    std::size_t n = len > 0 ? static_cast<std::size_t>(len) : 1;
    auto q = static_cast<hash_queue>(std::calloc(n, sizeof(hash_item*)));
    if (!q) vakerr("unable to allocate space for hetch_queue \n");
    return q;
}

int getpar_hash(const char* array, int len) {
    static const unsigned primes[10] = {31, 29, 23, 19, 17, 13, 11, 7, 5, 3};
    unsigned sum = 0;
    for (int i = 0; i < len && i < 10; ++i) sum += static_cast<unsigned char>(array[i]) * primes[i];
    return static_cast<int>(sum);
}

hash_item* getpar_hash_lookup(hash_queue q, int qlen, const char* tag, int tlen) {
    if (!q || qlen <= 0 || !tag) return nullptr;
    hash_item* head = q[getpar_hash(tag, tlen) % qlen];
    return head ? chain_find(chain_of(head), tag, tlen) : nullptr;
}

void getpar_hash_store(hash_queue q, int qlen, const char* tag, const char* val, int tlen,
                       int vlen) {
    if (!q || qlen <= 0) return;
    hash_item*& head = q[getpar_hash(tag, tlen) % qlen];
    hash_chain* c = head ? chain_of(head) : nullptr;
    if (hash_item* e = c ? chain_find(c, tag, tlen) : nullptr) {
        e->val = val;
        e->vlen = val ? vlen : 0;
        e->timestamp = storetime++;
        return;
    }
    auto e = static_cast<hash_item*>(carve(sizeof(hash_item)));
    e->next = nullptr;
    e->tag = tag;
    e->tlen = tlen;
    e->val = val;
    e->vlen = val ? vlen : 0;
    e->timestamp = storetime++;
    e->chain = nullptr;
    if (c) {
        chain_append(c, e);
    } else {
        head = e;
        chain_of(e);
    }
}

void getpar_push_input(char* buffer, int dealloc, const std::string& source) {
    if (g_ninputs == 0 && !g_hold_reading) reading_reset();
    push_text(InputText{buffer, dealloc != 0, 0, source, -1});
}

int getpar_pop_input() {
    if (g_ninputs == 0) return 1;
    InputText& in = g_inputs[--g_ninputs];
    const int file = in.file;
    if (in.owned) std::free(in.text);
    in = InputText{nullptr, false, 0, std::string(), -1};
    if (file >= 0) file_done(file);
    return g_ninputs == 0 ? 1 : 0;
}

void getpar_stack_par(const char* val) {
    if (g_ninputs >= kMaxInputs) vakerr("too many nested par files\n");
    if (g_ninputs == 0 && !g_hold_reading) reading_reset();
    Reading& r = g_reading;
    // A file named before in this reading, by this name or another: its
    // expansion is known, unless it is still being read (it names itself:
    // the nesting never ends).
    int known = -1;
    int fd = -1;
    std::pair<dev_t, ino_t> id{};
    if (const auto name = r.names.find(val); name != r.names.end()) {
        known = name->second;
    } else {
        fd = open(val, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            vak_syserr("file()");
            vakerr("file() can't open file %s\n", val);
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            id = {st.st_dev, st.st_ino};
            if (const auto same = r.ids.find(id); same != r.ids.end()) {
                known = same->second;
                close(fd);
                r.names.emplace(val, known);
            }
        }
    }
    if (known >= 0) {
        const ParFile& pf = r.files[static_cast<std::size_t>(known)];
        if (!pf.done || g_ninputs + pf.height > kMaxInputs) vakerr("too many nested par files\n");
        nests(pf.height);
        log_mark(known, kAgain);
        r.repeats = true;
        return;
    }
    const std::string text = read_opened_file(fd, val, "par file");
    ++g_files_read;
    refuse_nul(text, std::string("par file ") + val);
    // A newline, the file's bytes, a newline and a NUL (a NUL at the start of
    // a line of the file ends the text there).
    auto buf = static_cast<char*>(alloc(static_cast<std::int64_t>(text.size()) + 3));
    buf[0] = '\n';
    std::memcpy(buf + 1, text.data(), text.size());
    buf[1 + text.size()] = '\n';
    buf[2 + text.size()] = '\0';
    const int file = static_cast<int>(r.files.size());
    r.files.emplace_back().begin = log_end();
    r.names.emplace(val, file);
    r.ids.emplace(id, file);
    push_text(InputText{buf, true, 0, std::string("par file \"") + val + "\"", file});
}

void getpar_scan(hash_queue queue, int qlen) {
    bool value_state = false;
    const char* name = nullptr;  // name waiting for its value (in the current text)
    std::size_t nlen = 0;
    while (g_ninputs > 0) {
        const int top = g_ninputs - 1;
        const char* t = g_inputs[top].text;
        const std::size_t p = g_inputs[top].pos;
        const char c = t[p];
        if (c == '\0') {
            getpar_pop_input();
            value_state = false;  // a value never runs on into the text below
            continue;
        }
        const bool bol = p == 0 || t[p - 1] == '\n';

        // Longest match; on equal lengths the lower rule number wins.
        int rule = 0;
        std::size_t len = 0;
        auto offer = [&](int r, std::size_t l) {
            if (l > len) {
                rule = r;
                len = l;
            }
        };
        if (value_state) {
            if (c == '\'') offer(1, quoted_len(t, p, '\''));
            else if (c == '"') offer(2, quoted_len(t, p, '"'));
            else if (!is_blank(c) && c != '\n') {
                std::size_t e = p;
                while (t[e] != '\0' && !is_blank(t[e]) && t[e] != '\n') ++e;
                offer(3, e - p);
            }
        }
        if (bol && is_letter(c)) {
            std::size_t l = name_eq_len(t, p);
            char la = l ? t[p + l] : '\0';
            if (l && la != '\0') offer((is_blank(la) || la == '\n') ? 6 : 4, l);
        }
        if (is_blank(c) && is_letter(t[p + 1])) {
            std::size_t l = name_eq_len(t, p + 1);
            char la = l ? t[p + 1 + l] : '\0';
            if (l && la != '\0') offer((is_blank(la) || la == '\n') ? 7 : 5, l + 1);
        }
        if (bol && c == '#') {
            std::size_t e = p;
            while (t[e] != '\0' && t[e] != '\n') ++e;
            offer(8, e - p);
        }
        offer(c == '\n' ? 10 : 9, 1);

        if (len > kTokenMax) token_too_large(g_inputs[top].source);
        g_inputs[top].pos = p + len;

        switch (rule) {
            case 1:
            case 2: {
                const char q = c;
                std::string v;
                const std::size_t end = p + len - 1;  // the closing quote or newline
                for (std::size_t i = p + 1; i < end; ++i) {
                    v.push_back(t[i]);
                    if (t[i] == q) ++i;
                }
                value_state = false;
                store_definition(queue, qlen, name, nlen, v.data(), v.size(), true);
                break;
            }
            case 3:
                value_state = false;
                store_definition(queue, qlen, name, nlen, t + p, len, true);
                break;
            case 4:
            case 5:
                name = t + p + (rule == 5 ? 1 : 0);
                nlen = len - 1 - (rule == 5 ? 1 : 0);
                value_state = true;
                break;
            case 6:
            case 7: {
                const char* n = t + p + (rule == 7 ? 1 : 0);
                std::size_t l = len - 1 - (rule == 7 ? 1 : 0);
                value_state = false;
                store_definition(queue, qlen, n, l, nullptr, 0, false);
                break;
            }
            default:
                break;
        }
    }
    if (!g_hold_reading) end_reading(queue, qlen);
}

void getpar_string_store(hash_queue q, int qsize, const char* string) {
    if (!string) return;
    if (std::strpbrk(string, "\"'")) {
        getpar_push_input(const_cast<char*>(string), 0, "a command-line word");
        getpar_scan(q, qsize);
        return;
    }
    const char* eq = std::strchr(string, '=');
    if (!eq || eq == string) return;
    const int tlen = static_cast<int>(eq - string);
    const char* val = eq + 1;
    if (g_hold_reading) log_word(string);
    if (*val == '\0') {
        getpar_hash_store(q, qsize, string, nullptr, tlen, 0);
        return;
    }
    getpar_hash_store(q, qsize, string, val, tlen, static_cast<int>(std::strlen(val)));
    if (tlen == 3 && std::memcmp(string, "par", 3) == 0) {
        getpar_stack_par(val);
        getpar_scan(q, qsize);
    }
}

int getpar_getval(const hash_item* foundit, const char* type, void* val, std::size_t room) {
    if (!foundit || !foundit->val) return 0;
    const char t = type ? type[0] : '\0';
    std::size_t width;
    switch (t) {
        case '1': case 'l': case 'd': case 'i': case 'f': case 'r': width = 4; break;
        case 'g': case 'm': width = 8; break;
        case 's': width = 1; break;
        default: vakerr("getpar() unknown conversion type %c\n", t);
    }
    const std::size_t vlen = static_cast<std::size_t>(foundit->vlen);
    auto out = static_cast<char*>(val);
    if (t == 's') {
        if (vlen < room) {
            std::memcpy(out, foundit->val, vlen);
            out[vlen] = '\0';
        } else {
            std::memcpy(out, foundit->val, room);
        }
        return 1;
    }
    if (vlen == 0) return 0;

    const std::string_view v(foundit->val, vlen);
    std::size_t pos = 0;  // elements reached
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = v.find(',', start);
        const std::size_t end = comma == std::string_view::npos ? v.size() : comma;
        std::string item(v.substr(start, end - start));
        long long count = 1;
        const std::size_t mark = item.find_first_of("*x");
        if (mark != std::string::npos) {
            count = int_prefix(item.substr(0, mark));
            item.erase(0, mark + 1);
        }
        if (count > 0) {
            unsigned char elem[8];
            switch (t) {
                case '1': case 'l': {
                    int b = (!item.empty() && (item[0] == 'y' || item[0] == 'Y' || item[0] == '1')) ? 1 : 0;
                    std::memcpy(elem, &b, 4);
                    break;
                }
                case 'd': case 'i': {
                    int x = int32_prefix(item, foundit);
                    std::memcpy(elem, &x, 4);
                    break;
                }
                case 'f': case 'r': {
                    float x = static_cast<float>(std::strtod(item.c_str(), nullptr));
                    std::memcpy(elem, &x, 4);
                    break;
                }
                case 'g': {
                    double x = std::strtod(item.c_str(), nullptr);
                    std::memcpy(elem, &x, 8);
                    break;
                }
                default: {
                    long long x = int_prefix(item);
                    std::int64_t y = x;
                    std::memcpy(elem, &y, 8);
                    break;
                }
            }
            const std::size_t n = static_cast<std::size_t>(count);
            for (std::size_t k = 0; k < n && pos + k < room; ++k)
                std::memcpy(out + (pos + k) * width, elem, width);
            pos = (n > room - std::min(pos, room)) ? room : pos + n;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return static_cast<int>(std::min<std::size_t>(pos, INT_MAX));
}

int getpar_decode(hash_queue q, int qlen, const char* tag, const char* type, void* val,
                  std::size_t room) {
    if (!q || qlen <= 0 || !tag) return 0;
    const hash_item* best = nullptr;
    const std::string_view names(tag);
    std::size_t i = 0;
    while (i < names.size()) {
        if (names[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t e = names.find(' ', i);
        if (e == std::string_view::npos) e = names.size();
        const hash_item* f = getpar_hash_lookup(q, qlen, tag + i, static_cast<int>(e - i));
        if (f && (!best || f->timestamp > best->timestamp)) best = f;
        i = e;
    }
    if (!best) return 0;
    return getpar_getval(best, type, val, room);
}

int getch(const char* tag, const char* type, void* ptr, std::size_t room) {
    store_command_line();
    return getpar_decode(getch_queue, getch_queue_size, tag, type, ptr, room);
}

int getch_add_string(const char* string) {
    store_command_line();
    if (!string) return 0;
    const std::size_t n = std::strlen(string);
    // The table points into the word: it lives in the table's store.
    auto copy = static_cast<char*>(carve(n + 1));
    std::memcpy(copy, string, n + 1);
    getpar_string_store(getch_queue, getch_queue_size, copy);
    return 0;
}
