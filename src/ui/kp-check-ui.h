// The flow of the main window's Check backup command: the password of a
// protected backup, the progress note while the backend reads every archive
// of the backup, and a note that says whether it is intact or which
// categories are damaged and why.
#pragma once

#include "kp-backend.h"
#include "kp-backup-info.h"
#include "kp-main-window.h"

G_BEGIN_DECLS

// FALSE when the user left before the check started or it could not start.
gboolean kp_check_ui_start(KpMainWindow *window, KpBackend *backend, KpBackupInfo *backup);

G_END_DECLS
