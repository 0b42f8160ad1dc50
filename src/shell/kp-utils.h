// Device and session services, and the password and key helpers of the
// encrypted streams.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <time.h>

G_BEGIN_DECLS

typedef struct _VeskContext vesk_context_t;

/* Context and buses (kp-utils.cpp) */
void kp_utils_set_vesk_context(vesk_context_t *context);
vesk_context_t *kp_utils_get_vesk_context(void);
GDBusConnection *kp_utils_get_dbus_connection(void);

/* Device requests */
void kp_utils_send_reboot_message(void);
void kp_utils_send_backup_signal(const char *signal_name);
void kp_utils_kill_apps(void);
gboolean kp_utils_kill_abook(void);
void kp_utils_shutdown_gconfd(void);

/* Device facts */
const char *kp_utils_get_device_version(void);
char *kp_utils_get_install_home(void);
gboolean kp_utils_get_is_usb_inserted(void);

/* Text */
char *kp_utils_get_size(guint64 size);
char *kp_utils_get_timestamp_string(time_t time);
char *kp_utils_get_time_string(time_t time);
char *kp_utils_get_date_string(time_t time);
char *kp_utils_parse_path(const char *path);

/* Help and widgets */
void kp_utils_show_help(const char *topic_id, gboolean flag);
void kp_utils_setup_dialog_help(GtkDialog *dialog, const char *topic_id);
void kp_utils_clear_container(GtkContainer *container);

/* Password and key helpers (kp-utils-crypt.cpp). KpAesKey is an AES-128 key
 * schedule prepared for one direction. */
typedef struct _KpAesKey KpAesKey;
KpAesKey *kp_utils_aes_key_new(const guint8 *key, gboolean decrypt);
void kp_utils_aes_key_free(KpAesKey *aes_key);
guint8 *kp_utils_get_128_bits_hash(const char *password);
guint8 *kp_utils_xor_16_bytes(guint8 *block, const guint8 *other);
guint8 *kp_utils_create_random_16_bytes(void);
/* CBC over whole blocks in place, from and back into the 16-byte chain. */
void kp_utils_encrypt_data(KpAesKey *aes_key, guint8 *chain, guint8 *data, gsize length);
void kp_utils_decrypt_data(KpAesKey *aes_key, guint8 *chain, guint8 *data, gsize length);
gboolean kp_utils_check_password(const char *path, const char *password);
/* A copy of a password that is wiped (overwritten, then freed) when released;
 * NULL stays NULL. */
char *kp_utils_password_dup(const char *password);
void kp_utils_password_free(char *password);

G_END_DECLS
