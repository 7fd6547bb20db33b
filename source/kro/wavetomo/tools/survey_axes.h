// The axes of the survey-writing tools (the example's and the benchmarks'):
// regular axes and their n, d, o entries in a history.
#pragma once

#include <initializer_list>
#include <string>

#include "vak.h"

namespace survey_axes {

struct Axis {
    int n;
    float d, o;
    float at(int i) const { return o + static_cast<float>(i - 1) * d; }
};

// The key of axis k: n1, d1, ...
inline std::string axis_key(char what, int k) { return what + std::to_string(k); }

// The axes 1, 2, ... of the history of tag.
inline void put_axes(const char* tag, std::initializer_list<Axis> axes) {
    int k = 0;
    for (const Axis& a : axes) {
        ++k;
        vak::to_history_int(axis_key('n', k), a.n, tag);
        vak::to_history_real(axis_key('d', k), a.d, tag);
        vak::to_history_real(axis_key('o', k), a.o, tag);
    }
}

// Axis k of the history of an input tag.
inline Axis get_axis(const char* tag, int k) {
    Axis a{};
    vak::from_aux_int(tag, axis_key('n', k), a.n);
    vak::from_aux_real(tag, axis_key('d', k), a.d);
    vak::from_aux_real(tag, axis_key('o', k), a.o);
    return a;
}

}  // namespace survey_axes
