// The history reader on a memory stream, then the lookups of the entries a
// data set's opening reads (and of every name the history defines) and the
// data format it names.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "vak_datapath.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_rawio.h"
#include "vak_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::split_input(data, size);
    if (!in) return 0;
    return fuzz::guarded([&] {
        const std::size_t room = in->room;
        std::string& text = in->text;
        const fuzz::StoreMark store;
        streaminf info;
        const fuzz::FreeQueue keep{info.hetch_queue};
        info.tagname = "hist";
        info.entrytype = STREAMIN;
        info.headfile = fmemopen(text.data(), text.size(), "r");
        if (!info.headfile) return;
        readhdr(&info);
        std::fclose(info.headfile);
        info.headfile = nullptr;

        auto look = [&](const char* n, const char* type, void* dst, std::size_t r) {
            return vakstrpar(&info, n, type, dst, r);
        };
        for (const char* name : {"n1", "n2", "n3", "o1", "d1", "esize", "in", "data_format", "label1", "hff", "gff"})
            fuzz::lookup_all(look, name, room);
        for (const auto& name : fuzz::names(info.hetch_queue, info.hqlen)) fuzz::lookup_all(look, name, room);
        if (auto fmt = vakdp::history_string(&info, "data_format")) get_format_num(fmt->c_str());
    });
}
