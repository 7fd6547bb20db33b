// A program on the common start-up: reads n (default 5) and the input
// history's n1 (default 3), reports the floating-point mode of the main
// thread and of a thread started by the job. fail= makes the job fail
// instead: "bad_alloc", "length_error", "thread_bad_alloc" (from a thread of
// the job) or "thread_runtime_error".
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vak.h"
#include "vak_main.h"

int main(int argc, char** argv) {
    return vak_main::run_program(
        argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), [] {
            char fail_text[32] = {};
            vak::from_param_char("fail", fail_text, "");
            const std::string fail(fail_text, strnlen(fail_text, sizeof fail_text));
            if (fail == "bad_alloc") throw std::bad_alloc();
            if (fail == "length_error") {
                std::vector<float> v;
                v.reserve(v.max_size() + 1);
            }
            if (fail == "thread_bad_alloc") std::thread([] { throw std::bad_alloc(); }).join();
            if (fail == "thread_runtime_error")
                std::thread([] { throw std::runtime_error("other"); }).join();
            int n = 0, n1 = 0;
            vak::from_param_int("n", n, 5);
            vak::from_history_int("n1", n1, 3);
            vak::to_history_int("n", n, "out");
            // The echo is off: nothing reaches the alternate tag's history.
            vak::set_alternate_putch("alt");
            int m = 0;
            vak::from_param_int("m", m, 3);
            bool worker_ftz = false;
            volatile float tiny = 1e-38f, scale = 1e-3f;
            float worker_product = 1;
            std::thread t([&] {
                worker_ftz = vak_main::flush_to_zero_is_set();
                worker_product = tiny * scale;
            });
            t.join();
            float product = tiny * scale;
            std::printf("n=%d n1=%d ftz=%d/%d product=%g/%g\n", n, n1,
                        vak_main::flush_to_zero_is_set() ? 1 : 0, worker_ftz ? 1 : 0,
                        static_cast<double>(product), static_cast<double>(worker_product));
        });
}
