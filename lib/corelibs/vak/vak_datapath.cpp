/*
 * Settles where the data of a data set go and what their files are called, then opens the stream
 * on that name. The functions that open a stream set info->dataname before they call init_io(). An
 * output name comes from a parameter or a pipe rule if one applies, else from datapath(), whose
 * text makenames() splits at ';' and joins again as full file names. datapath() takes the first
 * source that answers, so the order of its tests is the order of precedence. The parser and the
 * name planner work on their arguments alone, without reading files or parameters.
 */
#include "vak_datapath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vakdp {

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece.
// The result is therefore never empty, and makenames() has at least one prefix to work with.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t p = text.find(sep, start);
        out.emplace_back(text.substr(start, p == std::string_view::npos ? p : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// With neither character present p is npos and the whole name is copied. "node7.cluster" gives
// "node7", so the host words in a ".datapath" file must be in this short form to match.
std::string short_host(std::string_view host) {
    std::size_t p = host.find_first_of(". ");
    return std::string(host.substr(0, p));
}

namespace {

// Compares characters directly, so the answer does not depend on the locale and a negative char
// needs no cast, as it would with isspace().
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Next whitespace-separated word from pos, or none at the end.
std::optional<std::string_view> next_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    if (pos >= text.size()) return std::nullopt;
    std::size_t s = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    return text.substr(s, pos - s);
}

constexpr std::string_view kPathKey = "datapath=";

// Matches "datapath=" then a word (the word may follow blanks).
std::optional<std::string> keyed_word(std::string_view text, std::size_t& pos) {
    // pos may equal the text size, which gives an empty view and no match; a larger pos would
    // throw, and next_word() never goes past the end. Without a match pos stays where it was.
    if (text.substr(pos, kPathKey.size()) != kPathKey) return std::nullopt;
    pos += kPathKey.size();
    auto w = next_word(text, pos);
    if (!w) return std::nullopt;
    return std::string(*w);
}

}  // namespace

// The first entry is the default and each later one is a host name with its own entry. For
// "datapath=/a/ n1 datapath=/b/ n2 datapath=/c/", host n1 gets /b/ and host n9 gets /a/.
std::optional<std::string> parse_datapath_text(std::string_view text, std::string_view host) {
    std::size_t pos = 0;
    auto first = keyed_word(text, pos);
    if (!first) return std::nullopt;
    std::string result = *first;
    while (true) {
        auto h = next_word(text, pos);
        if (!h) break;
        while (pos < text.size() && is_space(text[pos])) ++pos;
        auto p = keyed_word(text, pos);
        // A host word without a proper entry after it ends the scan; what was found up to there
        // still stands.
        if (!p) break;
        // The scan goes on after a match, so the last entry for a host wins.
        if (*h == host) result = *p;
    }
    return result;
}

// getlogin() can give nothing when there is no login terminal, hence the two further sources.
// Empty login names and an empty USER are passed over.
std::optional<std::string> user_name() {
    if (const char* l = getlogin(); l && *l) return std::string(l);
    if (const char* u = std::getenv("USER"); u && *u) return std::string(u);
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_name) return std::string(pw->pw_name);
    return std::nullopt;
}

// The final "_" is the start of a file name, not a directory: user "ann" and tail "x.H" lead to
// "/tmp//ann/_x.H@".
std::string default_path(const std::string& user) { return "/tmp//" + user + "/_"; }
std::string default_dir(const std::string& user) { return "/tmp//" + user + "/"; }

