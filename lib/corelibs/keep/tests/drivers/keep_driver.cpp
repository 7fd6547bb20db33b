// A run that writes update tag "u" (locked as it is opened, then kept),
// says "opened" once it holds the tag, then writes a history entry and 100
// bytes 'b' to it and ends well.
#include <cstdio>
#include <string>

#include "keep_6_outputs.h"
#include "vak_hetch.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"

int main(int argc, char** argv) {
    initpar_main(argc, argv);
    vakkeep_begin();
    vakkeep_output("u");
    auxinout("u");
    std::printf("opened\n");
    std::fflush(stdout);
    vakstr_keep("u");
    const int n1 = 99;
    auxputch("n1", "i", &n1, "u");
    const std::string bytes(100, 'b');
    srite_raw("u", bytes.data(), static_cast<long long>(bytes.size()));
    vakkeep_release();
    return 0;
}
