#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "lib_args.h"
#include "vak_hetch.h"
#include "vak_par.h"
#include "vak_start.h"

using testsupport::run_child;
using testsupport::TempDir;

namespace {

struct Lookup {
    std::string tag;
    std::string type;
};

// The value of one lookup as "result:elements".
std::string show(const char* tag, const char* type, std::size_t room = 8) {
    union {
        int i[8];
        float f[8];
        double g[8];
        long long m[8];
        char s[256];
    } v;
    std::memset(&v, 0, sizeof v);
    const bool str = type[0] == 's';
    const int r = getch(tag, type, &v, str ? 255 : room);
    std::string out = std::to_string(r) + ":";
    if (str) return out + (r ? "[" + std::string(v.s) + "]" : "");
    for (int k = 0; k < r && k < 8; ++k) {
        char b[64];
        switch (type[0]) {
            case 'f': case 'r': std::snprintf(b, sizeof b, "%.9g", v.f[k]); break;
            case 'g': std::snprintf(b, sizeof b, "%.17g", v.g[k]); break;
            case 'm': std::snprintf(b, sizeof b, "%lld", v.m[k]); break;
            default: std::snprintf(b, sizeof b, "%d", v.i[k]);
        }
        if (k) out += ',';
        out += b;
    }
    return out;
}


// Runs the lookups in a child whose command line is "prog" and words, in a
// directory holding files; returns one line per lookup (or the child's streams).
// links: symbolic links made there (name -> target).
testsupport::ChildResult lookups(const std::vector<std::string>& words,
                                 const std::map<std::string, std::string>& files,
                                 const std::vector<Lookup>& ls,
                                 const std::map<std::string, std::string>& links = {}) {
    TempDir dir;
    for (const auto& [name, text] : files) testsupport::write_file(dir.file(name), text);
    for (const auto& [name, target] : links)
        if (symlink(target.c_str(), dir.file(name).c_str()) != 0) return {-1, "", "symlink " + name};
    testsupport::ChildOptions opt;
    opt.cwd = dir.path();
    return run_child(
        [&] {
            testsupport::set_args(words);
            for (const auto& l : ls) std::printf("%s\n", show(l.tag.c_str(), l.type.c_str()).c_str());
            return 0;
        },
        opt);
}

struct GrammarCase {
    const char* what;
    std::vector<std::string> words;
    std::map<std::string, std::string> files;
    std::vector<Lookup> lookups;
    std::string expected;
};

}  // namespace

