#include "keep_3_journal_format.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>

namespace vakjournal {

namespace {

constexpr std::string_view kName = "wemva run journal ";
constexpr std::string_view kFirst = "wemva run journal 1";
constexpr const char* kKinds[] = {"keep", "create", "created", "link", "copied"};
constexpr std::string_view kId = "id";

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

using vakrunid::escaped;
using vakrunid::unescaped;

// A path as the journal in dir holds it: relative to dir when it lies under
// it.
std::string held_as(const std::string& path, const std::string& dir) {
    const std::string under = dir.ends_with('/') ? dir : dir + "/";
    return path.starts_with(under) && path.size() > under.size() ? path.substr(under.size()) : path;
}

std::string number(long long n) { return std::to_string(n); }

unsigned long long unsigned_of(std::string_view s) { return std::strtoull(std::string(s).c_str(), nullptr, 10); }

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t p = 0;;) {
        const std::size_t tab = line.find('\t', p);
        fields.push_back(line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p));
        if (tab == std::string_view::npos) return fields;
        p = tab + 1;
    }
}

bool is_key(std::string_view key) {
    return !key.empty() && key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string_view::npos;
}

std::string more_text(const More& more) {
    std::string text;
    for (const auto& [key, value] : more) text += '\t' + key + '=' + escaped(value);
    return text;
}

// The fields KEY=VALUE from the first one at or after from (fields is cut to
// those before it); false where one after it is not such a field.
bool split_more(std::vector<std::string_view>& fields, std::size_t from, More& more) {
    std::size_t first = from;
    while (first < fields.size() && fields[first].find('=') == std::string_view::npos) ++first;
    for (std::size_t i = first; i < fields.size(); ++i) {
        const std::size_t eq = fields[i].find('=');
        const auto value = eq == std::string_view::npos ? std::nullopt : unescaped(fields[i].substr(eq + 1));
        if (!value || !is_key(fields[i].substr(0, eq))) return false;
        more.emplace_back(std::string(fields[i].substr(0, eq)), *value);
    }
    fields.resize(first);
    return true;
}

// The entry of line of the journal in dir, or none.
std::optional<Entry> entry_of(std::string_view line, const std::string& dir) {
    auto fields = fields_of(line);
    const auto kind = std::find(std::begin(kKinds), std::end(kKinds), fields[0]);
    if (kind == std::end(kKinds) || fields.size() < 2) return std::nullopt;
    Entry e;
    e.kind = static_cast<Entry::Kind>(kind - std::begin(kKinds));
    if (!split_more(fields, 2, e.more)) return std::nullopt;
    // A kept file's inode number, size and time are missing from journals
    // of earlier versions.
    const std::size_t n = fields.size();
    const bool beside = e.kind == Entry::keep || e.kind == Entry::copied;
    const bool fits = e.kind == Entry::keep      ? (n == 3 || n == 4 || n == 6) && fields[2].empty()
                      : e.kind == Entry::created ? n == 4 || n == 5
                      : e.kind == Entry::copied  ? (n == 4 || n == 5) && fields[2].empty()
                                                 : n == 2;
    if (!fits || !std::all_of(fields.begin() + (beside ? 3 : 2), fields.end(), digits)) return std::nullopt;
    const auto path = unescaped(fields[1]);
    if (!path || path->empty()) return std::nullopt;
    e.path = path->starts_with('/') ? *path : joined(dir, *path);
    if (e.kind == Entry::keep && n >= 4) e.ino = static_cast<ino_t>(unsigned_of(fields[3]));
    if (e.kind == Entry::keep && n == 6) {
        e.size = static_cast<long long>(unsigned_of(fields[4]));
        e.mtime_ns = static_cast<long long>(unsigned_of(fields[5]));
    }
    if (e.kind == Entry::created) {
        e.dev = static_cast<dev_t>(unsigned_of(fields[2]));
        e.ino = static_cast<ino_t>(unsigned_of(fields[3]));
    }
    if (e.kind == Entry::copied) e.ino = static_cast<ino_t>(unsigned_of(fields[3]));
    if ((e.kind == Entry::created || e.kind == Entry::copied) && n == 5)
        e.btime_ns = static_cast<long long>(unsigned_of(fields[4]));
    // The identity, taken from the fields a reader keeps.
    const auto id = std::find_if(e.more.begin(), e.more.end(), [](const auto& kv) { return kv.first == kId; });
    if (id != e.more.end()) {
        if (e.kind != Entry::created && e.kind != Entry::copied) return std::nullopt;
        e.id = vakfileid::parse(id->second);
        if (!e.id || e.id->ino != e.ino) return std::nullopt;
        e.more.erase(id);
    }
    return e;
}

}  // namespace

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string joined(const std::string& dir, const std::string& name) {
    return dir + (dir.ends_with('/') ? "" : "/") + name;
}

