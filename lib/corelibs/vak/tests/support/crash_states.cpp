#include "crash_states.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "child.h"

namespace testsupport {

namespace {

// A name change: a file made (to), renamed (from, to), given another name
// (a link: to) or removed (to).
struct Change {
    std::string kind, from, to;
    long file;
};

std::string dir_of(const std::string& p) { return p.substr(0, p.rfind('/')); }

// c made to names (a rename whose file is not there is left out).
void apply(std::map<std::string, long>& names, const Change& c) {
    if (c.kind == "create" || c.kind == "link") {
        names[c.to] = c.file;
    } else if (c.kind == "rename") {
        const auto it = names.find(c.from);
        if (it == names.end() || it->second != c.file) return;
        names.erase(it);
        names[c.to] = c.file;
    } else {
        names.erase(c.to);
    }
}

}  // namespace

std::vector<CrashState> crash_states(const Files& before, const std::string& record, const std::string& under) {
    const auto ours = [&](const std::string& p) { return p == under || p.starts_with(under + "/"); };
    long next = 0;
    std::map<std::string, long> now;                              // names as the run sees them
    std::map<std::string, std::map<std::string, long>> durable;   // directory -> its names as synced
    std::map<long, std::string> bytes, removed;
    for (const auto& [path, b] : before) {
        now[path] = ++next;
        bytes[next] = b;
        durable[dir_of(path)][path] = next;
    }
    std::vector<Change> pending;  // since each directory's last sync, in order
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        if (f.size() < 2) continue;
        const std::string& call = f[0];
        const std::string& path = f[1];
        if (call == "sync" || call == "syncdir") {
            if (!ours(path)) continue;
            if (call == "syncdir") {
                // Its names as they are now; changes of other directories
                // stay pending.
                auto& names = durable[path];
                names.clear();
                for (const auto& [p, id] : now)
                    if (dir_of(p) == path) names[p] = id;
                std::erase_if(pending, [&](const Change& c) {
                    return dir_of(c.to) == path && (c.from.empty() || dir_of(c.from) == path);
                });
            } else if (now.count(path)) {
                EXPECT_EQ(f.size(), 3u) << "no copy of the bytes synced: " << line;
                if (f.size() == 3) bytes[now[path]] = read_file(f[2]);
            }
            continue;
        }
        if (!ours(path)) continue;
        if (call == "create") {
            now[path] = ++next;
            bytes[next] = "";
            pending.push_back({call, "", path, next});
        } else if (call == "rename" && f.size() > 2 && now.count(path)) {
            const long id = now[path];
            now.erase(path);
            now[f[2]] = id;
            pending.push_back({call, path, f[2], id});
        } else if (call == "link" && f.size() > 2 && now.count(path)) {
            now[f[2]] = now[path];
            pending.push_back({call, "", f[2], now[path]});
        } else if (call == "unlink" && now.count(path)) {
            const long id = now[path];
            now.erase(path);
            if (f.size() > 2) removed[id] = f[2];
            pending.push_back({call, "", path, id});
        }
    }
    // The names as their directories were synced, then each change since
    // alone, then all of them: each state once.
    CrashState base{"no name since its directory's sync", {}, now, bytes, removed};
    for (const auto& [dir, names] : durable) base.names.insert(names.begin(), names.end());
    std::set<std::map<std::string, long>> seen = {base.names};
    std::vector<CrashState> states = {base};
    auto all = base.names;
    const auto add = [&](const std::string& what, const std::map<std::string, long>& names) {
        if (!seen.insert(names).second) return;
        states.push_back(base);
        states.back().where = what;
        states.back().names = names;
    };
    for (const auto& c : pending) {
        auto one = base.names;
        apply(one, c);
        apply(all, c);
        add(c.kind + " " + c.to + " alone", one);
    }
    add("every name", all);
    return states;
}

void make_crash_state(const CrashState& s, const std::string& spare) {
    // A link to every file the state names, from the name the killed run
    // left it under or the link kept when it was removed.
    std::map<long, std::string> source;
    for (const auto& [path, id] : s.now) source.emplace(id, path);
    for (const auto& [id, link] : s.removed) source.emplace(id, link);
    std::set<long> files;
    for (const auto& [path, id] : s.names) files.insert(id);
    for (const long id : files) {
        const std::string to = spare + "/" + std::to_string(id);
        ASSERT_TRUE(source.count(id)) << "no file " << id;
        ASSERT_EQ(link(source[id].c_str(), to.c_str()), 0) << source[id] << ": " << std::strerror(errno);
    }
    for (const auto& [path, id] : s.now) ASSERT_EQ(unlink(path.c_str()), 0) << path;
    for (const auto& [path, id] : s.names) {
        const std::string from = spare + "/" + std::to_string(id);
        ASSERT_EQ(link(from.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
    }
    // Each file's bytes as the disk holds them, its time as the run left it.
    for (const long id : files) {
        const std::string at = spare + "/" + std::to_string(id);
        const auto it = s.bytes.find(id);
        const std::string want = it == s.bytes.end() ? std::string() : it->second;
        if (read_file(at) != want) {
            struct stat st;
            ASSERT_EQ(stat(at.c_str(), &st), 0);
            const int fd = open(at.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0) << at;
            const bool whole = write(fd, want.data(), want.size()) == static_cast<ssize_t>(want.size());
            const timespec times[2] = {st.st_atim, st.st_mtim};
            futimens(fd, times);
            close(fd);
            ASSERT_TRUE(whole) << at;
        }
        ASSERT_EQ(unlink(at.c_str()), 0);
    }
}

long syncs_in(const std::string& record) {
    long n = 0;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) n += line.starts_with("sync\t") || line.starts_with("syncdir\t");
    return n;
}

Files files_under(const std::string& dir) {
    Files out;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
        if (f.is_regular_file()) out[f.path().string()] = read_file(f.path().string());
    return out;
}

}  // namespace testsupport
