// Scenes of the backup flow run from the main window over a tmpfs card with
// the real engine: the progress note half-way, the replace question and the
// outcome notes (completed, no space, cancelled). They need root for the card.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../../engine/kp-engine-test-support.h"
#include "keltor.h"
#include "kp-backup-ui.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-screenshot.h"
#include "kp-test-texts.h"

namespace gui = kp::test::gui;
namespace shots = kp::test::screenshots;

namespace {

using kp::test::format_prefix;

constexpr const char *kName = "Before the trip";

// The world's files, and the main window (with the backend) over the card.
class Flow {
 public:
  explicit Flow(const std::string &card_size = "64M") : world(card_size)
  {
    g_setenv("KELTOR_HELP_DIR", kp::test::source_path("data/help").c_str(), TRUE);
  }

  // Runs the flow as the Backup command does while the script answers.
  void run(gui::Script &script)
  {
    world.start();
    g_object_unref(world.backend);
    world.backend = nullptr;
    window_ = kp_main_window_get(FALSE);
    ASSERT_NE(window_, nullptr);
    kp_main_window_show(window_);
    gtk_window_move(kp_main_window_get_window(window_), 0, 0);
    backend_ = kp_main_window_get_backend(window_);
    kp_backup_ui_start(window_, backend_);
    EXPECT_TRUE(script.done()) << script.failure();
  }

  kp::test::BackupWorld world;

 private:
  KpMainWindow *window_ = nullptr;
  KpBackend *backend_ = nullptr;
};

GtkWidget *running_progress_note()
{
  return gui::find_window([](GtkWidget *w) {
    return KELTOR_IS_NOTE(w) && gui::in_run(w) &&
           gui::find_widget(w, GTK_TYPE_PROGRESS_BAR) != nullptr;
  });
}

void name_backup(gui::Script &script)
{
  script.on_dialog(_("back_ti_dia002_title"), [](GtkWidget *dialog) {
    gui::set_text(gui::find_widget(dialog, GTK_TYPE_ENTRY), kName);
    gui::click(gui::find_button(dialog, _("back_bd_dia002_ok")));
  });
}

void choose_categories(gui::Script &script)
{
  script.press(_("back_ti_backup_filter"), _("back_bd_dia003_ok"));
}

void shoot_and_press(gui::Script &script, const std::string &text, const char *shot,
                     const std::string &button)
{
  script.then(shot, gui::running_dialog_with_text(text), [shot, button](GtkWidget *note) {
    shots::take(shot, note);
    gui::click(gui::find_button(note, button));
  });
}

void write_documents(kp::test::BackupWorld &world, int count)
{
  for (int i = 0; i < count; i++)
    kp::test::write_random_file(world.docs + "/Trip plan, part " + std::to_string(i + 1) + ".txt",
                                20000 + 1000 * i);
}

}  // namespace

// The note shows while the backup waits before its first write (the time in
// which Cancel stops it before anything is written): the pictures are taken
// then, with a progress report as the backend sends one half-way.
TEST(Screenshots, BackupFlowProgressAndCompleted)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow;
  write_documents(flow.world, 12);
  // A pipe among the documents is left out, which the completed note tells.
  ASSERT_EQ(mkfifo((flow.world.docs + "/Radio").c_str(), 0644), 0);
  gui::Script script;
  name_backup(script);
  choose_categories(script);
  script.then("backup-progress", running_progress_note, [](GtkWidget *note) {
    KpBackend *backend = kp_main_window_get_backend(kp_main_window_get(FALSE));
    g_signal_emit_by_name(backend, "progress", 6, 12, 46, static_cast<int>(KP_CATEGORY_DOCUMENTS));
    gui::flush();
    shots::take("backup-progress", note);
  });
  shoot_and_press(script, format_prefix(_("back_fi_not011_backup_successfully_completed")),
                  "backup-completed", _C("ckdg_bd_information_note_ok"));
  ASSERT_NO_FATAL_FAILURE(flow.run(script));
}

TEST(Screenshots, BackupFlowReplaceAndNoSpace)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow("2M");
  kp::test::write_file(flow.world.card + "/backups/" + kName + "/backup.metadata",
                       "<backup-metadata>\n  <size>1048576</size>\n"
                       "  <number-of-files>1</number-of-files>\n"
                       "  <timestamp>1300000000</timestamp>\n  <protected>false</protected>\n"
                       "  <device-version>R3XR_1</device-version>\n  <categories>\n"
                       "    <documents>\n      <size>1048576</size>\n"
                       "      <number-of-files>1</number-of-files>\n    </documents>\n"
                       "  </categories>\n</backup-metadata>\n");
  std::string video = flow.world.dir(KP_CATEGORY_MEDIA) + "/Holiday video.avi";
  kp::test::write_file(video, "");
  ASSERT_EQ(truncate(video.c_str(), 5 * 1024 * 1024), 0);

  gui::Script script;
  name_backup(script);
  shoot_and_press(script, format_prefix(_("back_fi_not026_msg")), "backup-replace-question",
                  _("back_bd_dia026_continue_button"));
  choose_categories(script);
  shoot_and_press(script, format_prefix(_("back_fi_backup_memory_card_insufficient_space")),
                  "backup-no-space", _C("ckdg_bd_information_note_ok"));
  ASSERT_NO_FATAL_FAILURE(flow.run(script));
}

// The replace question for a backup of the name that lost its metadata,
// which has no date to tell.
TEST(Screenshots, BackupFlowReplaceADamagedBackup)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow;
  write_documents(flow.world, 1);
  kp::test::write_file(flow.world.card + "/backups/" + kName + "/documents.zip",
                       "PK\003\004 what is left of it");
  gui::Script script;
  name_backup(script);
  shoot_and_press(script, _("back_fi_not026_msg_damaged"), "backup-replace-damaged-question",
                  _("back_bd_dia026_continue_button"));
  choose_categories(script);
  script.then("the completed note",
              gui::running_dialog_with_text(
                  format_prefix(_("back_fi_not011_backup_successfully_completed"))),
              [](GtkWidget *note) {
                gui::click(gui::find_button(note, _C("ckdg_bd_information_note_ok")));
              });
  ASSERT_NO_FATAL_FAILURE(flow.run(script));
}

TEST(Screenshots, BackupFlowCancelled)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow;
  write_documents(flow.world, 10);
  gui::Script script;
  name_backup(script);
  choose_categories(script);
  script.then("cancel", running_progress_note, [](GtkWidget *note) {
    gui::click(gui::find_button(note, _C("ckdg_bd_cancel_note_cancel")));
  });
  shoot_and_press(script, format_prefix(_("back_fi_not028_msg")), "backup-cancelled",
                  _C("ckdg_bd_information_note_ok"));
  ASSERT_NO_FATAL_FAILURE(flow.run(script));
}
