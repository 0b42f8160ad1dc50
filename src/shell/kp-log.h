// Program-wide logging to the system log, ident "vesk-backup 1.6.9".
// Safe to call from the UI thread and from archiver worker threads.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

void kp_log_start(void);
void kp_log_stop(void);
void kp_log_critical(const char *format, ...) G_GNUC_PRINTF(1, 2);
void kp_log_error(const char *format, ...) G_GNUC_PRINTF(1, 2);
void kp_log_warning(const char *format, ...) G_GNUC_PRINTF(1, 2);
void kp_log_info(const char *format, ...) G_GNUC_PRINTF(1, 2);
void kp_log_debug_real(const char *format, ...) G_GNUC_PRINTF(1, 2);

#define kp_log_debug(...) kp_log_debug_real(__VA_ARGS__)

G_END_DECLS
