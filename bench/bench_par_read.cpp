// Reading parameter texts whose names all share one chain of the table:
// parameter files of 1, 8 and 64 MiB scanned into a command-line table, a
// file of names crafted to collide in a fixed hash, nested par files, and a
// stepdir run whose "grdo" history is padded with 4 MiB of such entries.
//
// Every name starts with the same 10 characters, so they all hash to one
// chain. A table whose store and lookup cost does not grow with what it holds
// reads each file at about the same speed: the last column is the cost per
// MiB against the 1 MiB file (about 1 when reading is linear in the size).
// The colliding names share the low 16 bits of FNV-1a and a fixed mix (the
// chain index's hash before it was keyed); their row prints their reading
// time against as many plain names, the best of three runs each (about 1
// when names cannot be crafted to slow the table). The stepdir row prints the
// padded run against the same run unpadded. The nesting row reads ten par
// files, each naming the next ten times (10^9 places), against the same files
// each naming the next once: a small constant (the second pass over the
// definitions that a repeated file brings) when a file named again is not
// read again. The spellings row reads a 5 MiB file named 100 times by 100
// names (spellings with "./" and "//", links) against the same by one name
// (at most 2 when a file is one file whatever names it). The first row runs
// stepdir with a 16 MiB par file of 4 M definitions named once: its time and
// peak memory, against the same run without the file. The second runs
// stepdir with a 1 MiB par file (the padding's lines) named 50 times on the
// command line, against the same file named once and named 50 times by a
// par file: time and peak memory of each (about those of one naming when a
// file named again is not read again).
//
// Usage: bench_par_read [mib=1,8,64] [collide=30000] [hist=4] [nest=10000]
//                       [spell=5] [once=16] [again=1]
// (0 skips a row; nest is the definitions of each nested file, spell, once
// and again the MiB of their files; other arguments, those bench/run.sh
// hands every benchmark, are ignored)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vak_par.h"
#include "vak_xdr.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_par_read: %s\n", what.c_str());
    std::exit(1);
}

// Lines prefix<8-digit index>=<index> (each index once) up to bytes in all;
// returns how many.
long write_padding(std::ofstream& out, const char* prefix, std::int64_t bytes) {
    char line[64];
    long n = 0;
    for (std::int64_t size = 0;; ++n) {
        const int len = std::snprintf(line, sizeof line, "%s%08ld=%ld\n", prefix, n, n);
        if (size + len > bytes) return n;
        out.write(line, len);
        size += len;
    }
}

int lookup(hash_queue q, int qlen, const std::string& name) {
    int v = -1;
    return getpar_decode(q, qlen, name.c_str(), "i", &v, 1) == 1 ? v : -1;
}

// Scans the par file into a table of the command line's size and removes
// it; `found` then checks lookups in the table. The seconds of the scan.
template <class Found>
double timed_scan(const fs::path& file, Found found) {
    const std::size_t mark = getpar_store_mark();
    hash_queue q = new_queue(getch_queue_size);
    const double t0 = now();
    getpar_stack_par(file.c_str());
    getpar_scan(q, getch_queue_size);
    const double t = now() - t0;
    if (!found(q)) fail("lookups in " + file.string() + " went wrong");
    std::free(q);
    getpar_store_release(mark);
    fs::remove(file);
    return t;
}

// Scans a par file of mib MiB into a table of the command line's size;
// returns the seconds taken.
double par_file(const fs::path& dir, int mib) {
    char fname[32];
    std::snprintf(fname, sizeof fname, "p%d.par", mib);
    const fs::path file = dir / fname;
    long n;
    {
        std::ofstream out(file, std::ios::binary);
        n = write_padding(out, "parameter_", std::int64_t(mib) << 20);
        if (!out) fail("cannot write " + file.string());
    }
    // Every definition went into one chain, and each is found.
    char last[32];
    std::snprintf(last, sizeof last, "parameter_%08ld", n - 1);
    const double t = timed_scan(file, [&](hash_queue q) {
        return lookup(q, getch_queue_size, "parameter_00000000") == 0 && lookup(q, getch_queue_size, last) == n - 1;
    });
    std::printf("%6d MiB  %9ld definitions  %9.3f s  %8.1f MiB/s", mib, n, t, mib / t);
    return t;
}

// FNV-1a, then a fixed mix: the chain index's hash before it was keyed.
std::uint64_t fixed_hash(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}
constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
std::uint64_t fnv_step(std::uint64_t h, char c) { return (h ^ static_cast<unsigned char>(c)) * kFnvPrime; }

// The 64 characters of the crafted names' last six.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

