// Names FROM as TO in DIR without replacing a file (vakfileid::name_new),
// given "journal", makes the journal of run RUN in DIR
// (vakjournal::writer::open), or, given "holder", tells who holds FILE of
// DIR (vakjournal::holder_of): prints "named", "made" or "nobody", or the
// error's name ("EEXIST"). DIR's file system is probed first, "probed" said
// on standard error after it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "keep_2_file_id.h"
#include "keep_4_fs_probe.h"
#include "keep_4_journal_life.h"
#include "keep_5_journal_writer.h"

namespace {

void probe(const char* path) {
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) vakfsprobe::of_dir(dir);
    if (dir >= 0) close(dir);
    std::fprintf(stderr, "probed\n");
}

}  // namespace

int main(int argc, char** argv) {
    const bool mode = argc == 4 && (std::strcmp(argv[1], "journal") == 0 || std::strcmp(argv[1], "holder") == 0);
    if (argc == 4) probe(argv[1 + mode]);
    if (mode && std::strcmp(argv[1], "holder") == 0) {
        const int fd = open((std::string(argv[2]) + "/" + argv[3]).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return 2;
        const auto holds = vakjournal::holder_of(fd, F_WRLCK, vakjournal::Wait::no);
        if (holds == vakjournal::Holds::nobody) std::printf("nobody\n");
        else std::printf("%s\n", holds == vakjournal::Holds::cannot_tell ? strerrorname_np(errno) : "held");
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "journal") == 0) {
        // A journal is made while the run keeps its outputs.
        vakjournal::advance(vakjournal::Phase::idle, vakjournal::Phase::keeping);
        if (vakjournal::writer::open(argv[2], argv[3])) std::printf("made\n");
        else std::printf("%s %s\n", vakjournal::writer::failed_call(), strerrorname_np(errno));
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: fileid_driver DIR FROM TO | fileid_driver journal DIR RUN | "
                             "fileid_driver holder DIR FILE\n");
        return 2;
    }
    const int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 2;
    if (vakfileid::name_new(dir, argv[2], argv[3]) == 0) std::printf("named\n");
    else std::printf("%s\n", strerrorname_np(errno));
    return 0;
}
