/*
 * Gathers the program's dealings with its surroundings: D-Bus requests and signals, device
 * scripts, device state, text for sizes, times and paths, and help and widget helpers. The vesk
 * context is shared state: it has to be set before backup signals can reach the session bus, and
 * the help calls pass it on. Failures of buses and scripts are logged here, and callers get at
 * most a boolean.
 */
#include "kp-utils.h"

#include <gconf/gconf-client.h>

#include <cstring>
#include <string>

#include "kd-wm.h"
#include "keltor-help.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "vesk.h"

namespace {

// Borrowed from whoever sets it; nothing here frees it.
vesk_context_t *g_vesk_context = nullptr;
// Filled by the first request for the version and kept from then on.
char *g_device_version = nullptr;

constexpr const char *kDvsService = "com.fenra.dvs";
constexpr const char *kDvsRequestPath = "/com/fenra/dvs/request";
constexpr const char *kDvsRequestInterface = "com.fenra.dvs.request";
constexpr const char *kBackupPath = "/com/fenra/backup";
constexpr const char *kBackupInterface = "com.fenra.backup";
constexpr const char *kUsbCableKey = "/system/vesk/af/usb-cable-attached";

// Gives an empty holder when the bus cannot be reached. The connection is GLib's shared one, so
// callers drop their reference but must not close it.
kp::Ref<GDBusConnection> system_bus()
{
  kp::Error error;
  auto bus = kp::adopt(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
  if (!bus)
    kp_log_warning("Could not get system bus.");
  return bus;
}

bool emit_backup_signal(GDBusConnection *bus, const char *signal_name)
{
  kp::Error error;
  // Emitting only queues the signal; the flush waits until it has been written out. The second
  // call runs only if the first succeeded, so the error is set at most once.
  if (!g_dbus_connection_emit_signal(bus, nullptr, kBackupPath, kBackupInterface, signal_name,
                                     nullptr, error.out()) ||
      !g_dbus_connection_flush_sync(bus, nullptr, error.out())) {
    kp_log_warning("Could not send backup signal %s: %s", signal_name, error.message());
    return false;
  }
  return true;
}

// Runs a device script (no shell: the words are the argument vector, the
// program named by its full path, never looked up) and waits for it. Its
// output goes where ours goes.
bool run_script(const char *const *argv, kp::Error *error)
{
  int status = 0;
  if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                    nullptr, nullptr, nullptr, &status, error->out()))
    return false;
  // The status is in raw wait form, where an exit code of 3 arrives as 768; this check turns a
  // nonzero code or death by a signal into an error.
  return g_spawn_check_wait_status(status, error->out());
}

// Formats in local time and the current locale. A time that cannot be converted, or a text that
// does not fit in 64 bytes with its NUL, gives an empty string rather than null. The caller frees
// the result.
char *format_time(time_t time, const char *format)
{
  struct tm local;
  char buffer[64];
  if (localtime_r(&time, &local) == nullptr ||
      strftime(buffer, sizeof buffer, format, &local) == 0)
    buffer[0] = '\0';
  return g_strdup(buffer);
}

}  // namespace

/* ---- context and buses ------------------------------------------------- */

void kp_utils_set_vesk_context(vesk_context_t *context) { g_vesk_context = context; }

vesk_context_t *kp_utils_get_vesk_context(void) { return g_vesk_context; }

GDBusConnection *kp_utils_get_dbus_connection(void)
{
  // Null until the context has been set, which callers have to expect.
  if (g_vesk_context == nullptr)
    return nullptr;
  return vesk_get_dbus_connection(g_vesk_context);
}

/* ---- device requests --------------------------------------------------- */

