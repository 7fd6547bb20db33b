// One end of a chain: HANDOVER_MODE=write writes n1=3 and three floats to
// the tag named by the parameter tag (default "out"); HANDOVER_MODE=read
// reads them from the tag (default "in") and prints what it got. Each end
// reports whether it kept a handshake socket.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vak_hetch.h"
#include "vak_par.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"

int main(int argc, char** argv) {
    initpar(argc, argv);
    const char* m = std::getenv("HANDOVER_MODE");
    const std::string mode = m ? m : "";
    char tag[64] = {};
    if (mode == "write") {
        if (getch("tag", "s", tag, sizeof tag) == 0) std::snprintf(tag, sizeof tag, "out");
        const int n1 = 3;
        auxputch("n1", "i", &n1, tag);
        const float v[3] = {1.0f, 2.0f, -0.5f};
        if (srite(tag, v, sizeof v) != static_cast<std::int64_t>(sizeof v)) return 4;
        std::fprintf(stderr, "writer handed=%d\n", tag_info(tag, TAG_INQUIRE)->sockfd > 0 ? 1 : 0);
        return 0;
    }
    if (mode == "read") {
        if (getch("tag", "s", tag, sizeof tag) == 0) std::snprintf(tag, sizeof tag, "in");
        int n1 = 0;
        auxpar("n1", "i", &n1, tag, 1);
        float v[4] = {};
        const std::int64_t got = sreed(tag, v, sizeof v);
        streaminf* info = tag_info(tag, TAG_INQUIRE);
        const std::string& h = *info->headerbuf;
        const std::string tail = h.substr(h.size() > 24 ? h.size() - 24 : 0);
        std::printf("n1=%d got=%lld %g %g %g handed=%d len=%d tail=[%s]\n", n1,
                    static_cast<long long>(got), v[0], v[1], v[2], info->sockfd > 0 ? 1 : 0,
                    info->hdrlen == static_cast<int>(h.size()) ? 1 : 0, tail.c_str());
        return 0;
    }
    return 9;
}
