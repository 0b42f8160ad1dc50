// Turning a unit of the user's systemd manager on and off through
// "systemctl --user": enabled and started, or disabled and stopped.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

/* Errors in G_IO_ERROR: G_IO_ERROR_NOT_CONNECTED when no user manager runs
 * for this user (its socket is not in $XDG_RUNTIME_DIR), G_IO_ERROR_NOT_FOUND
 * when systemctl is not installed, G_IO_ERROR_FAILED with what systemctl
 * said when it refused. */
gboolean kp_user_timer_set_enabled(const char *unit, gboolean enabled, GError **error);
/* The same without blocking: callback runs in the thread-default main
 * context once systemctl has ended; its result goes to _finish. */
void kp_user_timer_set_enabled_async(const char *unit, gboolean enabled,
                                     GAsyncReadyCallback callback, gpointer user_data);
gboolean kp_user_timer_set_enabled_finish(GAsyncResult *result, GError **error);

G_END_DECLS
