// Entry point of vesk-backup. The program is a shared object: the device's
// launcher loads it and calls main with the command line.
#include <glib.h>
#include <glib/gstdio.h>
#include <gmodule.h>
#include <gsf/gsf-utils.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

#include "keltor.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-log.h"
#include "kp-utils.h"
#include "kp-utils-state.h"
#include "vesk.h"

#include "kp-config.h"
#include "kp-backup-locations.h"
#include "kp-backend.h"
#include "kp-main-window.h"
#include "kp-restore-ui.h"

extern "C" G_MODULE_EXPORT int main(int argc, char **argv);

namespace {

constexpr const char *kDvsService = "com.fenra.dvs";
constexpr const char *kDvsSignalInterface = "com.fenra.dvs.signal";

gboolean g_show_startup = FALSE;
gboolean g_finish_restore = FALSE;
gboolean g_version = FALSE;

vesk_context_t *g_vesk_context = nullptr;
GDBusConnection *g_system_bus = nullptr;
guint g_system_filter = 0;

// Whether the command line is the program's; otherwise it says why on
// standard error, as the command line's parser does.
bool parse_options(int *argc, char ***argv)
{
  const GOptionEntry entries[] = {
      {"show-startup", 's', 0, G_OPTION_ARG_NONE, &g_show_startup,
       "Show the startup dialog (for newly flashed devices)", nullptr},
      {"finish-restore", 'f', 0, G_OPTION_ARG_NONE, &g_finish_restore,
       "Finish the restore process after a reboot", nullptr},
      {"version", 'v', 0, G_OPTION_ARG_NONE, &g_version, "Display the software version", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionContext *context = g_option_context_new("- Backup/Restore");
  g_option_context_add_main_entries(context, entries, KP_TEXT_DOMAIN);
  // The display is opened with the toolkit, so that the version banner needs none.
  g_option_context_add_group(context, gtk_get_option_group(FALSE));
  kp::Error error;
  bool parsed = g_option_context_parse(context, argc, argv, error.out());
  g_option_context_free(context);
  // A start with a mistyped option would otherwise do something else than
  // was asked, without a word.
  kp::CharPtr why(parsed ? nullptr : g_strdup(error.message()));
  if (parsed && *argc > 1) {
    // The parser leaves a "--" before words that look like options.
    const char *extra = (*argv)[strcmp((*argv)[1], "--") == 0 && *argc > 2 ? 2 : 1];
    why.reset(g_strdup_printf(_("back_ap_unexpected_argument"), extra));
  }
  if (why == nullptr)
    return true;
  std::fprintf(stderr, "vesk-backup: %s\n%s\n", why.get(), _("back_ap_try_help"));
  return false;
}

gint method_handler(const gchar * /*interface*/, const gchar *method, GVariant * /*arguments*/,
                    gpointer data, vesk_rpc_t *retval)
{
  auto *window = static_cast<KpMainWindow *>(data);
  kp_log_info("Got dbus method: %s", method);
  if (g_strcmp0(method, "cancel") == 0) {
    kp_log_info("Got cancellation request through D-BUS.");
    kp_backend_cancel(kp_main_window_get_backend(window));
  } else {
    gtk_window_present(kp_main_window_get_window(window));
  }
  retval->type = VESK_TYPE_EMPTY;
  return VESK_OK;
}

gboolean quit_for_shutdown(gpointer)
{
  kp_log_info("D-Bus: Signal to shutdown received!");
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Runs in GDBus's worker thread, so the main loop is quit from the main
// context. Only a broadcast can be the device's shutdown signal: the match
// rule lets broadcasts through from the mode-control service alone, while a
// signal sent to us directly could come from anyone on the bus. Every message
// is passed on.
GDBusMessage *system_bus_filter(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                                gpointer)
{
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
      g_dbus_message_get_destination(message) == nullptr &&
      g_strcmp0(g_dbus_message_get_interface(message), kDvsSignalInterface) == 0 &&
      g_strcmp0(g_dbus_message_get_member(message), "shutdown_ind") == 0)
    g_idle_add(quit_for_shutdown, nullptr);
  return message;
}

bool add_match_rule(GDBusConnection *bus, const char *rule, GError **error)
{
  GVariant *reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
      g_variant_new("(s)", rule), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr)
    return false;
  g_variant_unref(reply);
  return true;
}

bool register_with_system_bus()
{
  kp::Error error;
  g_system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out());
  if (g_system_bus == nullptr) {
    kp_log_error("D-Bus: Failed to open connection to system bus: %s", error.message());
    return false;
  }
  // GDBus delivers to the default main context by itself: nothing to attach.
  g_system_filter = g_dbus_connection_add_filter(g_system_bus, system_bus_filter, nullptr, nullptr);
  if (g_system_filter == 0) {
    kp_log_error("D-Bus: Failed to add filter");
    g_clear_object(&g_system_bus);
    return false;
  }
  kp::CharPtr rule(g_strdup_printf("type='signal', sender='%s', interface='%s'", kDvsService,
                                   kDvsSignalInterface));
  if (!add_match_rule(g_system_bus, rule.get(), error.out())) {
    kp_log_error("D-Bus: Could not set filter on monitoring connection: %s\n", error.message());
    g_dbus_connection_remove_filter(g_system_bus, g_system_filter);
    g_system_filter = 0;
    g_clear_object(&g_system_bus);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv)
{
  // Before the toolkit's options are parsed: its own setlocale gives up on
  // every category when one names a locale that is not generated here. The
  // usage and its complaints are in the user's language too.
  kp_i18n_set_locale();
  gtk_disable_setlocale();
  kp_i18n_init(KP_LOCALEDIR);
  if (!parse_options(&argc, &argv))
    return 1;
  if (g_version) {
    std::fputs("vesk-backup " KP_VERSION "\n", stderr);
    return 0;
  }

  kp_log_start();
  if (!keltor_init(&argc, &argv)) {
    kp_log_error("Cannot open the display");
    std::fputs("vesk-backup: cannot open the display; the application needs one\n", stderr);
    return 1;
  }
  gsf_init();

  if (g_show_startup && g_finish_restore) {
    kp_log_error("Only one of -s and -f may be used at a time");
    return 1;
  }

  kp::CharPtr state_dir(kp_utils_get_state_dir());
  if (g_mkdir_with_parents(state_dir.get(), 0755) != 0)
    kp_log_warning("Couldn't create backup directory: %s", state_dir.get());

  if (g_finish_restore)
    return kp_restore_ui_finish(nullptr, nullptr, FALSE, TRUE, FALSE, FALSE) ? 0 : 1;

  kp_config_init(nullptr);
  kp_backup_locations_init(nullptr);

  g_vesk_context = vesk_initialize("backup", KP_VERSION, TRUE, nullptr);
  kp_utils_set_vesk_context(g_vesk_context);

  KpMainWindow *window = kp_main_window_get(g_show_startup);
  if (window == nullptr)
    return 1;

  if (vesk_rpc_set_default_cb_f(g_vesk_context, method_handler, window) != VESK_OK) {
    kp_log_error("Couldn't register vesk rpc callback");
    return 1;
  }
  if (!register_with_system_bus()) {
    kp_log_error("Couldn't register with system bus");
    return 1;
  }

  kp_main_window_show(window);
  gtk_main();

  if (g_system_bus != nullptr) {
    g_dbus_connection_remove_filter(g_system_bus, g_system_filter);
    g_system_filter = 0;
    g_clear_object(&g_system_bus);
  }
  vesk_rpc_unset_default_cb_f(g_vesk_context, method_handler, window);
  kp_utils_set_vesk_context(nullptr);
  vesk_deinitialize(g_vesk_context);
  g_vesk_context = nullptr;
  gsf_shutdown();
  kp_config_shutdown();
  kp_backup_locations_shutdown();
  kp_log_stop();
  return 0;
}
