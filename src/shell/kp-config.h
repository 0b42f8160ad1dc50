// The process-wide configuration, read once at start-up from
// "vesk-backup.conf" and released at shutdown.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct _KpConfig KpConfig;

// Creates the configuration and fills it from "vesk-backup.conf" in dir, or in
// "/etc/vesk-backup" when dir is NULL.
void kp_config_init(const char *dir);
// Creates the empty configuration with its defaults; FALSE (with a warning)
// when one exists already.
gboolean _kp_config_init_empty(void);
KpConfig *kp_config_get(void);
void kp_config_shutdown(void);

// Borrowed; NULL when not configured.
GFile *kp_config_get_gconf_dir(KpConfig *config);
GFile *kp_config_get_documents_dir(KpConfig *config);
int kp_config_get_app_killer_delay(KpConfig *config);

void _kp_config_set_gconf_dir(KpConfig *config, GFile *uri);
void _kp_config_set_documents_dir(KpConfig *config, GFile *uri);

G_END_DECLS
