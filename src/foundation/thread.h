// Per-thread values (the running turn's cancel flag, the shell time-out),
// the clock, and the parallel runner.
#pragma once
#include <ctime>

void plat_set_cancel_flag(int *flag);
int *plat_get_cancel_flag(void);
int plat_cancel_requested(void);
void shell_set_timeout(int seconds);
int shell_get_timeout(void);
int shell_timeout_seconds(void);
double plat_now_ms(void);
int plat_localtime(const time_t *t, struct tm *out);
int plat_getpid(void);

typedef void (*PlatParallelFn)(void *item);
void plat_run_parallel(PlatParallelFn fn, void **items, int count);
