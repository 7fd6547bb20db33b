/*
 * Shows a program's own documentation in a pager when it is started from a terminal without
 * arguments, then ends the process. doc() decides: it returns 0 if the program should run, else it
 * shows the lines collected in g_doc_head, a text passed to it, or a source file located by
 * find_doc(). Lines must be added before doc() is called, as showing them does not return. The
 * pager writes to standard error, which leaves standard output free of documentation.
 */
#include "vak_doc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "guarded_exit.h"
#include "vak_start.h"

namespace {

constexpr const char* kInstallBase = "/opt/VAK/vaklib/vaklib_base";
constexpr const char* kPipeFail = "doc() unable to pipe to more command\n";
constexpr const char* kPipeWriteFail = "doc() I/O error piping to more command\n";

_vak_self_doc* g_doc_head = nullptr;

std::vector<std::string> search_list() {
    // The order is the order of search, so directories from VAK_DOC_PATH come after the two fixed
    // ones.
    std::vector<std::string> list{kInstallBase, "/usr/local/VAK/src/"};
    if (const char* env = std::getenv("VAK_DOC_PATH")) {
        std::string s(env);
        std::size_t p = 0;
        for (;;) {
            std::size_t e = s.find(':', p);
            list.push_back(s.substr(p, e == std::string::npos ? std::string::npos : e - p));
            if (e == std::string::npos) break;
            p = e + 1;
        }
    }
    return list;
}

[[noreturn]] void end_shown() {
    core::guarded_exit(core::kExitDoc, [] {});
}

// Standard output onto standard error, so the pager writes there.
void stdout_to_stderr() {
    // Text still buffered would otherwise be written after dup2() and land on standard error.
    std::fflush(stdout);
    if (dup2(2, 1) < 0) {
        vak_syserr("doc()");
        vakerr("doc(): dup2 bomb\n");
    }
}

std::FILE* open_pager(const char* command) {
    std::FILE* p = popen(command, "w");
    if (!p) {
        vak_syserr("doc()");
        vakerr("%s", kPipeFail);
    }
    return p;
}

void check_pipe(std::FILE* p) {
    // The error flag of a stream stays set, so one check also covers earlier writes. Buffered text
    // fails only when written out, hence the fflush() before the final checks.
    if (std::ferror(p)) {
        vak_syserr("doc()");
        vakerr("%s", kPipeWriteFail);
    }
}

bool starts_with(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

[[noreturn]] void show_text(const char* text) {
    stdout_to_stderr();
    std::FILE* p = open_pager("more");
    for (const char* c = text; *c; ++c) std::fputc(*c, p);
    std::fflush(p);
    check_pipe(p);
    // pclose() waits until the user leaves the pager; the process must not end before that.
    pclose(p);
    end_shown();
}

[[noreturn]] void show_source(const char* name) {
    std::string path = find_doc(name);
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        vak_syserr("doc()");
        vakerr("doc() source not at  %s \n", name);
    }
    // Room for four characters and the NUL, enough for the longest mark of three.
    char first[5] = {};
    if (!std::fgets(first, sizeof first, f)) first[0] = '\0';
    const char* command = (starts_with(first, "!!$") || starts_with(first, "#$") ||
                           starts_with(first, "/*$"))
                              ? "DocCarve | /usr/bin/pod2text | more"
                              : "more";
    std::fclose(f);
    f = std::fopen(path.c_str(), "r");
    if (!f) {
        vak_syserr("doc()");
        vakerr("doc() source not at  %s \n", name);
    }
    stdout_to_stderr();
    std::FILE* p = open_pager(command);
    for (;;) {
        int c = std::getc(f);
        if (c == EOF) {
            if (std::ferror(f)) vakerr("doc() I/O error reading source file %s\n", name);
            break;
        }
        std::fputc(c, p);
        check_pipe(p);
        int next = std::getc(f);
        if (next == EOF) {
            if (std::ferror(f)) vakerr("doc() I/O error reading source file %s\n", name);
            break;
        }
        if ((next == '%' && (c == 'C' || c == 'c' || c == '!' || c == '#')) ||
            (next == '/' && c == '*'))
            break;
        std::ungetc(next, f);
    }
    std::fflush(p);
    check_pipe(p);
    pclose(p);
    std::fclose(f);
    end_shown();
}

}  // namespace

int redin() { return isatty(0) ? 0 : 1; }

int doc(const char* name) {
    if (vakxargc != 1 || redin()) return 0;
    if (g_doc_head) page_doc();
    if (!name) name = "";
    // A name that starts like a comment is taken as the documentation text itself and is not
    // looked up as a file.
    if (starts_with(name, "/*") || name[0] == '#' || name[0] == '!' || name[0] == 'c' ||
        name[0] == 'C')
        show_text(name);
    show_source(name);
}

std::optional<std::string> get_doc_path(int index) {
    std::vector<std::string> list = search_list();
    // The none past the last entry is what ends the loop in find_doc().
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return std::nullopt;
    return list[static_cast<std::size_t>(index)];
}

std::string find_doc(const char* name) {
    std::string n(name ? name : "");
    std::string part = n;
    if (!n.empty() && n[0] == '/') {
        std::size_t blen = std::strlen(kInstallBase);
        std::size_t m = n.size() < blen ? n.size() : blen;
        // An absolute name outside the install base is returned unchanged. One below it is cut to
        // its relative part, "plot/a.c" for instance, and tried in each directory of the list.
        if (n.compare(0, m, kInstallBase, m) != 0) return n;
        std::size_t p = m;
        while (p < n.size() && n[p] == '/') ++p;
        part = n.substr(p);
    }
    for (int i = 0;; ++i) {
        std::optional<std::string> dir = get_doc_path(i);
        if (!dir) break;
        std::string candidate = *dir + "/" + part;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return n;
}

_vak_self_doc* get_last_doc_line() {
    auto* rec = static_cast<_vak_self_doc*>(std::calloc(1, sizeof(_vak_self_doc)));
    if (!rec) vakerr("vak_add_doc_line: out of memory\n");
    // Walking the address of each link makes an empty list no special case.
    _vak_self_doc** tail = &g_doc_head;
    while (*tail) tail = &(*tail)->next;
    *tail = rec;
    return rec;
}

void vak_add_doc_line(const char* line) {
    _vak_self_doc* rec = get_last_doc_line();
    // The line is copied, so the caller may reuse its buffer.
    rec->line = strdup(line ? line : "");
    if (!rec->line) vakerr("vak_add_doc_line: out of memory\n");
}

void page_doc() {
    const char* pager = std::getenv("PAGER");
    // The redirection is part of the shell command, so standard output of this process stays as it
    // is.
    std::string command = pager ? std::string(pager) + " 1>&2" : std::string("more 1>&2");
    std::fflush(stdout);
    std::FILE* p = open_pager(command.c_str());
    for (_vak_self_doc* r = g_doc_head; r; r = r->next) {
        std::fputs(r->line ? r->line : "", p);
        std::fputc('\n', p);
    }
    pclose(p);
    end_shown();
}