// count distinct names prefix<6 name characters> whose fixed hash has its low
// 16 bits 0, found by the machine's threads.
std::vector<std::string> colliding_names(const std::string& prefix, long count) {
    std::uint64_t base = kFnvBasis;
    for (char c : prefix) base = fnv_step(base, c);
    const int nt = static_cast<int>(std::max(1u, std::min(64u, std::thread::hardware_concurrency())));
    std::vector<std::vector<std::string>> found(nt);
    std::vector<std::thread> team;
    for (int t = 0; t < nt; ++t) {
        team.emplace_back([&found, &prefix, base, count, nt, t] {
            const long want = count / nt + (t < count % nt ? 1 : 0);
            std::vector<std::string>& out = found[t];
            char s[7] = {};
            // Depth first over the characters; the hash of each prefix is
            // kept for the names that extend it. Thread t takes the first
            // characters t, t + nt, ...
            auto search = [&](auto&& self, std::uint64_t h, int depth) -> bool {
                for (int k = depth == 0 ? t : 0; k < 64; k += depth == 0 ? nt : 1) {
                    s[depth] = alphabet[k];
                    const std::uint64_t hk = fnv_step(h, s[depth]);
                    if (depth < 5) {
                        if (self(self, hk, depth + 1)) return true;
                    } else if ((fixed_hash(hk) & 0xffff) == 0) {
                        out.push_back(prefix + s);
                        if (static_cast<long>(out.size()) == want) return true;
                    }
                }
                return false;
            };
            search(search, base, 0);
        });
    }
    for (auto& th : team) th.join();
    std::vector<std::string> names;
    for (auto& v : found) names.insert(names.end(), v.begin(), v.end());
    if (static_cast<long>(names.size()) != count) fail("too few colliding names");
    return names;
}

// Scans a par file of the given names (name=index) into a table of the
// command line's size; returns the seconds taken.
double names_file(const fs::path& dir, const std::vector<std::string>& names) {
    const fs::path file = dir / "names.par";
    {
        std::ofstream out(file, std::ios::binary);
        for (std::size_t k = 0; k < names.size(); ++k) out << names[k] << '=' << k << '\n';
        if (!out) fail("cannot write " + file.string());
    }
    return timed_scan(file, [&](hash_queue q) {
        for (std::size_t k = 0; k < names.size(); k += names.size() / 7 + 1)
            if (lookup(q, getch_queue_size, names[k]) != static_cast<int>(k)) return false;
        return true;
    });
}

// Ten par files of lines definitions each, each file naming the next one
// `names` times (10^9 places for 10 names): the seconds of reading the first,
// the best of three.
double nested_files(const fs::path& dir, int names, int lines) {
    constexpr int files = 10;
    const auto file = [&dir](int k) { return dir / ("nest" + std::to_string(k) + ".par"); };
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        for (int k = 1; k <= files; ++k) {
            std::ofstream out(file(k), std::ios::binary);
            out << "x=" << k << '\n';
            for (int i = 0; i < lines; ++i) out << "nest" << k << '_' << i << '=' << i << '\n';
            for (int i = 0; k < files && i < names; ++i) out << "par=" << file(k + 1).string() << '\n';
            out << "y=" << k << '\n';
            if (!out) fail("cannot write " + file(k).string());
        }
        best = std::min(best, timed_scan(file(1), [&](hash_queue q) {
            return lookup(q, getch_queue_size, "x") == files && lookup(q, getch_queue_size, "y") == 1 &&
                   lookup(q, getch_queue_size, "nest10_0") == 0;
        }));
        for (int k = 2; k <= files; ++k) fs::remove(file(k));
    }
    return best;
}

// A file of mib MiB (of the padding's lines) named 100 times by one top
// file, by 100 names (other spellings and links) and by one name: the
// seconds of each reading, the best of five.
struct Spellings {
    double many, one;
};
Spellings spelled_files(const fs::path& dir, int mib) {
    constexpr int names = 100;
    const fs::path b = dir / "b.par";
    long n;
    {
        std::ofstream out(b, std::ios::binary);
        n = write_padding(out, "parameter_", std::int64_t(mib) << 20);
        if (!out) fail("cannot write " + b.string());
    }
    std::vector<std::string> spelt;
    for (int k = 0; k < names; ++k) {
        if (k % 2 == 0) {
            std::string s = dir.string() + "/";
            for (int i = 0; i < k / 2; ++i) s += i % 2 ? ".//" : "./";
            spelt.push_back(s + "b.par");
        } else {
            const fs::path link = dir / ("link" + std::to_string(k));
            fs::create_symlink("b.par", link);
            spelt.push_back(link.string());
        }
    }
    const auto read = [&](bool many) {
        const fs::path top = dir / "top.par";
        {
            std::ofstream out(top, std::ios::binary);
            for (int k = 0; k < names; ++k) out << "k=" << k << "\npar=" << spelt[many ? k : 0] << '\n';
            if (!out) fail("cannot write " + top.string());
        }
        char last[32];
        std::snprintf(last, sizeof last, "parameter_%08ld", n - 1);
        return timed_scan(top, [&](hash_queue q) {
            return lookup(q, getch_queue_size, "k") == names - 1 && lookup(q, getch_queue_size, last) == n - 1;
        });
    };
    // Taken in turn (the first reading also pays for its first pages).
    Spellings t{1e30, 1e30};
    for (int run = 0; run < 5; ++run) {
        t.many = std::min(t.many, read(true));
        t.one = std::min(t.one, read(false));
    }
    for (int k = 1; k < names; k += 2) fs::remove(dir / ("link" + std::to_string(k)));
    fs::remove(b);
    return t;
}

