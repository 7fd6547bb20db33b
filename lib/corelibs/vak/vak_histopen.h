// Opening the history of a new record by its kind: input, update, scratch and
// output.
#pragma once

#include "vak_stream.h"

void vakstr_in_head(streaminf* info);
void vakstr_inout_head(streaminf* info);
void vakstr_scr_head(streaminf* info);
void vakstr_out_head(streaminf* info);

void open_infile(streaminf* info);
void openstdin(streaminf* info);
void open_inpipe(streaminf* info);
void open_outfile(streaminf* info);
void openstdout(streaminf* info);
void open_outpipe(streaminf* info);

// True when the parameter noheader is given and begins with "y".
bool noheader();
