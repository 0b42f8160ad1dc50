// The restore flow that the main window's Restore command runs (whole
// categories, or the files and folders chosen among them), the
// completion of a restore (also after the reboot a settings restore asks
// for) and the first-boot offer to restore.
#pragma once

#include "kp-backend.h"
#include "kp-backup-info.h"
#include "kp-main-window.h"

G_BEGIN_DECLS

// The result of the completion; FALSE when the user left early. In start-up
// mode the process ends when the restore has completed.
gboolean kp_restore_ui_start(KpMainWindow *window, KpBackend *backend, KpBackupInfo *backup,
                             gboolean startup);
// A restore of single files and folders of the backup, chosen in the files
// dialog (the password of a protected backup is asked first), then as the
// flow above from its confirmation on; FALSE when the user left early.
gboolean kp_restore_ui_start_files(KpMainWindow *window, KpBackend *backend, KpBackupInfo *backup);
// Reports the restore that just ended (window and backend given) or, with
// after_reboot, the one saved before the reboot (window and backend NULL).
// cancelled is not used.
gboolean kp_restore_ui_finish(KpMainWindow *window, KpBackend *backend, gboolean cancelled,
                              gboolean after_reboot, gboolean settings_restored,
                              gboolean failed);
// TRUE when the user accepts to restore one of the backups found on the cards.
gboolean kp_restore_ui_show_startup_dialog(KpBackend *backend);

G_END_DECLS