// A finished child: its seconds and peak memory (MiB).
struct Ran {
    double seconds, peak_mib;
};

// Runs argv to its end (output into log).
Ran run(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const double t0 = now();
    pid_t pid;
    if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) fail("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    struct rusage use {};
    if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(argv[0] + " failed; see " + log.string());
    return {now() - t0, static_cast<double>(use.ru_maxrss) / 1024.0};
}

// stepdir "sdstep" on a 4 x 3 x 5 gradient whose history holds pad_mib MiB
// of padding entries, words added; the best of three runs (time and peak
// memory each).
Ran stepdir_run(const fs::path& stepdir, const fs::path& dir, int pad_mib, const std::vector<std::string>& words = {}) {
    const std::string g = (dir / "g.H").string();
    {
        std::vector<float> cube(60, 0.5f);
        vakxdr::encode32(cube.data(), cube.data(), cube.size());
        std::ofstream(g + "@", std::ios::binary).write(reinterpret_cast<const char*>(cube.data()), 240);
        std::ofstream h(g, std::ios::binary);
        h << "\t\tn1=4\n\t\td1=10\n\t\to1=0\n\t\tn2=3\n\t\td2=10\n\t\to2=0\n\t\tn3=5\n\t\td3=10\n\t\to3=0\n";
        write_padding(h, "\t\tpadding___", std::int64_t(pad_mib) << 20);
        h << "\t\tin=\"" << g << "@\"\n\t\tdata_format=\"xdr_float\"\n";
        if (!h) fail("cannot write " + g);
    }
    Ran best{1e30, 1e30};
    for (int k = 0; k < 3; ++k) {
        fs::remove(dir / "s.H");
        fs::remove(dir / "s.H@");
        std::vector<std::string> argv{stepdir.string(), "method=sdstep", "grdo=" + g, "srch=" + (dir / "s.H").string(),
                                      "datapath=" + dir.string() + "/"};
        argv.insert(argv.end(), words.begin(), words.end());
        const Ran r = run(argv, dir / "stepdir.log");
        best = {std::min(best.seconds, r.seconds), std::min(best.peak_mib, r.peak_mib)};
    }
    for (const char* f : {"g.H", "g.H@", "s.H", "s.H@", "stepdir.log"}) fs::remove(dir / f);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes{1, 8, 64};
    long collide = 30000;
    int hist = 4;
    int nest = 10000;
    int spell = 5;
    int once = 16;
    int again = 1;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a.rfind("mib=", 0) == 0) {
            sizes.clear();
            for (const char* p = a.c_str() + 4; *p;) {
                char* e;
                const long v = std::strtol(p, &e, 10);
                if (e == p) break;
                if (v > 0 && v <= 64) sizes.push_back(int(v));
                p = *e == ',' ? e + 1 : e;
            }
        } else if (a.rfind("collide=", 0) == 0) {
            collide = std::max(0L, std::atol(a.c_str() + 8));
        } else if (a.rfind("hist=", 0) == 0) {
            hist = std::atoi(a.c_str() + 5);
        } else if (a.rfind("nest=", 0) == 0) {
            nest = std::atoi(a.c_str() + 5);
        } else if (a.rfind("spell=", 0) == 0) {
            spell = std::clamp(std::atoi(a.c_str() + 6), 0, 64);
        } else if (a.rfind("once=", 0) == 0) {
            once = std::clamp(std::atoi(a.c_str() + 5), 0, 64);
        } else if (a.rfind("again=", 0) == 0) {
            again = std::clamp(std::atoi(a.c_str() + 6), 0, 64);
        }
    }
    char tmpl[] = "/tmp/bench_par_read_XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    const fs::path dir = tmpl;

    const fs::path stepdir = fs::canonical("/proc/self/exe").parent_path().parent_path() / "source/kro/src/stepdir";
    // First, while this process is small: a child's peak memory counts the
    // peak of the process that started it.
    if (once > 0) {
        // Definitions "a=1" of one name, 4 bytes each.
        const fs::path file = dir / "once.par";
        const std::int64_t defs = (std::int64_t(once) << 20) / 4;
        {
            std::ofstream out(file, std::ios::binary);
            std::string block;
            for (int k = 0; k < 4096; ++k) block += "a=1\n";
            for (std::int64_t k = 0; k < defs; k += 4096) out << block;
            if (!out) fail("cannot write " + file.string());
        }
        const Ran plain = stepdir_run(stepdir, dir, 0);
        const Ran r = stepdir_run(stepdir, dir, 0, {"par=" + file.string()});
        fs::remove(file);
        std::printf("stepdir sdstep with a %d MiB par file named once (%lld definitions): %.3f s, peak %.1f MiB "
                    "(%.1f times the file); without it %.3f s, %.1f MiB\n",
                    once, static_cast<long long>(defs), r.seconds, r.peak_mib, r.peak_mib / once, plain.seconds,
                    plain.peak_mib);
        std::fflush(stdout);
    }
    if (again > 0) {
        constexpr int namings = 50;
        const fs::path file = dir / "again.par", top = dir / "again_top.par";
        {
            std::ofstream out(file, std::ios::binary);
            write_padding(out, "parameter_", std::int64_t(again) << 20);
            std::ofstream t(top, std::ios::binary);
            for (int k = 0; k < namings; ++k) t << "par=" << file.string() << '\n';
            if (!out || !t) fail("cannot write " + file.string());
        }
        const std::vector<std::string> words(namings, "par=" + file.string());
        const Ran many = stepdir_run(stepdir, dir, 0, words);
        const Ran one = stepdir_run(stepdir, dir, 0, {words[0]});
        const Ran nested = stepdir_run(stepdir, dir, 0, {"par=" + top.string()});
        fs::remove(file);
        fs::remove(top);
        std::printf("stepdir sdstep with a %d MiB par file named %d times on the command line: %.3f s, peak %.1f MiB; "
                    "named once %.3f s, %.1f MiB (ratio %.2f, %.2f); named %d times by a par file %.3f s, %.1f MiB\n",
                    again, namings, many.seconds, many.peak_mib, one.seconds, one.peak_mib, many.seconds / one.seconds,
                    many.peak_mib / one.peak_mib, namings, nested.seconds, nested.peak_mib);
        std::fflush(stdout);
    }

    if (!sizes.empty()) std::printf("par files, every name in one chain (cost per MiB against the first size):\n");
    double first = 0.0;
    int first_mib = 0;
    for (int mib : sizes) {
        const double t = par_file(dir, mib);
        if (first_mib == 0) {
            first = t;
            first_mib = mib;
        }
        std::printf("  %6.2f\n", (t / mib) / (first / first_mib));
        std::fflush(stdout);
    }
    if (collide > 0) {
        const double t0 = now();
        const std::vector<std::string> crafted = colliding_names("parameter_", collide);
        const double search = now() - t0;
        std::vector<std::string> plain;
        char name[32];
        for (long k = 0; k < collide; ++k) {
            std::snprintf(name, sizeof name, "parameter_%06ld", k);
            plain.emplace_back(name);
        }
        // The best of three of each, taken in turn (the first read of a
        // process also pays for its first pages).
        double tp = 1e30, tc = 1e30;
        for (int k = 0; k < 3; ++k) {
            tp = std::min(tp, names_file(dir, plain));
            tc = std::min(tc, names_file(dir, crafted));
        }
        std::printf("%ld names colliding in the fixed hash (found in %.1f s): %.3f s, plain names %.3f s, ratio %.1f\n",
                    collide, search, tc, tp, tc / tp);
        std::fflush(stdout);
    }
    if (nest > 0) {
        const double once = nested_files(dir, 1, nest), ten = nested_files(dir, 10, nest);
        std::printf("10 par files of %d definitions, each naming the next 10 times (10^9 places): %.3f s, "
                    "once each %.3f s, ratio %.1f\n",
                    nest, ten, once, ten / once);
        std::fflush(stdout);
    }
    if (spell > 0) {
        const Spellings t = spelled_files(dir, spell);
        std::printf("a %d MiB par file named 100 times by 100 names (spellings, links): %.3f s, "
                    "by one name %.3f s, ratio %.2f\n",
                    spell, t.many, t.one, t.many / t.one);
        std::fflush(stdout);
    }
    if (hist > 0) {
        const double plain = stepdir_run(stepdir, dir, 0).seconds;
        const double padded = stepdir_run(stepdir, dir, hist).seconds;
        std::printf("stepdir sdstep, grdo history padded by %d MiB: %.3f s, unpadded %.3f s, ratio %.1f\n", hist,
                    padded, plain, padded / plain);
    }
    fs::remove(dir);
    return 0;
}
