#include "program_starts.h"

#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace testsupport {

namespace {

// The words that start a command in a mount namespace of its own with an
// empty /proc (the command follows them), or none when that is not allowed.
// Without the right to make a mount namespace, a user namespace that maps
// the user to root gives it.
const std::optional<std::vector<std::string>>& empty_proc_prefix() {
    static const std::optional<std::vector<std::string>> prefix = []() -> std::optional<std::vector<std::string>> {
        const std::string unshare = find_on_path("unshare");
        if (unshare.empty()) return std::nullopt;
        const std::string script = "mount -t tmpfs none /proc && exec \"$@\"";
        for (const std::vector<std::string>& flags :
             {std::vector<std::string>{"--mount", "--fork"},
              std::vector<std::string>{"--map-root-user", "--mount", "--fork"}}) {
            std::vector<std::string> words = {unshare};
            words.insert(words.end(), flags.begin(), flags.end());
            words.insert(words.end(), {"sh", "-c", script, "sh"});
            std::vector<std::string> probe = words;
            probe.insert(probe.end(), {"sh", "-c", "test ! -e /proc/self"});
            if (run_program(unshare, probe).status == 0) return words;
        }
        return std::nullopt;
    }();
    return prefix;
}

}  // namespace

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

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t p = 0; p <= dirs.size();) {
        std::size_t e = dirs.find(':', p);
        if (e == std::string::npos) e = dirs.size();
        const std::string dir = e > p ? dirs.substr(p, e - p) : ".";
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        p = e + 1;
    }
    return "";
}

#if defined(__SANITIZE_ADDRESS__)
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

std::string why_no_empty_proc() {
    if (kSanitizer) return std::string(kSanitizer) + " needs /proc";
    if (find_on_path("unshare").empty()) return "no unshare on the path";
    if (!empty_proc_prefix()) return "unshare may not make a mount namespace with an empty /proc here";
    return "";
}

ChildResult run_without_proc(const std::string& path, const std::vector<std::string>& argv,
                             const ChildOptions& opt) {
    std::vector<std::string> words = *empty_proc_prefix();
    words.push_back(path);
    if (!argv.empty()) words.insert(words.end(), argv.begin() + 1, argv.end());
    return run_program(words[0], words, opt);
}

}  // namespace testsupport
