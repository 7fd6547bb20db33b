// The programs as installed: what an install holds, where the programs look
// for their shared libraries, and their starts from another directory, with
// and without /proc.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base_ompwait_mod.h"
#include "child.h"
#include "program_starts.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::TempDir;
using testsupport::run_program;
using testsupport::write_file;

namespace {

bool is_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// This build installed into a prefix of its own.
struct Installed {
    TempDir prefix;
    Installed() {
        const ChildResult r = run_program(WEMVA_CMAKE_COMMAND,
                                          {"cmake", "--install", WEMVA_BINARY_DIR, "--prefix", prefix.path()});
        if (r.status != 0) throw std::runtime_error("cmake --install failed: " + r.err);
    }
    std::string program(const std::string& name) const { return prefix.file("bin/" + name); }
};

// A directory to run in, holding files named as libraries the programs need:
// a loader that searched it would stop (status 127) on them.
struct PlantedDir {
    TempDir dir;
    PlantedDir() {
        for (const char* name : {"libm.so.6", "libfftw3f.so.3", "libgomp.so.1", "libwemva_ompwait.so"})
            write_file(dir.file(name), "not a library\n");
    }
};

// A stand-in "more" on the path, so documentation shows without paging.
std::map<std::string, std::string> pager_env(const TempDir& bin) {
    write_file(bin.file("more"), "#!/bin/sh\ncat\n");
    chmod(bin.file("more").c_str(), 0755);
    return {{"PATH", bin.path() + ":" + std::getenv("PATH")}, {"TERM", "dumb"}};
}

// Each program started without parameters and without a terminal, and what
// its own refusal says: it reached its main. wavetomo and stepdir show the
// bounded spin of their OpenMP runtime.
struct Refusal {
    std::string program;
    int status;
    std::string message;
    bool spins;
};
const std::vector<Refusal> kRefusals = {
    {"wavetomo", 3, " ERROR: WRONG MODE\n", true},
    {"stepdir", 23, "history \"grdo\" of tag grdo did not exist\n", true},
    {"shotrand", 23, "history \"soufnc\" of tag soufnc cannot be read: No such file or directory\n", false},
};

ChildOptions refusal_options(const TempDir& dir) {
    ChildOptions opt;
    opt.cwd = dir.path();
    opt.env = {{"OMP_DISPLAY_ENV", "verbose"}, {"DATAPATH", dir.path() + "/"}, {"HOME", dir.path()}};
    opt.unset_env = {"OMP_WAIT_POLICY", base_ompwait_mod::spin_name, "LD_LIBRARY_PATH"};
    return opt;
}

// The documentation of shotrand, shown at a terminal.
void expect_doc_shown(const testsupport::PtyResult& r) {
    const std::string doc = testsupport::read_file(WEMVA_SOURCE_DIR "/source/utils/src/shotrand.doc");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(doc.substr(0, doc.find('\n'))), std::string::npos) << r.out;
}

void expect_refusal(const Refusal& p, const ChildResult& r) {
    EXPECT_EQ(r.status, p.status) << r.err;
    EXPECT_NE(r.err.find(p.message), std::string::npos) << r.err;
    // The OpenMP runtime starts with the programs that use it and shows the
    // bounded spin.
    const std::string spin = testsupport::omp_shown(base_ompwait_mod::spin_name, base_ompwait_mod::spin_value);
    EXPECT_EQ(r.err.find(spin) != std::string::npos, p.spins) << r.err;
}

}  // namespace

// No program names an empty or relative place for its libraries, in the
// build tree or installed.
TEST(InstalledPrograms, SearchOnlyAbsolutePlacesForTheirLibraries) {
    const Installed in;
    const std::vector<std::string> programs = {
        WEMVA_BINARY_DIR "/source/kro/wavetomo/wavetomo", WEMVA_BINARY_DIR "/source/kro/src/stepdir",
        WEMVA_BINARY_DIR "/source/utils/src/shotrand", in.program("wavetomo"), in.program("stepdir"),
        in.program("shotrand")};
    for (const std::string& p : programs) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(is_file(p));
        for (const std::string& e : testsupport::library_search_path(p))
            EXPECT_TRUE(e.starts_with("/") || e.starts_with("$ORIGIN/")) << "entry \"" << e << "\"";
    }
    for (const char* name : {"wavetomo", "stepdir"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> installed = testsupport::library_search_path(in.program(name));
        const std::vector<std::string> expected = {"$ORIGIN/../lib/wemva", WEMVA_INSTALL_PREFIX "/lib/wemva"};
        EXPECT_EQ(installed, expected);
    }
}