TEST(ParameterStore, GrammarTable) {
    const std::vector<GrammarCase> cases = {
        {"later word wins", {"n1=5", "n1=7"}, {}, {{"n1", "i"}}, "1:7\n"},
        {"par file then later word", {"par=f", "n1=4"}, {{"f", "n1=3\n"}}, {{"n1", "i"}}, "1:4\n"},
        {"word then par file", {"n1=4", "par=f"}, {{"f", "n1=3\n"}}, {{"n1", "i"}}, "1:3\n"},
        {"par file read where it stands",
         {"par=f"},
         {{"f", "n1=1\npar=g\nn2=2\n"}, {"g", "n1=10\nn2=20\nn3=30\n"}},
         {{"n1", "i"}, {"n2", "i"}, {"n3", "i"}},
         "1:10\n1:2\n1:30\n"},
        {"synonyms, stored last wins", {"nx=4", "n1=9"}, {}, {{"n1 nx", "i"}, {"  nx   n1 ", "i"}}, "1:9\n1:9\n"},
        {"synonyms other order", {"n1=9", "nx=4"}, {}, {{"n1 nx", "i"}}, "1:4\n"},
        {"synonym stored last has no value", {"nx=4", "n1="}, {}, {{"n1 nx", "i"}}, "0:\n"},
        {"name= forgets the value", {"n1=5", "n1="}, {}, {{"n1", "i"}, {"n1", "s"}}, "0:\n0:\n"},
        {"absent name", {"n1=5"}, {}, {{"n2", "i"}}, "0:\n"},
        {"word without = or starting with =", {"n1", "=5", "junk"}, {}, {{"n1", "s"}}, "0:\n"},
        {"lists and repeat counts",
         {"a=1,2,3", "b=3*2", "c=0x1F", "d=2x7,1", "e=1,2*2.5", "f=1,,2", "g=-3"},
         {},
         {{"a", "i"}, {"b", "d"}, {"c", "i"}, {"d", "i"}, {"e", "f"}, {"f", "i"}, {"g", "i"}},
         "3:1,2,3\n3:2,2,2\n0:\n3:7,7,1\n3:1,2.5,2.5\n3:1,0,2\n1:-3\n"},
        {"integer prefixes", {"a= 12abc", "b=+7", "c=abc"}, {}, {{"a", "i"}, {"b", "i"}, {"c", "i"}},
         "1:12\n1:7\n1:0\n"},
        {"reals, doubles and long integers",
         {"r=0.1", "g=0.1", "m=8589934592,-1"},
         {},
         {{"r", "r"}, {"r", "g"}, {"g", "g"}, {"m", "m"}},
         "1:0.100000001\n1:0.10000000000000001\n1:0.10000000000000001\n2:8589934592,-1\n"},
        {"flags",
         {"a=true", "b=no", "c=yes", "d=Y", "e=1", "f=y,n,2*1"},
         {},
         {{"a", "l"}, {"b", "l"}, {"c", "l"}, {"d", "1"}, {"e", "l"}, {"f", "l"}},
         "1:0\n1:0\n1:1\n1:1\n1:1\n4:1,0,1,1\n"},
        {"string keeps commas and stars", {"s=3*2,a b=c"}, {}, {{"s", "s"}, {"s", "s2"}}, "1:[3*2,a b=c]\n1:[3*2,a b=c]\n"},
        {"quoted word is scanned",
         {"title='a b'", "plain=a b", "t2='it''s'", "t3=\"say \"\"hi\"\"\"", "e=''", "q=b'c"},
         {},
         {{"title", "s"}, {"plain", "s"}, {"t2", "s"}, {"t3", "s"}, {"e", "s"}, {"q", "s"}},
         "1:[a b]\n1:[a b]\n1:[it's]\n1:[say \"hi\"]\n1:[]\n1:[b'c]\n"},
        {"quoted word with two definitions", {"a='x y' b=2"}, {}, {{"a", "s"}, {"b", "i"}}, "1:[x y]\n1:2\n"},
        {"unclosed quote at the end of a text", {"a=\"abc"}, {}, {{"a", "s"}}, "1:[abc]\n"},
        {"name= last in a text defines nothing", {"z=5", "q='x' z="}, {}, {{"z", "i"}}, "1:5\n"},
        {"name= then blank defines no value", {"z=5", "q='x' z= "}, {}, {{"z", "i"}}, "0:\n"},
        {"dotted names only as plain words",
         {"vak.jobid=7", "par=f"},
         {{"f", "vak.mach_label=m1\njobid2=3\n"}},
         {{"vak.jobid", "s"}, {"vak.mach_label", "s"}, {"mach_label", "s"}, {"jobid2", "i"}},
         "1:[7]\n0:\n0:\n1:3\n"},
        {"plain word names may hold anything but =", {"1 x.y=a=b c"}, {}, {{"1", "s"}, {"1 x.y", "s"}}, "0:\n0:\n"},
        {"history lines and the echo line",
         {"par=h"},
         {{"h", "\t\tn1=10\n\t\tFrom par: nws=5\n"}},
         {{"n1", "i"}, {"nws", "i"}, {"From", "s"}, {"par:", "s"}},
         "1:10\n1:5\n0:\n0:\n"},
        {"comments only in column 1",
         {"par=f"},
         {{"f", "# n1=5\nn2=6 # n3=7\n  #n4=8\n#\n"}},
         {{"n1", "i"}, {"n2", "i"}, {"n3", "i"}, {"n4", "i"}},
         "0:\n1:6\n1:7\n0:\n"},
        {"names need line start or a blank",
         {"par=f"},
         {{"f", "a=1b=2\nc='x'd=2\nxe=3\n.f=4\n"}},
         {{"a", "s"}, {"b", "s"}, {"c", "s"}, {"d", "s"}, {"e", "s"}, {"f", "s"}},
         "1:[1b=2]\n0:\n1:[x]\n0:\n0:\n0:\n"},
        {"name= then blank or newline in a file",
         {"a=1", "c=1", "par=f"},
         {{"f", "a= b=2\nc=\n"}},
         {{"a", "i"}, {"b", "i"}, {"c", "i"}},
         "0:\n1:2\n0:\n"},
        {"quoted values in a file",
         {"par=f"},
         {{"f", "t=\"x = y\" u='1 2'\nv=\"open to eol\nw='it''s'\n"}},
         {{"t", "s"}, {"u", "s"}, {"v", "s"}, {"w", "s"}},
         "1:[x = y]\n1:[1 2]\n1:[open to eol]\n1:[it's]\n"},
        {"carriage return and tabs",
         {"par=f"},
         {{"f", "a=1\r\n\tb=2\tc=3\n"}},
         {{"a", "s"}, {"b", "i"}, {"c", "i"}},
         "1:[1\r]\n1:2\n1:3\n"},
        {"NUL in a par file ends it", {"par=f"}, {{"f", std::string("a=1\n\0b=2\n", 10)}}, {{"a", "i"}, {"b", "i"}}, "1:1\n0:\n"},
        {"names of name characters",
         {"par=f"},
         {{"f", "A-b_9=1\n9a=2\n"}},
         {{"A-b_9", "i"}, {"9a", "i"}, {"a", "i"}},
         "1:1\n0:\n0:\n"},
        {"name= with nothing after it keeps par from being read", {"par="}, {}, {{"par", "s"}}, "0:\n"},
        {"par files named again by words, quoted ones too",
         {"par=f", "n1=4", "x='a b' par=f", "n2=9", "par=g", "par="},
         {{"f", "n1=1\nn2=2\npar=g\n"}, {"g", "n1=5\nn3=3\n"}},
         {{"n1", "i"}, {"n2", "i"}, {"n3", "i"}, {"x", "s"}, {"n2 n3", "i"}, {"n2 n1", "i"}, {"par", "s"}},
         "1:5\n1:9\n1:3\n1:[a b]\n1:3\n1:5\n0:\n"},
        {"value with more =", {"a=b=c=d"}, {}, {{"a", "s"}}, "1:[b=c=d]\n"},
    };
    for (const auto& c : cases) {
        auto r = lookups(c.words, c.files, c.lookups);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, c.expected) << c.what;
    }
}

