// Scenes of the automatic backup: its settings dialog, and the main window
// reminding of a backup twelve days old, its automatic backups marked.
#include <ctime>
#include <string>

#include "../../engine/kp-engine-test-support.h"
#include "kp-auto-dialog.h"
#include "kp-auto-settings.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-screenshot.h"

namespace gui = kp::test::gui;
namespace shots = kp::test::screenshots;

namespace {

// Makes one backup of the category and returns once it has ended. The counters in world grow
// across calls, so their sum is taken before the start and the wait lasts until it has risen.
// Counting errors too lets a failed backup end the wait, and the last check then reports it.
void backup(kp::test::BackupWorld &world, const char *name, glong timestamp, bool automatic)
{
  KpUserFiles *user_files = kp_user_files_new(KP_CATEGORY_OTHER);
  int files = 0;
  guint64 size = 0;
  kp_backend_count_data(world.backend, KP_CATEGORY_OTHER, &files, &size);
  int ended = world.finished + world.errors;
  ASSERT_TRUE(kp_target_prepare_for_backup(world.target, nullptr));
  kp_backend_set_automatic(world.backend, automatic);
  ASSERT_TRUE(kp_backend_start_backup(world.backend, world.target, user_files, name, nullptr,
                                      timestamp, KP_CATEGORY_OTHER, files, size, nullptr));
  ASSERT_TRUE(kp::test::iterate_until([&] { return world.finished + world.errors > ended; }));
  kp_user_files_free(user_files);
  ASSERT_EQ(world.errors, 0);
}

}  // namespace

TEST(Screenshots, AutomaticBackupDialog)
{
  KP_START_GUI(display);
  KpAutoSettings settings = {KP_AUTO_SCHEDULE_DAILY, KP_AUTO_CARD_ANY,
                             KP_CATEGORY_ALL & ~KP_CATEGORY_MEDIA, 3, 7};
  ASSERT_TRUE(kp_auto_settings_save(&settings, nullptr));
  shots::Backdrop backdrop;
  gui::Script script;
  // Queued before the dialog is run, as the step has to answer it from within that call. The
  // picture comes before the response, which ends the dialog.
  script.on_dialog(_("back_ti_automatic_backup"), [](GtkWidget *dialog) {
    shots::take("automatic-backup-dialog", dialog);
    gui::respond(dialog, GTK_RESPONSE_CANCEL);
  });
  kp_auto_dialog_run(backdrop.window());
  EXPECT_TRUE(script.done()) << script.failure();
}

TEST(Screenshots, MainWindowReminder)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  kp::test::BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_OTHER) + "/notes.txt", "Shopping list\n");
  world.start();
  const glong day = 24 * 60 * 60, now = time(nullptr);
  // In the order they were made, the last one recorded as the last backup.
  backup(world, "Before the trip", now - 40 * day, false);
  // Older first. The extra hour keeps each age clear of a day boundary: for 12 it is 12 * 86400 +
  // 3600 = 1040400 seconds, still 12 whole days if the test takes a while.
  for (glong days : {13, 12}) {
    glong when = now - days * day - 3600;
    kp::CharPtr name(kp_auto_backup_name(when, 1));
    backup(world, name.get(), when, true);
  }
  // The handlers carry the address of world, so they go before its reference does; clearing the
  // pointer leaves world without a backend by the time the main window is fetched.
  g_signal_handlers_disconnect_by_data(world.backend, &world);
  g_clear_object(&world.backend);
  KpMainWindow *window = kp_main_window_get(FALSE);
  ASSERT_NE(window, nullptr);
  kp_main_window_show(window);
  gtk_window_move(kp_main_window_get_window(window), 0, 0);
  gui::flush();
  shots::take("main-window-reminder");
}