// An install holds the three programs, their documentation, and the helper
// library in the programs' private library directory.
TEST(InstalledPrograms, StartFromAnotherDirectoryHoldingLibraryNames) {
    const Installed in;
    std::vector<std::string> files = {"lib/wemva/libwemva_ompwait.so"};
    for (const char* p : {"wavetomo", "stepdir", "shotrand"}) {
        files.push_back(std::string("bin/") + p);
        files.push_back(std::string("share/wemva/doc/") + p + ".doc");
    }
    for (const std::string& f : files) EXPECT_TRUE(is_file(in.prefix.file(f))) << f;
    EXPECT_FALSE(is_file(in.prefix.file("lib/libwemva_ompwait.so")));

    // Plain from the build tree and installed, and installed through the
    // dynamic loader (which finds $ORIGIN from the path it is given).
    for (const std::string start : {"build tree", "installed", "installed, through the loader"}) {
        for (const Refusal& p : kRefusals) {
            SCOPED_TRACE(p.program + ", " + start);
            const std::string dir = p.program == "shotrand" ? "/source/utils/src/"
                                    : p.program == "stepdir" ? "/source/kro/src/"
                                                             : "/source/kro/wavetomo/";
            const std::string path = start == "build tree" ? WEMVA_BINARY_DIR + dir + p.program : in.program(p.program);
            const PlantedDir run;
            if (start.ends_with("loader")) {
                const std::string loader = testsupport::program_interpreter(path);
                expect_refusal(p, run_program(loader, {loader, path}, refusal_options(run.dir)));
            } else {
                expect_refusal(p, run_program(path, {p.program}, refusal_options(run.dir)));
            }
        }
    }
    const PlantedDir run;
    TempDir bin;
    expect_doc_shown(testsupport::run_in_pty(in.program("shotrand"), {"shotrand"}, pager_env(bin), run.dir.path()));
}

// Without /proc (the loader cannot expand $ORIGIN, the program cannot read
// where it runs from) an install in its prefix still finds its libraries and
// its documentation. The test's install is mounted over the prefix, and an
// empty directory over the source tree, as on a machine that never built it.
TEST(InstalledPrograms, StartWithoutProc) {
    if (const std::string why = testsupport::why_no_empty_proc(); !why.empty()) GTEST_SKIP() << why;
    struct stat st;
    if (stat(WEMVA_INSTALL_PREFIX, &st) != 0 || !S_ISDIR(st.st_mode))
        GTEST_SKIP() << "no directory " WEMVA_INSTALL_PREFIX " to mount the install over";
    const Installed in;
    const TempDir empty;
    const testsupport::BindMounts binds = {{in.prefix.path(), WEMVA_INSTALL_PREFIX}, {empty.path(), WEMVA_SOURCE_DIR}};
    const std::string bin = std::string(WEMVA_INSTALL_PREFIX) + "/bin/";
    for (const Refusal& p : kRefusals) {
        SCOPED_TRACE(p.program);
        const PlantedDir run;
        expect_refusal(p, testsupport::run_without_proc(bin + p.program, {p.program}, refusal_options(run.dir), binds));
    }
#if defined(WEMVA_OMP_LIBOMP)
    // libomp's registration of the program's process id left behind by an
    // earlier process that ended by _exit: the runtime's test of it reads
    // /proc, so the program takes it away before the runtime starts, and its
    // own registration at its guarded end.
    for (const Refusal& p : kRefusals) {
        if (!p.spins) continue;
        SCOPED_TRACE(p.program + " over a stale registration");
        const PlantedDir run;
        const std::string plant = "name=/dev/shm/__KMP_REGISTERED_LIB_$$_$(id -u); echo $name > name; "
                                  "printf 0x1000-cafe-libomp.so.5 > $name; exec \"$@\"";
        expect_refusal(p, testsupport::run_without_proc("/bin/sh", {"sh", "-c", plant, "sh", bin + p.program},
                                                        refusal_options(run.dir), binds));
        std::string name = testsupport::read_file(run.dir.file("name"));
        name.pop_back();
        EXPECT_FALSE(is_file(name)) << name;
        unlink(name.c_str());
    }
#endif
    const PlantedDir run;
    const TempDir pager;
    const std::vector<std::string> words = testsupport::without_proc_words(bin + "shotrand", {"shotrand"}, binds);
    expect_doc_shown(testsupport::run_in_pty(words[0], words, pager_env(pager), run.dir.path()));
}
