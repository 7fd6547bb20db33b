// Job-status messages to an outside collector over TCP.
#pragma once

int vak_begin_prog();
int vak_end_prog();
int vak_err_prog();
int vak_exit_prog();
int vak_progress_prog(const char* string);
int vak_prog_stat(const char* msg, int i, int n, int isend);
// 0 when sent and answered or nothing to send; 1 when sending "error" failed.
int vak_send_msg(const char* status, const char* extra);
