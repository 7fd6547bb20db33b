// The sandbox of the targets that open data sets. The library is started as
// in fuzz_start.cpp; standard input and output are /dev/null, and each input
// runs in a private directory. A shell pipeline never runs here: the only
// names that reach one come from the input's histories, so reaching popen is
// a finding (abort). Connections fail at once (no network, no waits).
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "fuzz_files.h"
#include "fuzz_input.h"
#include "vak_stream.h"

extern "C" std::FILE* __wrap_popen(const char* command, const char*) {
    std::fprintf(stderr, "popen reached with a name from a history: \"%s\"\n", command);
    std::abort();
}

extern "C" int __wrap_connect(int, const struct sockaddr*, socklen_t) {
    errno = ECONNREFUSED;
    return -1;
}

namespace {

char g_dir[] = "/tmp/wemva-fuzz.XXXXXX";

int remove_one(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

int g_home = -1;

struct Sandbox {
    Sandbox() {
        g_home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (g_home < 0 || !mkdtemp(g_dir)) std::abort();
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) std::abort();
        close(null);
        std::atexit([] { nftw(g_dir, remove_one, 8, FTW_DEPTH | FTW_PHYS); });
    }
};

const Sandbox sandbox;

}  // namespace

namespace fuzz {

InPrivateDir::InPrivateDir() {
    if (chdir(g_dir) != 0) std::abort();
}

InPrivateDir::~InPrivateDir() {
    if (fchdir(g_home) != 0) std::abort();
}

std::vector<std::string> sections(const std::uint8_t* data, std::size_t size, std::size_t count) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (out.size() + 1 < count) {
        const std::size_t at = in.find("\n%%\n", start);
        if (at == std::string_view::npos) break;
        out.emplace_back(in.substr(start, at + 1 - start));
        start = at + 4;
    }
    out.emplace_back(in.substr(std::min(start, in.size())));
    out.resize(count);
    return out;
}

void put_file(const char* name, const std::string& text) {
    std::FILE* f = std::fopen(name, "wb");
    if (!f) std::abort();
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
    std::fclose(f);
}

void set_words(const std::string& text, const std::vector<std::string>& fixed) {
    std::fill(std::begin(getch_queue), std::end(getch_queue), nullptr);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (word.find_first_of("|:") == std::string::npos) getch_add_string(word.c_str());
        start = end + 1;
    }
    for (const auto& w : fixed) getch_add_string(w.c_str());
}

void close_all_tags() {
    while (streaminf* s = vakstr_head()) {
        const std::string tag = s->tagname;
        try {
            auxclose(tag.c_str());
        } catch (const Fatal&) {
        }
        if (vakstr_head() == s) {
            // A close that failed half-way: drop the record all the same.
            vakstr_del(s);
            delete s;
        }
    }
}

}  // namespace fuzz