void kp_utils_send_reboot_message(void)
{
  // Setting this variable, even to an empty value, leaves the device running.
  if (g_getenv("VESK_BACKUP_DONT_SEND_REBOOT") != nullptr)
    return;
  kp_log_info("Sending reboot.");
  auto bus = system_bus();
  if (!bus)
    return;
  auto message = kp::adopt(g_dbus_message_new_method_call(kDvsService, kDvsRequestPath,
                                                          kDvsRequestInterface, "req_reboot"));
  // No reply is awaited, so success below means that the request was written to the bus, not that
  // the service accepted it.
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  kp::Error error;
  if (!g_dbus_connection_send_message(bus.get(), message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                      nullptr, error.out()) ||
      !g_dbus_connection_flush_sync(bus.get(), nullptr, error.out())) {
    kp_log_warning("Could not send the reboot request: %s", error.message());
    return;
  }
  kp_log_info("Sent, quit the application.");
}

// Sends the signal on the session bus and then on the system bus; a failure on one is logged and
// does not stop the other. The name must be a valid D-Bus member name.
void kp_utils_send_backup_signal(const char *signal_name)
{
  g_return_if_fail(signal_name != NULL);
  g_return_if_fail(g_dbus_is_member_name(signal_name));
  kp_log_info("Sending backup signal %s", signal_name);
  if (GDBusConnection *session = kp_utils_get_dbus_connection())
    emit_backup_signal(session, signal_name);
  else
    kp_log_warning("Could not get session bus.");
  if (auto bus = system_bus())
    emit_backup_signal(bus.get(), signal_name);
}

// Asks the window manager to close each listed application except this one, which is recognised by
// its translated title. The title therefore has to match the name the window manager reports, or
// this program is closed as well. An entry without a name is closed.
void kp_utils_kill_apps(void)
{
  const char *own_title = _("back_ap_feature_title");
  KdWm *wm = kd_wm_get_singleton();
  kd_wm_update_client_list(wm);
  for (GList *l = kd_wm_get_applications(wm); l != nullptr; l = l->next) {
    auto *entry = static_cast<KdWmEntryInfo *>(l->data);
    const char *name = kd_wm_entry_info_get_app_name(entry);
    if (name == nullptr || strcmp(name, own_title) != 0)
      kd_wm_close_application(wm, entry);
  }
}

// Blocks until the script has ended; FALSE means that it could not be started or did not exit with
// 0.
gboolean kp_utils_kill_abook(void)
{
  const char *const argv[] = {"/etc/vesk/vesk-addressbook-stop.sh", nullptr};
  kp::Error error;
  if (!run_script(argv, &error)) {
    kp_log_warning("Address book stop script failed: %s", error.message());
    return FALSE;
  }
  return TRUE;
}

void kp_utils_shutdown_gconfd(void)
{
  const char *const argv[] = {"/usr/bin/sudo", "/etc/vesk-af-init/gconf-daemon.sh", "stop", nullptr};
  kp::Error error;
  if (!run_script(argv, &error))
    kp_log_warning("Could not shutdown gconfd");
}

/* ---- device facts ------------------------------------------------------ */

const char *kp_utils_get_device_version(void)
{
  // A file that cannot be read is remembered as an empty version, so it is not tried again. The
  // string stays owned here and must not be freed by the caller.
  if (g_device_version == nullptr) {
    char *contents = nullptr;
    if (!g_file_get_contents("/etc/vesk_software_version", &contents, nullptr, nullptr))
      contents = g_strdup("");
    g_device_version = g_strstrip(contents);
  }
  return g_device_version;
}

// An empty INSTALLHOME names no directory, so it counts as not set (it would
// otherwise become the working directory).
char *kp_utils_get_install_home(void)
{
  const char *value = g_getenv("INSTALLHOME");
  if (value == nullptr || value[0] == '\0')
    return g_strdup("/var/lib/install");
  // Relative values are resolved against the root, not the working directory: "srv/../opt" becomes
  // "/opt".
  return g_canonicalize_filename(value, "/");
}

// Failing to get a client or to read the key counts as no cable.
gboolean kp_utils_get_is_usb_inserted(void)
{
  GConfClient *client = gconf_client_get_default();
  if (client == nullptr)
    return FALSE;
  GError *error = nullptr;
  gboolean inserted = gconf_client_get_bool(client, kUsbCableKey, &error);
  if (error != nullptr) {
    g_error_free(error);
    inserted = FALSE;
  }
  g_object_unref(client);
  return inserted;
}

