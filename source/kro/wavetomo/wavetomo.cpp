// wavetomo: the wave-equation tomography operator over a whole survey, run
// once: forward ("tomfwd", velocity perturbation to image perturbation),
// adjoint ("tomadj") or the adjoint imitation ("tomimi", the zero-offset
// background image "bimgh0" in place of the receiver data).
#include "console_line.h"
#include "keep_6_outputs.h"
#include "kro_kernel_olk_mod.h"
#include "vak.h"
#include "vak_main.h"

namespace {

void job() {
    bool add = false;
    vak::from_param_bool("add", add, false);

    kro_kernel_olk_mod::kro_kertom_run(add);
    vakkeep_release();

    core::console_line("***********************");
    core::console_line("      Finished!!!      ");
    core::console_line("***********************");
}

}  // namespace

int main(int argc, char** argv) {
    return vak_main::run_program(argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), job);
}