std::string quoted(const std::string& path) {
    std::string out = "'";
    for (const char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string copy_of(const std::string& file, const std::string& run) { return file + kBeforeRun + run; }

std::string partial_of(const std::string& file, const std::string& run) { return file + kPartialCopy + run; }

std::string new_file_of(const std::string& file, const std::string& run) { return file + kNewFile + run; }

std::string left_of(const std::string& file, const std::string& run) { return file + kLeftBy + run; }

std::string journal_of(const std::string& dir, const std::string& run) {
    return joined(dir, kPrefix + run + kJournal);
}

std::string committed_of(const std::string& journal) {
    return journal.substr(0, journal.size() - std::strlen(kJournal)) + kCommitted;
}

std::string link_name(const std::string& run) { return kPrefix + run + kLink; }

std::string making_name(const std::string& run) { return kPrefix + run + kMaking; }

Entry Entry::kept(std::string path, ino_t ino, long long size, long long mtime_ns) {
    Entry e(keep, std::move(path));
    e.ino = ino;
    e.size = size;
    e.mtime_ns = mtime_ns;
    return e;
}

Entry Entry::kept(std::string path, const struct stat& st) {
    return kept(std::move(path), st.st_ino, static_cast<long long>(st.st_size), mtime_ns_of(st));
}

Entry Entry::to_create(std::string path) { return Entry(create, std::move(path)); }

Entry Entry::made(std::string path, dev_t dev, ino_t ino, long long btime_ns) {
    Entry e(created, std::move(path));
    e.dev = dev;
    e.ino = ino;
    e.btime_ns = btime_ns;
    return e;
}

Entry Entry::made(std::string path, dev_t dev, const vakfileid::Identity& id) {
    Entry e = made(std::move(path), dev, static_cast<ino_t>(id.ino), id.btime_ns);
    e.id = id;
    return e;
}

Entry Entry::copy_made(std::string path, const vakfileid::Identity& id) {
    Entry e = copy_made(std::move(path), static_cast<ino_t>(id.ino), id.btime_ns);
    e.id = id;
    return e;
}

Entry Entry::copy_made(std::string path, ino_t ino, long long btime_ns) {
    Entry e(copied, std::move(path));
    e.ino = ino;
    e.btime_ns = btime_ns;
    return e;
}

Entry Entry::linked(std::string path) { return Entry(link, std::move(path)); }

Entry named(Entry e, const std::string& run) {
    e.dir = dir_of(e.path);
    if (e.kind == Entry::keep || e.kind == Entry::copied) {
        e.copy = copy_of(e.path, run);
        e.partial = partial_of(e.path, run);
    }
    if (e.kind == Entry::create || e.kind == Entry::created) e.new_file = new_file_of(e.path, run);
    if (e.kind != Entry::link) e.left = left_of(e.path, run);
    return e;
}

vakfileid::Identity identity(const Entry& e) {
    if (e.id) return *e.id;
    vakfileid::Identity id;
    id.ino = e.ino;
    id.btime_ns = e.btime_ns;
    return id;
}

std::string header_line(const Header& header) {
    std::string run;
    if (!(header.run == vakrunid::RunId{})) {
        // "run<TAB>host=...<NL>": its fields follow the version.
        run = vakrunid::text(header.run);
        run = run.substr(3, run.size() - 4);
    }
    return std::string(kName) + std::to_string(header.version) + run + more_text(header.more) + '\n';
}

std::optional<Header> header_of(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (!line.starts_with(kName)) return std::nullopt;
    auto fields = fields_of(line.substr(kName.size()));
    Header h;
    if (fields[0] != "1" || !split_more(fields, 1, h.more) || fields.size() != 1) return std::nullopt;
    // The run's fields are read as its run line; the others kept.
    h.run = vakrunid::parse("run" + std::string(line.substr(kName.size() + 1))).value_or(vakrunid::RunId{});
    constexpr std::string_view kRunKeys[] = {"host", "boot", "pidns", "pid", "start"};
    std::erase_if(h.more, [&](const auto& kv) {
        return std::find(std::begin(kRunKeys), std::end(kRunKeys), kv.first) != std::end(kRunKeys);
    });
    return h;
}

std::string line_of(const Entry& e, const std::string& dir) {
    std::string line = kKinds[e.kind];
    line += '\t' + escaped(held_as(e.path, dir));
    const std::string ino = std::to_string(static_cast<unsigned long long>(e.ino));
    if (e.kind == Entry::keep) line += "\t\t" + ino + '\t' + number(e.size) + '\t' + number(e.mtime_ns);
    if (e.kind == Entry::created) line += '\t' + std::to_string(static_cast<unsigned long long>(e.dev)) + '\t' + ino;
    if (e.kind == Entry::copied) line += "\t\t" + ino;
    if ((e.kind == Entry::created || e.kind == Entry::copied) && e.btime_ns >= 0) line += '\t' + number(e.btime_ns);
    if ((e.kind == Entry::created || e.kind == Entry::copied) && e.id)
        line += '\t' + std::string(kId) + '=' + vakfileid::text(*e.id);
    return line + more_text(e.more) + '\n';
}

std::optional<Parsed> parse(const std::string& text, const std::string& dir, const std::string& run) {
    Parsed parsed;
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string::npos) {
        // Cut in its making: it lists nothing.
        const std::string_view first(text);
        if (kFirst.starts_with(first) || first.starts_with(std::string(kFirst) + '\t')) return parsed;
        return std::nullopt;
    }
    const auto header = header_of(std::string_view(text).substr(0, first_end));
    if (!header) return std::nullopt;
    parsed.header = *header;
    for (std::size_t at = first_end + 1, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        auto e = entry_of(std::string_view(text.data() + at, end - at), dir);
        if (!e) return std::nullopt;
        parsed.entries.push_back(named(std::move(*e), run));
    }
    return parsed;
}

}  // namespace vakjournal
