/*
 * Starts programs under unusual conditions and reads what an ELF file says of its own start. A
 * why_no_ function first tells whether an empty directory can be had here; only after an empty
 * answer may empty_dir_words, which the /proc functions build on, be called. It puts the words
 * cached by empty_dir_prefix before the command, and run_program runs the whole. run_in_pty forks
 * by itself and gathers what the program writes to its terminal.
 */
#include "program_starts.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

namespace testsupport {

namespace {

// The words that start a command in a mount namespace of its own with a new,
// empty file system on `dir` (the command follows them), or none when that
// is not allowed. Without the right to make a mount namespace, a user
// namespace that maps the user to root gives it.
const std::optional<std::vector<std::string>>& empty_dir_prefix(const std::string& dir) {
    // Kept for the life of the process, one entry per directory. The entry is made empty before
    // the attempts, so a failure is remembered as well and not tried again; references into a
    // std::map stay valid when others are added.
    static std::map<std::string, std::optional<std::vector<std::string>>> prefixes;
    if (const auto known = prefixes.find(dir); known != prefixes.end()) return known->second;
    auto& prefix = prefixes[dir];
    const std::string unshare = find_on_path("unshare");
    if (unshare.empty()) return prefix;
    // The words after the script: the directory, pairs of directories to
    // bind, "--", then the command.
    const std::string script =
        "dir=$1; shift; while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 125; shift 2; done; shift; "
        "mount -t tmpfs none \"$dir\" && exec \"$@\"";
    // Plain namespace first, then one with the user mapped to root. The script makes the bind
    // mounts before it covers dir, so a source below dir can still be reached, and ends with 125
    // when a bind fails.
    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"--mount", "--fork"},
          std::vector<std::string>{"--map-root-user", "--mount", "--fork"}}) {
        std::vector<std::string> words = {unshare};
        words.insert(words.end(), flags.begin(), flags.end());
        // The sh after the script is its $0, so dir becomes $1. For /proc and a bind of /a on /b
        // the whole reads: unshare --mount --fork sh -c script sh /proc /a /b -- command.
        words.insert(words.end(), {"sh", "-c", script, "sh", dir});
        std::vector<std::string> probe = words;
        probe.insert(probe.end(), {"--", "sh", "-c", "[ -z \"$(ls -A \"$1\")\" ]", "sh", dir});
        if (run_program(unshare, probe).status == 0) {
            prefix = words;
            break;
        }
    }
    return prefix;
}

}  // namespace

// Name OMP_NUM_THREADS and value 4 give OMP_NUM_THREADS='4' in a libomp build and OMP_NUM_THREADS
// = '4' in others.
std::string omp_shown(const std::string& name, const std::string& value) {
#if defined(WEMVA_OMP_LIBOMP)
    return name + "='" + value + "'";
#else
    return name + " = '" + value + "'";
#endif
}

// Walks the program headers to the first PT_INTERP. A file that cannot be read, is not 64-bit or
// names no interpreter, such as a static program, gives an empty string.
std::string program_interpreter(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh) || eh.e_ident[EI_CLASS] != ELFCLASS64) return "";
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        f.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<std::uint64_t>(i) * eh.e_phentsize));
        if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return "";
        if (ph.p_type != PT_INTERP) continue;
        std::string interp(ph.p_filesz, '\0');
        f.seekg(static_cast<std::streamoff>(ph.p_offset));
        if (!f.read(interp.data(), static_cast<std::streamsize>(interp.size()))) return "";
        return interp.c_str();  // without its NUL
    }
    return "";
}