TEST(ParameterStore, ElevenParFilesAreTooMany) {
    std::map<std::string, std::string> files;
    for (int k = 1; k <= 11; ++k) {
        const std::string n = std::to_string(k), next = std::to_string(k + 1);
        std::string text = "n" + n + "=" + n + "\n";
        if (k < 11) text += "par=f" + next + "\n";
        files["f" + n] = text;
    }
    auto r = lookups({"par=f1"}, files, {{"n11", "i"}});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: too many nested par files\n");
    EXPECT_EQ(r.out, "prog: too many nested par files\n");

    files["f10"] = "n10=10\n";  // ten texts at once are allowed
    r = lookups({"par=f1"}, files, {{"n10", "i"}, {"n1", "i"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1:10\n1:1\n");
}

TEST(ParameterStore, MissingParFile) {
    auto r = lookups({"n1=1", "par=nofile"}, {}, {{"n1", "i"}});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "file(): No such file or directory\nprog: file() can't open file nofile\n");
    EXPECT_EQ(r.out, "prog: file() can't open file nofile\n");

    // A scanned par without a value names the empty file name.
    r = lookups({"par=f"}, {{"f", "par= \n"}}, {{"n1", "i"}});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.out, "prog: file() can't open file \n");
}

TEST(ParameterStore, OverLongTokenEndsWithStatus2) {
    const std::string ok(79999, 'v');
    auto r = lookups({"par=f"}, {{"f", "a=" + ok + "\nb=1\n"}}, {{"b", "i"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1:1\n");

    for (const std::string& text : {"a=" + ok + "w\n", "#" + ok + "\n", "a='" + ok + "'\n"}) {
        r = lookups({"par=f"}, {{"f", text}}, {{"a", "s"}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err,
                  "token too large, exceeds YYLMAX: a value or comment longer than 79999 characters in par file \"f\"\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(ParameterStore, UnknownConversionType) {
    auto r = lookups({"n1=5"}, {}, {{"n1", "z"}});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: getpar() unknown conversion type z\n");
    EXPECT_EQ(r.out, r.err);

    // An empty type fills in a NUL; the message still ends with its newline.
    r = lookups({"n1=5"}, {}, {{"n1", ""}});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, std::string("prog: getpar() unknown conversion type \0\n", 41));
    EXPECT_EQ(r.out, r.err);
}

TEST(ParameterStore, AddedWordsComeAfterTheCommandLine) {
    auto r = run_child([] {
        testsupport::set_args({"head=x.H", "n1=2", "noheader=n"});
        getch_add_string("head=/dev/null");
        getch_add_string("noheader=y");
        getch_add_string("title='a b' n2=3");
        std::printf("%s %s %s %s %s\n", show("head", "s").c_str(), show("noheader", "l").c_str(),
                    show("n1", "i").c_str(), show("title", "s").c_str(), show("n2", "i").c_str());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1:[/dev/null] 1:1 1:2 1:[a b] 1:3\n");
}

TEST(ParameterStore, DestinationRoomBoundsTheStore) {
    auto r = run_child([] {
        testsupport::set_args({"a=1,2,3", "mode=tomadj", "big=2000000000*7"});
        int v[4] = {0, 0, 9, 9};
        int n = getch("a", "i", v, 2);
        if (n != 2 || v[0] != 1 || v[1] != 2 || v[2] != 9) return 1;
        char s[10];
        std::memset(s, '#', sizeof s);
        if (getch("mode", "s", s, 6) != 1 || std::memcmp(s, "tomadj####", 10) != 0) return 2;
        if (getch("mode", "s", s, 9) != 1 || std::memcmp(s, "tomadj\0##", 9) != 0) return 3;
        if (getch("big", "i", v, 4) != 4 || v[3] != 7) return 4;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ParameterStore, NegativeRepeatCountStoresNothing) {
    auto r = lookups({"a=5,-2*3,4"}, {}, {{"a", "i"}});
    EXPECT_EQ(r.out, "2:5,4\n");
}

// What is stored after a mark is released with it; tables filled before the
// mark, and stores after the release, are untouched (the sanitizer build
// catches a read of released memory).
TEST(ParameterTables, StoreReleasedAfterAMark) {
    auto r = run_child([] {
        testsupport::set_args({"a=1"});
        getch_add_string("b=2");
        hash_queue before = new_queue(new_history_queue_size);
        char text[] = "c=3 d=\"four\"\n";
        getpar_push_input(text, 0);
        getpar_scan(before, new_history_queue_size);
        int v = 0;
        char s[8] = {};
        for (int round = 0; round < 3; ++round) {
            const std::size_t mark = getpar_store_mark();
            // Many small entries and one larger than a block.
            hash_queue after = new_queue(new_history_queue_size);
            std::string many;
            for (int k = 0; k < 400; ++k)
                many.append("k").append(std::to_string(k)).append("=").append(std::to_string(k)).append("\n");
            many.append("big=\"").append(9000, 'x').append("\"\n");
            getpar_push_input(many.data(), 0);
            getpar_scan(after, new_history_queue_size);
            if (getpar_decode(after, new_history_queue_size, "k399", "i", &v, 1) != 1 || v != 399) return 1;
            std::free(after);
            getpar_store_release(mark);
            if (getch("a", "i", &v, 1) != 1 || v != 1) return 2;
            if (getch("b", "i", &v, 1) != 1 || v != 2) return 3;
            if (getpar_decode(before, new_history_queue_size, "c", "i", &v, 1) != 1 || v != 3) return 4;
            if (getpar_decode(before, new_history_queue_size, "d", "s", s, sizeof s) != 1 ||
                std::string(s) != "four")
                return 5;
        }
        // Stores after a release work as before.
        getch_add_string("e=5");
        if (getch("e", "i", &v, 1) != 1 || v != 5) return 6;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ParameterTables, HashChainsTimestampsAndOwnTables) {
    auto r = run_child([] {
        if (getpar_hash("a", 1) != 97 * 31) return 1;
        // Weights 31 29 23 19 17 13 11 7 5 3 by position; bytes unsigned.
        if (getpar_hash("abcdefghij", 10) != 15773) return 11;
        if (getpar_hash("\xff\x80", 2) != 255 * 31 + 128 * 29) return 12;
        if (getpar_hash("abcdefghijXYZ", 13) != getpar_hash("abcdefghij", 10)) return 2;
        // A table of 0 heads is never touched.
        int v = 0;
        if (getpar_decode(reinterpret_cast<hash_queue>(8), 0, "n1", "i", &v, 1) != 0) return 3;

        // A history's own table, scanned from its text; names sharing their
        // first 10 characters share a chain but stay apart.
        hash_queue h = new_queue(hetch_queue_size);
        char text[] = "\t\tabcdefghij1=1\n\t\tabcdefghij2=2\n\t\tn1=10\n";
        getpar_push_input(text, 0);
        getpar_scan(h, hetch_queue_size);
        if (getpar_decode(h, hetch_queue_size, "abcdefghij2", "i", &v, 1) != 1 || v != 2) return 4;
        if (getpar_decode(h, hetch_queue_size, "abcdefghij1", "i", &v, 1) != 1 || v != 1) return 5;
        hash_item* e = getpar_hash_lookup(h, hetch_queue_size, "n1", 2);
        if (!e || e->vlen != 2 || std::memcmp(e->val, "10", 2) != 0) return 6;
        const int t0 = e->timestamp;
        // A line added later replaces in place and takes the newest timestamp.
        char* line = strdup("\t\tn1=11\n");
        getpar_push_input(line, 1);
        getpar_scan(h, hetch_queue_size);
        hash_item* e2 = getpar_hash_lookup(h, hetch_queue_size, "n1", 2);
        if (e2 != e || e->timestamp <= t0 || getpar_decode(h, 251, "n1", "i", &v, 1) != 0) return 7;
        if (getpar_decode(h, hetch_queue_size, "n1", "i", &v, 1) != 1 || v != 11) return 8;
        // The store counter is shared with the command-line table.
        testsupport::set_args({"n1=5"});
        getch("n1", "i", &v, 1);
        hash_item* c = getpar_hash_lookup(getch_queue, getch_queue_size, "n1", 2);
        if (!c || c->timestamp <= e->timestamp) return 9;
        if (getpar_pop_input() != 1) return 10;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Many distinct names in one chain (they share their first 10 characters):
// on either side of the length at which a chain gets its index, and past its
// growths, every lookup gives what the chain gives: the value stored last,
// nothing for a name redefined without a value or never stored, the newer of
// two synonyms; the chain keeps its entries in the order first stored, a
// redefinition keeps its entry and takes the newest timestamp. A table whose
// heads were cleared (a harness dropping it) is filled anew.
TEST(ParameterTables, ManyNamesInOneChain) {
    auto r = run_child([] {
        const auto name = [](int k) { return "chainname_" + std::to_string(k); };
        const int chain = getpar_hash("chainname_", 10) % new_history_queue_size;
        for (int n : {1, 8, 9, 10, 17, 33, 100, 3000}) {
            hash_queue q = new_queue(new_history_queue_size);
            auto scan = [&](const std::string& text) {
                getpar_push_input(strdup(text.c_str()), 1);
                getpar_scan(q, new_history_queue_size);
            };
            std::string text = "chainname_=first\n";  // the bare prefix is a name too
            for (int k = 0; k < n; ++k) text += name(k) + "=v" + std::to_string(k) + "\n";
            scan(text);
            const hash_item* last = getpar_hash_lookup(q, new_history_queue_size, name(n - 1).c_str(),
                                                       static_cast<int>(name(n - 1).size()));
            if (!last) return 1;
            const int t_last = last->timestamp;
            // Every third name again, and the last one without a value.
            text.clear();
            for (int k = 0; k < n; k += 3) text.append("\t").append(name(k)).append("=w").append(std::to_string(k)).append("\n");
            scan(text + name(n - 1) + "= \n");

            std::vector<std::string> order{"chainname_"};
            for (int k = 0; k < n; ++k) order.push_back(name(k));
            std::size_t at = 0;
            for (const hash_item* e = q[chain]; e; e = e->next, ++at)
                if (at >= order.size() || std::string(e->tag, e->tlen) != order[at]) return 2;
            if (at != order.size()) return 3;
            if (q[chain] != getpar_hash_lookup(q, new_history_queue_size, "chainname_", 10)) return 4;

            char s[32];
            for (int k = 0; k + 1 < n; ++k) {
                const std::string want = (k % 3 ? "v" : "w") + std::to_string(k);
                if (getpar_decode(q, new_history_queue_size, name(k).c_str(), "s", s, sizeof s) != 1 || s != want)
                    return 5;
            }
            if (getpar_decode(q, new_history_queue_size, name(n - 1).c_str(), "s", s, sizeof s) != 0) return 6;
            if (last != getpar_hash_lookup(q, new_history_queue_size, name(n - 1).c_str(),
                                           static_cast<int>(name(n - 1).size())) ||
                last->timestamp <= t_last)
                return 7;
            for (const std::string& absent : {name(n), name(-1), std::string("chainname"), name(0) + "0"})
                if (getpar_decode(q, new_history_queue_size, absent.c_str(), "s", s, sizeof s) != 0) return 8;
            if (getpar_decode(q, new_history_queue_size, "chainname_", "s", s, sizeof s) != 1 ||
                std::string(s) != "first")
                return 9;
            // Synonyms in one chain: the one stored last wins (for n = 1 the
            // other is the name redefined without a value).
            const std::string both = "chainname_ " + name(n / 2);
            if (n > 1 && (getpar_decode(q, new_history_queue_size, both.c_str(), "s", s, sizeof s) != 1 ||
                          s != (n / 2 % 3 == 0 ? "w" : "v") + std::to_string(n / 2)))
                return 10;
            scan("chainname_=again\n");
            if (getpar_decode(q, new_history_queue_size, both.c_str(), "s", s, sizeof s) != 1 ||
                std::string(s) != "again")
                return 11;

            // Heads cleared: the same names are stored as new entries.
            std::fill(q, q + new_history_queue_size, nullptr);
            if (getpar_decode(q, new_history_queue_size, name(0).c_str(), "s", s, sizeof s) != 0) return 12;
            scan(name(n) + "=new\n" + name(0) + "=zero\n");
            if (getpar_decode(q, new_history_queue_size, name(n).c_str(), "s", s, sizeof s) != 1 ||
                std::string(s) != "new" ||
                getpar_decode(q, new_history_queue_size, name(0).c_str(), "s", s, sizeof s) != 1 ||
                std::string(s) != "zero" ||
                getpar_decode(q, new_history_queue_size, "chainname_", "s", s, sizeof s) != 0)
                return 13;
            if (q[chain]->next == nullptr || q[chain]->next->next != nullptr) return 14;
            std::free(q);
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Names of one chain that a fixed hash (FNV-1a and a fixed mix, the index's
// hash before it was keyed) puts into one slot of every index up to 4096
// slots. Storing them and looking each up compares a few names per
// definition: a chain walked without an index, an index never grown or one
// that such names can fill in one place compare each name with most others.
TEST(ParameterTables, CraftedNamesCostAFewComparisonsEach) {
    const auto fixed_hash = [](const std::string& s) {
        std::uint64_t h = 14695981039346656037ull;
        for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        return h ^ (h >> 33);
    };
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    constexpr int n = 1500;
    std::vector<std::string> names;
    for (unsigned k = 0; names.size() < n; ++k) {
        std::string name = "chainname_";
        for (unsigned d = k, i = 0; i < 4; ++i, d /= 64) name += alphabet[d % 64];
        if ((fixed_hash(name) & 0xfff) == 0) names.push_back(name);
    }
    auto r = run_child([&names] {
        hash_queue q = new_queue(new_history_queue_size);
        const std::uint64_t before = getpar_name_compares();
        for (const std::string& name : names)
            getpar_hash_store(q, new_history_queue_size, name.c_str(), "v", static_cast<int>(name.size()), 1);
        const std::uint64_t stores = getpar_name_compares() - before;
        for (const std::string& name : names) {
            const hash_item* e =
                getpar_hash_lookup(q, new_history_queue_size, name.c_str(), static_cast<int>(name.size()));
            if (!e || std::string(e->tag, e->tlen) != name) return 1;
        }
        std::printf("%llu %llu", static_cast<unsigned long long>(stores),
                    static_cast<unsigned long long>(getpar_name_compares() - before - stores));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    unsigned long long stores = 0, lookups = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%llu %llu", &stores, &lookups), 2) << r.out;
    EXPECT_LE(stores, 4u * n);
    EXPECT_LE(lookups, 4u * n);
}

namespace {

using Definitions = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The definitions of text (lines name=value, "name=" for no value) with
// every par file expanded where it is named, again at each place: the
// meaning of nesting, walked the slow way.
void expand_in_place(const std::map<std::string, std::string>& files, const std::string& text, Definitions& out) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        const std::string value = line.substr(eq + 1);
        out.emplace_back(line.substr(0, eq), value.empty() ? std::nullopt : std::optional(value));
        if (line.compare(0, eq, "par") == 0) expand_in_place(files, files.at(value), out);
    }
}

// Empty when table q holds exactly what storing defs one by one gives: each
// name's last value, chains in the order names were first stored, timestamps
// in the order of their last definitions; else what differs.
std::string differs_from_stores(hash_queue q, int qlen, const Definitions& defs) {
    std::map<std::string, std::size_t> first, last;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        first.emplace(defs[i].first, i);
        last[defs[i].first] = i;
    }
    std::vector<std::vector<std::string>> chains(static_cast<std::size_t>(qlen));
    std::vector<std::pair<int, std::size_t>> stamps;  // timestamp, last definition
    for (const auto& [name, i] : first)
        chains[static_cast<std::size_t>(getpar_hash(name.c_str(), static_cast<int>(name.size())) % qlen)].push_back(name);
    for (auto& chain : chains) {
        std::sort(chain.begin(), chain.end(), [&](const auto& a, const auto& b) { return first[a] < first[b]; });
        std::size_t at = 0;
        for (const hash_item* e = q[&chain - chains.data()]; e; e = e->next, ++at) {
            const std::string name(e->tag, static_cast<std::size_t>(e->tlen));
            if (at >= chain.size() || chain[at] != name) return "chain order at " + name;
            const auto& want = defs[last[name]].second;
            if (want.has_value() != (e->val != nullptr) ||
                (want && *want != std::string(e->val, static_cast<std::size_t>(e->vlen))))
                return "value of " + name;
            stamps.emplace_back(e->timestamp, last[name]);
        }
        if (at != chain.size()) return "names missing";
    }
    std::sort(stamps.begin(), stamps.end());
    for (std::size_t k = 1; k < stamps.size(); ++k)
        if (stamps[k].second < stamps[k - 1].second) return "timestamp order";
    return "";
}

}  // namespace

// Par files three levels deep, several named twice or more (at one level and
// across levels, by other names and through links), thousands of names
// shared among them, some defined without a value: the table read from the
// command line, from a par file and from a history-like text is the one that
// storing every definition of the nesting in place gives, and each reading
// (the whole command line is one) reads each file once. The files name each
// other by absolute names in unquoted lines, which end at a blank: a short
// directory, whatever TMPDIR is.
TEST(ParameterStore, NestedParFilesGiveTheTableOfTheirExpansion) {
    TempDir dir(testsupport::kShortPath);
    std::mt19937 rng(44), pick(49);
    std::map<std::string, std::string> files;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    // Names of file f: plain, with "." and "/" to spare, through a
    // subdirectory, a link, a link to that link, a hard link.
    const auto spelling = [&](const std::string& f) {
        const std::string names[] = {dir.file(f), dir.path() + "/./" + f, dir.path() + "//" + f,
                                     dir.file("sub/../" + f), dir.file("l_" + f), dir.file("ll_" + f),
                                     dir.file("h_" + f)};
        const std::string& name = names[pick() % std::size(names)];
        files[name] = files.at(dir.file(f));
        return name;
    };
    const auto definitions = [&](int count) {
        std::string text;
        for (int k = 0; k < count; ++k) {
            const unsigned n = rng() % 3000;
            text += (n % 2 ? "name_" : "n") + std::to_string(n) + "=" + (rng() % 20 ? std::to_string(rng()) : "") + "\n";
        }
        return text;
    };
    const auto make = [&](const std::string& name, const std::vector<std::string>& named) {
        std::string text = definitions(50);
        for (const std::string& f : named) text += "par=" + spelling(f) + "\n" + definitions(1 + rng() % 40);
        files[dir.file(name)] = text;
        testsupport::write_file(dir.file(name), text);
        ASSERT_EQ(symlink(name.c_str(), dir.file("l_" + name).c_str()), 0);
        ASSERT_EQ(symlink(("l_" + name).c_str(), dir.file("ll_" + name).c_str()), 0);
        ASSERT_EQ(link(dir.file(name).c_str(), dir.file("h_" + name).c_str()), 0);
    };
    for (int k = 0; k < 4; ++k) make("leaf" + std::to_string(k), {});
    make("mid0", {"leaf0", "leaf1", "leaf0"});
    make("mid1", {"leaf2", "leaf0", "leaf3", "leaf2"});
    make("mid2", {"leaf1"});
    make("top", {"mid0", "leaf3", "mid1", "mid0", "mid2", "leaf1", "mid1"});
    const std::vector<std::string> words = {"a=1", "par=" + dir.file("top"), "n7=x", "par=" + spelling("mid1"),
                                            "par=" + spelling("top")};
    Definitions from_words, from_file, from_text;
    for (const std::string& w : words) expand_in_place(files, w + "\n", from_words);
    expand_in_place(files, files[dir.file("top")], from_file);
    // Names defined before the first par file, one of them again in the files.
    const std::string& leaf = files[dir.file("leaf0")];
    const std::string text = "early=1\n" + leaf.substr(0, leaf.find('\n') + 1) + "par=" + spelling("mid1") +
                             "\nn5=1\npar=" + spelling("top") + "\nname_9=2\n";
    expand_in_place(files, text, from_text);

    auto r = run_child([&] {
        const std::uint64_t before = getpar_files_read();
        testsupport::set_args(words);
        int v = 0;
        getch("a", "i", &v, 1);
        std::string why = differs_from_stores(getch_queue, getch_queue_size, from_words);
        // Every file is reached from top: the 8 files, each read once, also
        // by the command line, whose words name top and mid1 again.
        const std::uint64_t read = getpar_files_read();
        if (why.empty() && read - before != 8) why = "files read from the command line";
        hash_queue q = new_queue(hetch_queue_size);
        getpar_stack_par(dir.file("top").c_str());
        getpar_scan(q, hetch_queue_size);
        if (why.empty()) why = differs_from_stores(q, hetch_queue_size, from_file);
        if (why.empty() && getpar_files_read() - read != 8) why = "files read from top";
        hash_queue h = new_queue(new_history_queue_size);
        getpar_push_input(strdup(text.c_str()), 1);
        getpar_scan(h, new_history_queue_size);
        if (why.empty()) why = differs_from_stores(h, new_history_queue_size, from_text);
        if (why.empty() && getpar_files_read() - read != 16) why = "files read from the text";
        std::printf("%s", why.c_str());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

// Ten files each naming the next ten times: 10^9 places, a few hundred bytes
// of text. Read from the command line (and the last nine through a history)
// in well under a second, with the values of the nesting.
TEST(ParameterStore, TenFilesEachNamingTheNextTenTimes) {
    TempDir dir;
    for (int k = 1; k <= 10; ++k) {
        const std::string n = std::to_string(k);
        std::string text = "x=" + n + "\n";
        for (int i = 0; k < 10 && i < 10; ++i) text += "par=f" + std::to_string(k + 1) + "\n";
        testsupport::write_file(dir.file("f" + n), text + "y=" + n + "\n");
    }
    // The history is one text of the ten: it names the chain from f2.
    testsupport::write_file(dir.file("h"), "\t\ty=0\n\t\tpar=f2\n");
    testsupport::ChildOptions opt;
    opt.cwd = dir.path();
    opt.timeout_seconds = 30;
    auto r = run_child(
        [] {
            const auto t0 = std::chrono::steady_clock::now();
            testsupport::set_args({"par=f1"});
            int x = 0, y = 0, hx = 0, hy = 0;
            getch("x", "i", &x, 1);
            getch("y", "i", &y, 1);
            auxpar("x", "i", &hx, "h", 1);
            auxpar("y", "i", &hy, "h", 1);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%d %d %d %d %s", x, y, hx, hy, s < 1.0 ? "fast" : "slow");
            return 0;
        },
        opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "10 1 10 2 fast");
}

// Nesting limits hold for a file read before: one named again where its own
// nesting passes the ten texts, or one naming itself, ends the run as any
// nesting of more than ten texts does.
TEST(ParameterStore, FileNamedAgainTooDeep) {
    const auto chain = [](int depth) {
        // top names g (which names h), then c1 -> c2 -> ... -> c<depth>, which names g again.
        std::map<std::string, std::string> files = {{"top", "par=g\npar=c1\n"}, {"g", "par=h\nz=2\n"}, {"h", "z=1\n"}};
        const auto c = [](int k) { return std::string(1, 'c').append(std::to_string(k)); };
        for (int k = 1; k <= depth; ++k) files[c(k)] = k < depth ? std::string("par=").append(c(k + 1)) + "\n" : "z=0\npar=g\n";
        return files;
    };
    // g named again by its name, another spelling and a link: the same file.
    const std::map<std::string, std::string> links = {{"lg", "g"}, {"lf", "f"}};
    for (const std::string g : {"g", "./g", "lg"}) {
        const auto again = [&g](std::map<std::string, std::string> files) {
            for (auto& [name, text] : files)
                if (name[0] == 'c' && text.ends_with("par=g\n")) text.replace(text.size() - 2, 1, g);
            return files;
        };
        auto r = lookups({"par=top"}, again(chain(7)), {{"z", "i"}}, links);
        EXPECT_EQ(r.status, 0) << g << "\n" << r.err;
        EXPECT_EQ(r.out, "1:2\n") << g;
        r = lookups({"par=top"}, again(chain(8)), {{"z", "i"}}, links);
        EXPECT_EQ(r.status, 23) << g;
        EXPECT_EQ(r.err, "prog: too many nested par files\n") << g;
    }
    // Cycles, also through other names of a file.
    for (const char* back : {"f", "./f", "lf", "lg"}) {
        auto r = lookups({"par=f"}, {{"f", "z=1\npar=g\n"}, {"g", std::string("z=2\npar=") + back + "\n"}}, {{"z", "i"}},
                         links);
        EXPECT_EQ(r.status, 23) << back;
        EXPECT_EQ(r.err, "prog: too many nested par files\n") << back;
    }
}

// One file under many names (other spellings, links, a hard link) in one
// reading is read once and counts at each place as if read there.
TEST(ParameterStore, AFileIsReadOnceWhateverItsName) {
    TempDir dir(testsupport::kShortPath);  // an absolute name, unquoted, in a par file: no blank
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    const std::string b = "b=1\nname_1=x\npar=c\nb=2\nv=\n";
    const std::string c = "c=1\nname_1=y\n";
    const std::vector<std::string> names = {"b", "./b", ".//b", "././b", "sub/../b", dir.file("b"), "lb", "llb", "hb"};
    std::map<std::string, std::string> files = {{"b", b}, {"c", c}, {"./c", c}};
    std::string top;
    for (std::size_t k = 0; k < names.size(); ++k) {
        top += "t" + std::to_string(k) + "=" + std::to_string(k) + "\nb=t\npar=" + names[k] + "\n";
        files[names[k]] = b;
        if (k == 4) top += "par=./c\nname_1=z\n";
    }
    testsupport::write_file(dir.file("top"), top);
    testsupport::write_file(dir.file("b"), b);
    testsupport::write_file(dir.file("c"), c);
    ASSERT_EQ(symlink("b", dir.file("lb").c_str()), 0);
    ASSERT_EQ(symlink("lb", dir.file("llb").c_str()), 0);
    ASSERT_EQ(link(dir.file("b").c_str(), dir.file("hb").c_str()), 0);
    files["top"] = top;
    Definitions expected;
    expand_in_place(files, "par=top\n", expected);

    testsupport::ChildOptions opt;
    opt.cwd = dir.path();
    auto r = run_child(
        [&expected] {
            const std::uint64_t read = getpar_files_read();
            testsupport::set_args({"par=top"});
            int v = 0;
            getch("b", "i", &v, 1);
            std::printf("%s|%llu", differs_from_stores(getch_queue, getch_queue_size, expected).c_str(),
                        static_cast<unsigned long long>(getpar_files_read() - read));
            return 0;
        },
        opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "|3");
}