/* ---- text -------------------------------------------------------------- */

char *kp_utils_get_size(guint64 size)
{
  const double x = static_cast<double>(size);
  // Anything under 1 KiB, even 0, shows as 1. Above that the kilobytes are cut, not rounded: 2047
  // bytes give 1 and 102399 give 99. From 102400 bytes the unit is the megabyte, so 5242880 gives
  // 5.0. The branches pass either an int or a double, and each translated format must keep the
  // matching conversion.
  if (x < 1024.0)
    return g_strdup_printf(_("back_li_size_max_99kb"), 1);
  if (x < 102400.0)
    return g_strdup_printf(_("back_li_size_max_99kb"), static_cast<int>(x / 1024.0));
  if (x < 10485760.0)
    return g_strdup_printf(_("back_li_size_100kb_10mb"), x / 1048576.0);
  if (x < 1073741824.0)
    return g_strdup_printf(_("back_li_size_10mb_1gb"), static_cast<int>(x / 1048576.0));
  return g_strdup_printf(_("back_li_size_larger_than_1gb"), x / 1073741824.0);
}

char *kp_utils_get_timestamp_string(time_t time) { return format_time(time, "%c"); }

char *kp_utils_get_time_string(time_t time) { return format_time(time, "%X"); }

char *kp_utils_get_date_string(time_t time) { return format_time(time, "%x"); }

// Accepts an absolute path or one that starts with "$HOME", and returns a new string, or null for
// anything else. Surrounding white space is dropped.
char *kp_utils_parse_path(const char *path)
{
  if (path == nullptr)
    return nullptr;
  kp::CharPtr copy(g_strstrip(g_strdup(path)));
  const bool home_form = g_str_has_prefix(copy.get(), "$HOME");
  std::string rest = home_form ? copy.get() + 5 : copy.get();
  // "$HOME" alone and "$HOMEX/a" are refused here, as what follows the prefix has to begin with a
  // slash.
  if (rest.empty() || rest[0] != '/') {
    g_warning(home_form ? "Path after $HOME must be absolute." : "Path must be absolute.");
    return nullptr;
  }
  // One trailing slash is removed, so "$HOME/docs/" gives the docs directory without it and
  // "$HOME/" gives the home directory itself.
  if (!rest.empty() && rest.back() == '/')
    rest.pop_back();
  if (home_form)
    return g_build_filename(g_get_home_dir(), rest.c_str(), nullptr);
  return g_strdup(rest.c_str());
}

/* ---- help and widgets -------------------------------------------------- */

void kp_utils_show_help(const char *topic_id, gboolean flag)
{
  g_return_if_fail(topic_id != NULL);
  gint result = keltor_help_show(g_vesk_context, topic_id, flag ? 1 : 0);
  if (result != 0)
    kp_log_warning("Could not show help for id:'%s', %d returned\n", topic_id, result);
}

void kp_utils_setup_dialog_help(GtkDialog *dialog, const char *topic_id)
{
  g_return_if_fail(GTK_IS_DIALOG(dialog));
  g_return_if_fail(topic_id != NULL);
  // The dialog gets its help only if this call accepts the topic by returning 0; otherwise it is
  // left unchanged, without a log entry.
  if (keltor_help_show(g_vesk_context, topic_id, 2) == 0)
    keltor_help_dialog_help_enable(dialog, topic_id, g_vesk_context);
}

void kp_utils_clear_container(GtkContainer *container)
{
  g_return_if_fail(GTK_IS_CONTAINER(container));
  // The list is a copy, so removing widgets does not disturb the walk. Only the list is freed
  // afterwards, since the widgets' references belong to the container.
  GList *children = gtk_container_get_children(container);
  for (GList *l = children; l != nullptr; l = l->next)
    gtk_container_remove(container, GTK_WIDGET(l->data));
  g_list_free(children);
}
