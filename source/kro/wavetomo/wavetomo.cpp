// wavetomo: the wave-equation tomography operator over a whole survey, run
// once: forward ("tomfwd", velocity perturbation to image perturbation),
// adjoint ("tomadj") or the adjoint imitation ("tomimi", the zero-offset
// background image "bimgh0" in place of the receiver data).
#include "base_struct_mod.h"
#include "console_line.h"
#include "kro_kernel_olk_mod.h"
#include "kro_struct_mod.h"
#include "vak.h"
#include "vak_keep.h"
#include "vak_main.h"

namespace {

void job() {
    bool add = false;
    vak::from_param_bool("add", add, false);

    base_struct_mod::dat_grid dgrid;
    base_struct_mod::pro_grid pgrid;
    base_struct_mod::vel_grid vgrid;
    base_struct_mod::img_grid igrid;
    kro_struct_mod::hes_grid hgrid;
    kro_kernel_olk_mod::kro_ftag ftag;
    kro_kernel_olk_mod::kro_kernel_init(dgrid, pgrid, vgrid, igrid, hgrid, ftag);

    // The set-up has refused every other mode.
    const bool imit = pgrid.mode == "tomimi";
    const bool adj = imit || pgrid.mode == "tomadj";
    const auto& rec = imit ? ftag.bimgh0_ : ftag.crec_;
    kro_kernel_olk_mod::kro_kertom_oper(adj, add, ftag.csou_, rec, ftag.bvel_, ftag.dvel_, ftag.dimg_,
                                        ftag.sril_, imit);
    vakkeep_release();

    core::console_line("***********************");
    core::console_line("      Finished!!!      ");
    core::console_line("***********************");
}

}  // namespace

int main(int argc, char** argv) {
    return vak_main::run_program(argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), job);
}