// Fills each prefix until its directory size is reached or nfiles names exist; k runs on across
// prefixes. With two prefixes, nfiles 5, dirsize 10 and filesize 4, the first takes three files
// (4, 8, 12) and the second the other two.
std::vector<std::string> plan_names(const std::vector<std::string>& prefixes,
                                    const std::string& tail, int nfiles,
                                    const std::vector<std::int64_t>& dirsize,
                                    const std::vector<std::int64_t>& filesize) {
    // A list shorter than needed repeats its last value. It must not be empty, as size() - 1 would
    // wrap around; makenames() puts a default into an empty list first.
    auto at = [](const std::vector<std::int64_t>& v, std::size_t i) { return v[i < v.size() ? i : v.size() - 1]; };
    std::vector<std::string> names;
    std::size_t k = 0;
    for (std::size_t d = 0; d < prefixes.size(); ++d) {
        std::int64_t sum = 0;
        // The test comes after the body, so each prefix gets one file even when nfiles is already
        // reached. The result can thus be longer than nfiles.
        do {
            // The first file has a bare "@", the following ones "@1", "@2" and so on.
            names.push_back(prefixes[d] + tail + "@" + (k == 0 ? std::string() : std::to_string(k)));
            sum += at(filesize, k);
            ++k;
        } while (sum < at(dirsize, d) && static_cast<std::int64_t>(k) < nfiles);
    }
    return names;
}

}  // namespace vakdp

#include "keep_1_sys.h"
#include "vak_format.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_par.h"
#include "vak_start.h"


