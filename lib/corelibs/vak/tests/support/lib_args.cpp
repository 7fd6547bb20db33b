/*
 * Copies the words into a null-terminated argument vector that outlives the call and passes it,
 * with its count, to initpar.
 */
#include "lib_args.h"

#include <cstring>

#include "vak_start.h"

namespace testsupport {

void set_args(const std::vector<std::string>& words, const char* prog) {
    auto** v = new char*[words.size() + 2];
    v[0] = strdup(prog);
    for (std::size_t i = 0; i < words.size(); ++i) v[i + 1] = strdup(words[i].c_str());
    v[words.size() + 1] = nullptr;
    initpar(static_cast<int>(words.size() + 1), v);
}

}  // namespace testsupport
