// The ".datapath" text parser. Input: the host name up to the first newline,
// then the text.
#include <string_view>

#include "vak_datapath.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = in.find('\n');
    const std::string_view host = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? in : in.substr(nl + 1);
    (void)vakdp::parse_datapath_text(text, host);
    return 0;
}