namespace vakdp {

std::optional<std::string> param_string(const char* name) {
    for (std::size_t room = 4096;; room *= 4) {
        // The byte beyond room stays zero, so strlen() stops inside the buffer even when all of
        // room is filled.
        std::string buf(room + 1, '\0');
        if (getch(name, "s", buf.data(), room) == 0) return std::nullopt;
        std::size_t len = std::strlen(buf.c_str());
        // A text that fills room may have been cut, so it is read again into a buffer four times
        // as large: 4096 characters are accepted only in the round with 16384.
        if (len < room) {
            buf.resize(len);
            return buf;
        }
    }
}

std::vector<std::int64_t> param_ints(const char* name) {
    std::vector<int> v(kMaxDataFiles + 1);
    int n = getch(name, "d", v.data(), v.size());
    std::vector<std::int64_t> out;
    // The count is checked against the buffer as well, so a larger one cannot lead past its end. A
    // count of zero or less gives an empty list.
    for (int i = 0; i < n && i < static_cast<int>(v.size()); ++i) out.push_back(v[i]);
    return out;
}

bool in_default_dir(const std::string& name) {
    auto user = user_name();
    if (!user) return false;
    // Both spellings count, the doubled slash of default_dir() and the plain one. The slash at the
    // end keeps user "ann" from matching "/tmp/anna/x".
    const std::string a = default_dir(*user), b = "/tmp/" + *user + "/";
    return name.compare(0, a.size(), a) == 0 || name.compare(0, b.size(), b) == 0;
}

bool private_or_missing(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();  // lstat must not follow a link
    struct stat st;
    if (lstat(d.c_str(), &st) != 0) return true;
    // lstat() reports a link as a link, so a link to a directory fails S_ISDIR and gives false.
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

namespace {

// dir as a user would type it, without doubled slashes or a trailing one
// ("/tmp//u/" is /tmp/u).
std::string shown_dir(const std::string& dir) {
    std::string s;
    for (char c : dir)
        if (c != '/' || s.empty() || s.back() != '/') s += c;
    // A lone "/" is the root directory and must stay.
    if (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

void check_private_dir(const std::string& dir, const std::string& tag, bool creating) {
    const std::string d = shown_dir(dir);
    struct stat st;
    // This has to come before the general test, because private_or_missing() answers true for a
    // missing directory.
    if (creating && lstat(d.c_str(), &st) != 0 && errno == ENOENT)
        vakerr("data directory %s for tag \"%s\" does not exist: make it with mkdir -m 700 %s, or give "
               "datapath=DIR/\n",
               d.c_str(), tag.c_str(), d.c_str());
    if (!private_or_missing(dir))
        vakerr("data directory %s/ for tag \"%s\" must be a directory of your own, not writable by others\n",
               d.c_str(), tag.c_str());
}

}  // namespace vakdp

namespace {

// The host name that picks a line of a ".datapath" file.
std::string this_host() {
    utsname u;
    if (uname(&u) != 0) {
        vak_syserr("trying to get hostname");
        vakerr(" Error calling uname ");
    }
    return vakdp::short_host(u.nodename);
}

}  // namespace

std::string& readpath(const std::string& text, std::string& buf) {
    auto p = vakdp::parse_datapath_text(text, this_host());
    if (!p) vakerr(" Error reading .datapath file");
    buf = *p;
    return buf;
}

namespace {

// The target of the link name in dir, with the link's own status in ls; ""
// when it cannot be read.
std::string link_target(int dir, const std::string& name, struct stat& ls) {
    std::string t;
    // O_PATH with O_NOFOLLOW opens the link itself. Status and target are then both read through
    // this descriptor, so they belong to the same link even if the name is replaced meanwhile.
    const int lfd = vaksys::openat_retried(dir, name, O_PATH | O_NOFOLLOW);
    // ls is not filled on this path; the empty result tells the caller not to look at it.
    if (lfd < 0) return t;
    if (fstat(lfd, &ls) == 0 && S_ISLNK(ls.st_mode)) {
        t.assign(PATH_MAX, '\0');
        const ssize_t n = readlinkat(lfd, "", t.data(), t.size());
        // readlinkat() adds no NUL and cuts a long target silently, so a count that fills the
        // buffer is treated as unreadable.
        t.resize(n > 0 && n < PATH_MAX ? static_cast<std::size_t>(n) : 0);
    }
    close(lfd);
    return t;
}

// The ".datapath" file of directory dir (name in messages) opened for
// reading without waiting, or -1 when there is none to use: none can be
// opened, or the one there belongs neither to the user nor to the
// directory's owner in a directory others can write (skipped with a warning
// naming it). A link is judged by its own owner, then followed.
int open_datapath_file(const std::string& dir, const std::string& name) {
    // Holding the directory open makes the status check and the lookups below refer to one and the
    // same directory.
    const int dfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    struct stat ds, es;
    std::string target;
    int fd = -1;
    if (fstat(dfd, &ds) == 0) {
        // O_NONBLOCK keeps a FIFO of this name from blocking the open. O_NOFOLLOW makes a link
        // fail with ELOOP, which sends it to the branch that examines the link.
        fd = vaksys::openat_retried(dfd, ".datapath", O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
        if (fd >= 0 && fstat(fd, &es) != 0) {
            close(fd);
            fd = -1;
        } else if (fd < 0 && errno == ELOOP) {
            target = link_target(dfd, ".datapath", es);
        }
    }
    // es holds a status only when a file was opened or a link target was read, so that condition
    // must be tested before es is used.
    if ((fd >= 0 || !target.empty()) && !vaksys::trusted_in(ds, es)) {
        std::fprintf(stderr,
                     "warning: data path file %s belongs to another user in a directory writable by others; "
                     "it is not used\n",
                     name.c_str());
        if (fd >= 0) close(fd);
        fd = -1;
        target.clear();
    }
    // A relative target is looked up from the directory that holds the link. O_NOFOLLOW is absent
    // here, so further links are followed.
    if (!target.empty()) fd = vaksys::openat_retried(dfd, target, O_RDONLY | O_NONBLOCK);
    close(dfd);
    return fd;
}

// The data path of the ".datapath" file of dir into buf; false when there is
// none to use.
bool datapath_in(const std::string& dir, const std::string& name, std::string& buf) {
    const int fd = open_datapath_file(dir, name);
    if (fd < 0) return false;
    // Read as any named file (regular, bounded, never waited for).
    const std::string text = read_opened_file(fd, name.c_str(), "data path file");
    // Names are C text: a NUL would cut the key at the start, or the path,
    // short.
    const std::string_view head = std::string_view(text).substr(0, vakdp::kPathKey.size());
    if (head != vakdp::kPathKey && head.find('\0') != std::string_view::npos)
        vakerr("data path file %s holds a NUL byte in its \"datapath=\" key\n", name.c_str());
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
        // The parser sees the whole text, NULs included, so this finds a NUL only in the path
        // chosen for this host.
        if (const auto p = vakdp::parse_datapath_text(text, this_host()); p && p->find('\0') != std::string::npos)
            vakerr("data path file %s holds a NUL byte in its data path\n", name.c_str());
        // Any other NUL, in a line this host skips or not.
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
        vakerr("data path file %s holds a NUL byte in line %td\n", name.c_str(), line);
    }
    std::string path;
    readpath(text, path);
    buf = path;
    return true;
}

}  // namespace

// The first source found is final, even with an empty value: DATAPATH set to nothing gives an
// empty path and no file is looked for.
std::string& datapath(std::string& buf) {
    if (auto p = vakdp::param_string("datapath")) return buf = *p;
    if (const char* e = std::getenv("DATAPATH")) return buf = e;
    if (datapath_in(".", ".datapath", buf)) return buf;
    if (const char* home = std::getenv("HOME")) {
        // An empty HOME stands for the root directory, which agrees with the "/.datapath" shown in
        // messages.
        if (datapath_in(*home ? home : "/", std::string(home) + "/.datapath", buf)) return buf;
    }
    if (auto user = vakdp::user_name()) buf = vakdp::default_path(*user);
    return buf;
}

std::string vak_tail(const std::string& name) {
    std::size_t p = name.rfind('/');
    return p == std::string::npos ? name : name.substr(p + 1);
}

int fullnm(std::string& name, std::size_t capacity) {
    // A '$' name is left alone because its variable is still to be expanded, possibly to an
    // absolute path.
    if (!name.empty() && (name[0] == '/' || name[0] == '$')) {
        // The added 1 is room for a closing NUL, so a capacity of 4096 admits 4095 characters.
        if (name.size() + 1 > capacity)
            vakerr("fullnm(): name of %zu characters does not fit %zu: %s\n", name.size(), capacity - 1,
                   name.c_str());
        return 0;
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
        cwd[0] = '\0';  // contents undefined after a failure
        vak_syserr("fullnm:");
        vakerr("fullnm(): %d, %s\n", 4096, cwd);
    }
    std::string dir = cwd;
    // Drops an automounter prefix: "/tmp_mnt/home/u" becomes "/home/u".
    if (dir.compare(0, 8, "/tmp_mnt") == 0) dir.erase(0, 8);
    std::string full = dir + "/" + name;
    if (full.size() + 1 > capacity)
        vakerr("fullnm(): name of %zu characters does not fit %zu: %s\n", full.size(), capacity - 1,
               full.c_str());
    name = full;
    return 0;
}

std::string expand_name(const std::string& name) {
    std::string s = name;
    if (s.compare(0, 2, "./") != 0) fullnm(s, 4096);
    return s;
}

// Returns the length of the name found, 0 when the current directory has no entry for the file,
// and -1 on an error or a name longer than capacity. buf is empty unless a name was found.
int findnm(int fd, std::string& buf, std::size_t capacity) {
    buf.clear();
    struct stat fst, dst;
    if (fstat(fd, &fst) != 0 || stat(".", &dst) != 0) {
        vak_syserr("findnm");
        return -1;
    }
    // Inode numbers are unique only within one device, so the search below makes sense only when
    // file and directory share it.
    if (fst.st_dev != dst.st_dev) return 0;
    DIR* d = opendir(".");
    if (!d) {
        vak_syserr("findnm");
        return -1;
    }
    int result = 0;
    while (dirent* e = readdir(d)) {
        // With several hard links, the first one readdir() delivers gives the name.
        if (e->d_ino != fst.st_ino) continue;
        std::size_t len = std::strlen(e->d_name);
        if (len > capacity) {
            result = -1;
        } else {
            buf = e->d_name;
            result = static_cast<int>(len);
        }
        break;
    }
    closedir(d);
    return result;
}

void mkrandom_string(const std::string& in, std::string& out) {
    // Working on a copy lets in and out be the same string, as in makenames().
    std::string tmpl = in + "XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        vak_syserr("mkrandom_string");
        vakerr("mkrandom_string(): unable to make a unique name from %s\n", in.c_str());
    }
    close(fd);
    // mkstemp() has created the file, which shows that the name was free; only the name is wanted,
    // so the file goes again.
    unlink(tmpl.c_str());
    out = tmpl;
}

std::optional<std::string> envhead(const std::string& name) {
    if (name.empty() || name[0] != '$') return std::nullopt;
    std::size_t slash = name.find('/');
    // "$DATA/x" has its slash at 5, so four characters from 1 give "DATA". Without a slash all
    // after the '$' is the variable.
    return name.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
}

std::string makenames(const std::string& path, const std::string& tail, bool randomise) {
    int nfiles = 1;
    getch("nfiles", "d", &nfiles, 1);
    if (nfiles > kMaxDataFiles) vakerr("nfiles to large, max %d \n", kMaxDataFiles);
    auto dirsize = vakdp::param_ints("dirsize");
    // With both defaults a prefix is full after 10 files (9999990 against 9999000). nfiles=25 thus
    // gives 10 files on one prefix, and 10, 10 and 5 on three.
    if (dirsize.empty()) dirsize.push_back(9999000);
    auto filesize = vakdp::param_ints("filesize");
    if (filesize.empty()) filesize.push_back(999999);
    auto names = vakdp::plan_names(vakdp::split(path, ';'), tail, nfiles, dirsize, filesize);
    // The check of nfiles above is not enough, since a long data path adds at least one file for
    // each prefix.
    if (names.size() > static_cast<std::size_t>(kMaxDataFiles))
        vakerr("makenames(): %zu data files for the data path, max %d \n", names.size(), kMaxDataFiles);
    std::string joined;
    for (auto& n : names) {
        std::string name = expand_name(n);
        if (randomise) mkrandom_string(name, name);
        if (!joined.empty()) joined += ';';
        joined += name;
    }
    return joined;
}

// ------------------------------------------------------------ record names

std::optional<std::string> vakdp::history_string(streaminf* info, const char* name) {
    // Same growing buffer as in param_string(), but the text is looked up in the history of info.
    for (std::size_t room = 4096;; room *= 4) {
        std::string buf(room + 1, '\0');
        if (vakstrpar(info, name, "s", buf.data(), room) == 0) return std::nullopt;
        std::size_t len = std::strlen(buf.c_str());
        if (len < room) {
            buf.resize(len);
            return buf;
        }
    }
}

namespace {

// The value of the variable at the head of a "$VAR/..." name: the
// environment, the parameters, then the record's history.
std::optional<std::string> variable_value(const std::string& var, streaminf* info, bool* from_history) {
    if (const char* e = std::getenv(var.c_str())) return std::string(e);
    if (auto p = vakdp::param_string(var.c_str())) return p;
    // The history is searched only for records of these three kinds, the ones that can be read.
    if (info &&
        (info->entrytype == STREAMIN || info->entrytype == STREAMINOUT || info->entrytype == STREAMSCR)) {
        auto h = vakdp::history_string(info, var.c_str());
        if (h && from_history) *from_history = true;
        return h;
    }
    return std::nullopt;
}

std::string with_rest(const std::string& value, const std::string& name) {
    std::size_t slash = name.find('/');
    // The rest keeps its slash: value "/data" and name "$D/x" give "/data/x".
    return value + (slash == std::string::npos ? std::string() : name.substr(slash));
}

}  // namespace

std::string expand_info(const std::string& name, streaminf* info, bool* from_history) {
    // Cleared first, because variable_value() only ever sets it to true.
    if (from_history) *from_history = false;
    auto var = envhead(name);
    if (!var) return name;
    auto value = variable_value(*var, info, from_history);
    if (!value) vakerr("Unable to obtain pathname variable %s\n", var->c_str());
    return with_rest(*value, name);
}

std::optional<std::string> vakdp::expand_known(const std::string& name, streaminf* info) {
    auto var = envhead(name);
    if (!var) return name;
    // An input without history text has no entries to look in.
    if (info && info->entrytype == STREAMIN && !info->headerbuf) info = nullptr;
    auto value = variable_value(*var, info, nullptr);
    if (!value) return std::nullopt;
    return with_rest(*value, name);
}

std::string expandnm(const std::string& name, const char* tag, bool* from_history) {
    return expand_info(name, tag ? tag_info(tag, TAG_IN) : nullptr, from_history);
}

void open_instream(streaminf* info) {
    std::optional<std::string> in;
    // The command line can replace the data name for the tag "in" alone; other tags rely on their
    // history.
    if (info->tagname == "in") in = vakdp::param_string("in");
    if (!in) in = vakdp::history_string(info, "in");
    if (!in) {
        // Without a data name the stream is marked invalid and init_io() is not called.
        info->format_num = -1;
        info->valid = 0;
        return;
    }
    if (*in == "stdin")
        info->dataname = info->tagname == "in" ? "stdin" : "follow_hdr";
    else
        info->dataname = *in;
    if (auto fmt = vakdp::history_string(info, "data_format")) {
        info->format_num = known_format_num(fmt->c_str());
    } else {
        info->format_num = 0;
    }
    init_io(info);
}

void open_inoutstream(streaminf* info) {
    std::optional<std::string> in;
    if (info->headerbuf) in = vakdp::history_string(info, "in");
    // A missing "in" and the value "-1" both mean that no data file exists yet, so a new name is
    // made.
    info->dataname = (in && *in != "-1") ? *in : outname(info);
    init_io(info);
}

void open_outstream(streaminf* info) {
    info->dataname = info->tagname == "out" ? stdoutname(info) : outname(info);
    init_io(info);
}

void open_socketstream(streaminf* info) {
    info->dataname = "follow_hdr";
    init_io(info);
}

void open_scrstream(streaminf* info) {
    info->dataname = outname(info);
    init_io(info);
}

std::string outname(streaminf* info) {
    // Tag "vel" is governed by the parameter "vel.out", whose value is used exactly as given.
    const std::string key = info->tagname + ".out";
    if (auto v = vakdp::param_string(key.c_str())) return *v;
    if (info->isapipe) return "follow_hdr";
    std::string path;
    datapath(path);
    // Header "/home/u/a.H" with data path "/scr/" gives "/scr/a.H@".
    return makenames(path, vak_tail(info->headername), false);
}

std::string stdoutname(streaminf* info) {
    const bool hist_on_stdout = info->headfile == stdout;
    if (auto out = vakdp::param_string("out")) {
        // When the history already goes to standard output, data sent there too must follow it in
        // the same stream.
        if (*out == "stdout") return hist_on_stdout ? "follow_hdr" : "stdout";
        return expand_name(*out);
    }
    if (info->isapipe || (info->headfile && isapipe(fileno(info->headfile)))) return "follow_hdr";
    std::string path;
    datapath(path);
    if (path == "stdout") return "follow_hdr";
    std::string found;
    auto head = vakdp::param_string("head");
    // The file name is modelled on the header's: the head parameter if it names an ordinary file,
    // else the name findnm() sees for the open header.
    if (head && isordinary(head->c_str()))
        found = *head;
    else if (info->headfile && findnm(fileno(info->headfile), found, 4096) <= 0)
        found.clear();
    if (!found.empty()) {
        std::string tail = vak_tail(found);
        // A leading 'H' marks a header and is dropped: "Hvel" gives data file "vel@".
        if (!tail.empty() && tail[0] == 'H') tail.erase(0, 1);
        return makenames(path, tail, false);
    }
    std::string prog = vakxargv && vakxargv[0] ? vakxargv[0] : "";
    // A program name is the same in every run, so random characters are added to keep the data
    // files apart.
    return makenames(path, vak_tail(prog), true);
}

// Returns 0 with the last part of the header name in buf. A header name with '|' or ':' gives 1,
// and standard output gives the length of the name found for it or 1; buf is then left as it was.
int get_data_name(const char* tag, std::string& buf) {
    streaminf* info = tag_info(tag, TAG_OUT);
    const std::string& h = info->headername;
    if (h.find('|') != std::string::npos || h.find(':') != std::string::npos) return 1;
    if (h == "stdout") {
        std::string name;
        int n = findnm(1, name, 8);
        return n > 0 ? n : 1;
    }
    buf = vak_tail(expand_name(h));
    return 0;
}
