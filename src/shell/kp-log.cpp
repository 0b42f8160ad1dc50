/*
 * Sends the program's messages to syslog, bracketed by a start call that opens the connection and
 * a stop call that closes it. The public functions differ only in priority and all pass through
 * log_message.
 */
#include "kp-log.h"

#include <syslog.h>

#include <cstdarg>

namespace {

void log_message(int priority, const char *format, va_list args)
{
  // The text is formatted first and handed over behind "%s", so a percent sign in an argument, as
  // in "50% done", is not read as a conversion again.
  char *text = g_strdup_vprintf(format, args);
  syslog(LOG_USER | priority, "%s", text);
  g_free(text);
}

}  // namespace

void kp_log_start(void)
{
  // openlog keeps the pointer it is given, so the ident has to outlive the call; joining literals
  // ensures that, and needs KP_VERSION to be a string literal.
  openlog("vesk-backup " KP_VERSION, LOG_PID | LOG_NDELAY, LOG_USER);
  kp_log_info("Started");
}

void kp_log_stop(void)
{
  // Logged before closelog, since a later syslog call would open the connection again.
  kp_log_info("Stopped");
  closelog();
}

#define KP_LOG_FUNCTION(name, priority)                                                      \
  void name(const char *format, ...)                                                         \
  {                                                                                          \
    va_list args;                                                                            \
    va_start(args, format);                                                                  \
    log_message(priority, format, args);                                                     \
    va_end(args);                                                                            \
  }

KP_LOG_FUNCTION(kp_log_critical, LOG_CRIT)
KP_LOG_FUNCTION(kp_log_error, LOG_ERR)
KP_LOG_FUNCTION(kp_log_warning, LOG_WARNING)
KP_LOG_FUNCTION(kp_log_info, LOG_INFO)
KP_LOG_FUNCTION(kp_log_debug_real, LOG_DEBUG)
