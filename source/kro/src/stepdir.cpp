// stepdir: a new search direction from gradient cubes, by steepest descent
// ("sdstep") or by a conjugate-gradient update ("cgstep").
#include <cstdint>

#include "base_ioutil_mod.h"
#include "base_struct_mod.h"
#include "console_line.h"
#include "fixstr.h"
#include "guarded_exit.h"
#include "keep_6_outputs.h"
#include "kro_search_mod.h"
#include "vak.h"
#include "vak_main.h"
#include "vak_stream.h"

namespace {

using tag_t = core::FixStr<256>;

void open_for_update(const tag_t& tag) { auxinout(tag.str().c_str()); }

// From its first write on, an output is kept: a run that stops puts it back.
void keep(const tag_t& tag) { vakstr_keep(tag.str().c_str()); }

void job() {
    const tag_t srch_ = "srch";
    const tag_t grdo_ = "grdo";
    const tag_t grdp_ = "grdp";

    core::FixStr<6> method;
    bool rstart = false;
    vak::from_param_char("method", method, "sdstep");
    vak::from_param_bool("rstart", rstart, false);
    const bool sdstep = method == "sdstep";
    const bool cgstep = method == "cgstep";
    // An unknown method would compute nothing: refuse it before any data set
    // is opened.
    if (!sdstep && !cgstep)
        core::stop_program([] { core::console_line("ERROR: method has to be either sdstep or cgstep"); });

    // A file the run creates from here on is removed again by a stop; the
    // outputs are locked for the run as they are opened.
    vakkeep_begin();
    vakkeep_output(srch_.str().c_str());
    if (cgstep) vakkeep_output(grdo_.str().c_str());
    open_for_update(srch_);
    open_for_update(grdo_);

    base_struct_mod::vel_grid vgrid;
    base_ioutil_mod::hinaxis(grdo_.view(), vgrid.ax, 1);
    base_ioutil_mod::hinaxis(grdo_.view(), vgrid.ay, 2);
    base_ioutil_mod::hinaxis(grdo_.view(), vgrid.az, 3);

    if (cgstep) {
        open_for_update(grdp_);
        kro_search_mod::kro_cgstep_oper(srch_.view(), grdo_.view(), grdp_.view(), vgrid, rstart, [&] {
            keep(srch_);
            keep(grdo_);
        });
    } else {
        // The direction's axes go into its history once the gradient is read.
        kro_search_mod::kro_sdstep_oper(srch_.view(), grdo_.view(), vgrid, [&] {
            keep(srch_);
            base_ioutil_mod::houaxis(srch_.view(), vgrid.ax, 1);
            base_ioutil_mod::houaxis(srch_.view(), vgrid.ay, 2);
            base_ioutil_mod::houaxis(srch_.view(), vgrid.az, 3);
        });
    }
    vakkeep_release();
}

}  // namespace

int main(int argc, char** argv) {
    return vak_main::run_program(argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), job);
}
