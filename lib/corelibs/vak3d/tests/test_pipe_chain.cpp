// Two programs of the 3-D layer chained through a real pipe: the header and
// grid descriptions, the keys and the data reach the reader in both orders
// of the writer's close and data; a writer whose reader is no program of the
// layer ends with a message and status 23, none of it in the data stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;

namespace {

const std::string kBin = WEMVA_TEST_BIN_DIR;
const std::string kWriter = kBin + "/vak3d_writer noheader=y";
const std::string kReader = kBin + "/vak3d_reader";
const std::string kGot =
    "n1=3 n2=2 keys=1 cdp n2=2 cdp=11 12 (0) grid n2=2 cells=2 1 (0) got=24 1 2 3 4 5 6\n";

// Runs cmd under /bin/sh in d, data placed in d.
ChildResult shell(const TempDir& d, const std::string& cmd) {
    ChildOptions o;
    o.cwd = d.path();
    o.env["DATAPATH"] = d.path() + "/";
    o.timeout_seconds = 60;
    return run_program("/bin/sh", {"sh", "-c", cmd}, o);
}

// The writer's exit status, kept in the file ws by the pipeline.
std::string writer(const std::string& args) { return "{ " + kWriter + " " + args + "; echo $? > ws; }"; }

}  // namespace

TEST(Vak3dPipeChain, WriterToReaderInBothOrders) {
    for (const std::string order : {"ORDER=close", "ORDER=data"}) {
        SCOPED_TRACE(order);
        TempDir d;
        auto r = shell(d, "export " + order + "; " + writer("") + " | " + kReader);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kGot) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(d.file("ws")), "0\n");
    }
}

// A reader that is no program of the layer: the writer ends by its time-out
// with the message on standard error only, status 23, never by SIGPIPE.
TEST(Vak3dPipeChain, WriterWithoutA3dReader) {
    struct Case {
        std::string sink;  // the other end of the pipe
        std::string message;
    };
    const std::vector<Case> cases = {
        {"cat > o", "vak_3d_close(): pipe synch failed for hff\n"},
        {"true", ""},  // gone at once: the first write or the hand-over fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sink);
        TempDir d;
        auto r = shell(d, writer("timeout=1") + " | " + c.sink);
        EXPECT_EQ(read_file(d.file("ws")), "23\n") << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("/vak3d_writer: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.sink == "cat > o") {
            const std::string o = read_file(d.file("o"));
            EXPECT_NE(o.find("\t\thff=\""), std::string::npos) << o;
            EXPECT_EQ(o.find("vak_3d_close"), std::string::npos) << o;
        }
    }
}
