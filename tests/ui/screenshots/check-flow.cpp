// Scenes of Check backup: the progress note, and the notes of an intact and
// of a damaged backup, checked by the real engine on a tmpfs card from the
// main window's command. They need root for the card.
#include <glib/gstdio.h>

#include <string>

#include "../../engine/kp-engine-test-support.h"
#include "keltor.h"
#include "kp-check-ui.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-screenshot.h"
#include "kp-target-manager.h"
#include "kp-ui.h"

namespace gui = kp::test::gui;
namespace shots = kp::test::screenshots;

namespace {

// Runs the check of the only backup from the main window while the script
// takes the picture of its note and closes it.
void check_scene(KpMainWindow *window, const std::string &note_text, const char *picture)
{
  GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
  ASSERT_NE(backups, nullptr);
  auto *backup = static_cast<KpBackupInfo *>(backups->data);
  g_list_free(backups);
  gui::Script script;
  script.then("the note", gui::running_dialog_with_text(note_text), [picture](GtkWidget *note) {
    shots::take(picture, note);
    gui::respond(note, GTK_RESPONSE_OK);
  });
  kp_check_ui_start(window, kp_main_window_get_backend(window), backup);
  EXPECT_TRUE(script.done()) << script.failure();
}

}  // namespace

TEST(Screenshots, CheckProgress)
{
  KP_START_GUI(display);
  shots::Backdrop backdrop;
  KpUiProgressDialog *progress = kp_ui_progress_dialog_new_check(backdrop.window(), 200);
  kp_ui_progress_dialog_update(progress, 90, 45, KP_CATEGORY_MEDIA);
  gui::Script script;
  script.then("the progress note",
              [] {
                return gui::find_window([](GtkWidget *w) {
                  return KELTOR_IS_NOTE(w) && gui::in_run(w);
                });
              },
              [](GtkWidget *note) {
                shots::take("check-progress", note);
                gui::respond(note, GTK_RESPONSE_CANCEL);
              });
  gtk_dialog_run(GTK_DIALOG(progress->note));
  EXPECT_TRUE(script.done()) << script.failure();
  kp_ui_progress_dialog_destroy(progress);
}

TEST(Screenshots, CheckIntactAndDamaged)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  kp::test::BackupWorld world;
  std::string photo = world.docs + "/Photos/Summer at the lake house/The whole family on the jetty.jpg";
  kp::test::write_random_file(photo, 200000);
  kp::test::write_file(world.dir(KP_CATEGORY_CONTACTS) + "/people.vcf", "BEGIN:VCARD\n");
  world.start();
  kp_backend_set_backup_wait(world.backend, 0);
  ASSERT_TRUE(world.backup(KP_CATEGORY_MEDIA | KP_CATEGORY_CONTACTS)) << world.error_message;
  g_signal_handlers_disconnect_by_data(world.backend, &world);
  g_clear_object(&world.backend);
  KpMainWindow *window = kp_main_window_get(FALSE);
  ASSERT_NE(window, nullptr);
  kp_main_window_show(window);
  gtk_window_move(kp_main_window_get_window(window), 0, 0);
  gui::flush();

  ASSERT_NO_FATAL_FAILURE(check_scene(window, "b1", "check-intact"));
  std::string media = world.backup_dir() + "/media.zip";
  std::string bytes = kp::test::read_file(media);
  bytes[bytes.size() / 2] ^= 0x20;
  kp::test::write_file(media, bytes);
  g_unlink((world.backup_dir() + "/contacts.zip").c_str());
  ASSERT_NO_FATAL_FAILURE(check_scene(window, "b1", "check-damaged"));
}
