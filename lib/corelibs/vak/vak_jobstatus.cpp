#include "vak_jobstatus.h"

int vak_begin_prog() { return 0; }
int vak_end_prog() { return 0; }
int vak_err_prog() { return 0; }
int vak_exit_prog() { return 0; }
int vak_progress_prog(const char*) { return 0; }
int vak_prog_stat(const char*, int, int, int) { return 0; }
int vak_send_msg(const char*, const char*) { return 0; }
