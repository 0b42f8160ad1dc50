// Stand-in for the device's window-manager client: the running applications
// and a way to ask one to close.
//
// An application is a top-level X window that the toolkit marked as an
// application's main window (keltor_program_add_window sets the property
// KD_WM_APP_TITLE_PROPERTY, UTF-8, to the application's title). Windows of
// other programs are never listed, and so never closed. Closing sends the
// window the standard WM_DELETE_WINDOW request.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define KD_WM_APP_TITLE_PROPERTY "_KELTOR_APPLICATION_TITLE"

typedef struct _KdWm KdWm;
typedef struct _KdWmEntryInfo KdWmEntryInfo;

// The process-wide client. It opens its own connection to the X display
// named by DISPLAY when the client list is first refreshed.
KdWm *kd_wm_get_singleton(void);
// Reads the running applications anew, in the stacking order of the display
// (bottom first). Entries of the previous list become invalid.
void kd_wm_update_client_list(KdWm *wm);
// The applications of the last refresh: a list of KdWmEntryInfo, owned by
// the client.
GList *kd_wm_get_applications(KdWm *wm);
// The application's title, or NULL when its window carries an empty one.
const gchar *kd_wm_entry_info_get_app_name(KdWmEntryInfo *info);
// Asks the application to close its window; returns once the display has
// taken the request.
void kd_wm_close_application(KdWm *wm, KdWmEntryInfo *info);

G_END_DECLS