// Gives the DT_RPATH and DT_RUNPATH entries, split at colons, in the order of the dynamic section.
// Without a dynamic segment p_filesz stays 0, the loop over it does not run and the list is empty.
std::vector<std::string> library_search_path(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh) || eh.e_ident[EI_CLASS] != ELFCLASS64) return {};
    auto read_at = [&f](std::uint64_t offset, void* to, std::size_t size) {
        f.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(f.read(static_cast<char*>(to), static_cast<std::streamsize>(size)));
    };
    std::vector<Elf64_Phdr> loads;
    Elf64_Phdr dynamic{};
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!read_at(eh.e_phoff + static_cast<std::uint64_t>(i) * eh.e_phentsize, &ph, sizeof ph)) return {};
        if (ph.p_type == PT_LOAD) loads.push_back(ph);
        if (ph.p_type == PT_DYNAMIC) dynamic = ph;
    }
    // The string table is named by its address: its file offset is found
    // through the loaded segment that holds it.
    std::uint64_t strtab = 0;
    // Only offsets are collected at first, as the string table's address may come after them in
    // the section.
    std::vector<std::uint64_t> names;
    for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic.p_filesz; off += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d{};
        if (!read_at(dynamic.p_offset + off, &d, sizeof d) || d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
        if (d.d_tag == DT_RPATH || d.d_tag == DT_RUNPATH) names.push_back(d.d_un.d_val);
    }
    std::uint64_t strtab_offset = 0;
    // For an address 0x1200 in a segment with p_vaddr 0x1000 and p_offset 0x800 the file offset is
    // 0xa00.
    for (const Elf64_Phdr& l : loads)
        if (strtab >= l.p_vaddr && strtab < l.p_vaddr + l.p_filesz) strtab_offset = strtab - l.p_vaddr + l.p_offset;
    std::vector<std::string> entries;
    for (std::uint64_t name : names) {
        std::string text;
        f.seekg(static_cast<std::streamoff>(strtab_offset + name));
        std::getline(f, text, '\0');
        // Empty pieces are kept: a::b gives a, an empty entry and b.
        for (std::size_t p = 0;; ) {
            const std::size_t e = text.find(':', p);
            entries.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
            if (e == std::string::npos) break;
            p = e + 1;
        }
    }
    return entries;
}

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t p = 0; p <= dirs.size();) {
        std::size_t e = dirs.find(':', p);
        if (e == std::string::npos) e = dirs.size();
        // An empty element means the current directory, as in a shell: /a::/b tries /a, . and /b.
        const std::string dir = e > p ? dirs.substr(p, e - p) : ".";
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        p = e + 1;
    }
    return "";
}

#if defined(WEMVA_SANITIZE)
constexpr const char* kSanitizer = "the sanitizer runtime of this build";
#else
constexpr const char* kSanitizer = nullptr;
#endif

std::string find_valgrind(std::string& why) {
    if (kSanitizer) {
        why = std::string(kSanitizer) + " cannot run under valgrind";
        return "";
    }
    const std::string path = find_on_path("valgrind");
    if (path.empty()) why = "no valgrind on the path";
    return path;
}

// The lookup and the /proc rule come before empty_dir_prefix, which starts processes on its first
// call for dir.
std::string why_no_empty_dir(const std::string& dir) {
    if (kSanitizer && dir == "/proc") return std::string(kSanitizer) + " needs /proc";
    if (find_on_path("unshare").empty()) return "no unshare on the path";
    if (!empty_dir_prefix(dir)) return "unshare may not make a mount namespace with an empty " + dir + " here";
    return "";
}

std::vector<std::string> empty_dir_words(const std::string& dir, const std::string& path,
                                         const std::vector<std::string>& argv, const BindMounts& binds) {
    // The caller must first have had an empty answer from why_no_empty_dir for dir, as the
    // optional has no value otherwise.
    std::vector<std::string> words = *empty_dir_prefix(dir);
    for (const auto& [source, target] : binds) words.insert(words.end(), {source, target});
    words.insert(words.end(), {"--", path});
    // path takes the place of argv[0], so {p, -x} adds only -x; an empty argv adds nothing.
    if (!argv.empty()) words.insert(words.end(), argv.begin() + 1, argv.end());
    return words;
}

std::string why_no_empty_proc() { return why_no_empty_dir("/proc"); }

std::vector<std::string> without_proc_words(const std::string& path, const std::vector<std::string>& argv,
                                            const BindMounts& binds) {
    return empty_dir_words("/proc", path, argv, binds);
}

ChildResult run_without_proc(const std::string& path, const std::vector<std::string>& argv,
                             const ChildOptions& opt, const BindMounts& binds) {
    const std::vector<std::string> words = without_proc_words(path, argv, binds);
    return run_program(words[0], words, opt);
}

PtyResult run_in_pty(const std::string& path, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, const std::string& cwd,
                     bool stdout_null) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (stdout_null) {
            int fd = open("/dev/null", O_WRONLY);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    PtyResult r;
    char buf[4096];
    // waited counts silent polls of 100 ms over the whole run and is not reset by output, so 300
    // of them end the reading after 30 s of silence in all.
    for (int waited = 0; waited < 300;) {
        pollfd p{master, POLLIN, 0};
        int rc = poll(&p, 1, 100);
        if (rc == 0) {
            ++waited;
            continue;
        }
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child side is closed
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    int st = 0;
    // A program still running when the reading stops is killed, and its status is then 128 + 9 =
    // 137.
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The terminal turns a newline into a carriage return and a newline.
    std::erase(r.out, '\r');
    return r;
}

}  // namespace testsupport
