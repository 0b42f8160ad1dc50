// Scenes of the backup flow run from the main window over a tmpfs card with
// the real engine: the progress note half-way, the replace question and the
// outcome notes (completed, no space, cancelled). They need root for the card.
#include <unistd.h>

#include <cstring>
#include <functional>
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
    if (on_progress)
      g_signal_connect_after(backend_, "progress", G_CALLBACK(progress), this);
    kp_backup_ui_start(window_, backend_);
    g_signal_handlers_disconnect_by_data(backend_, this);
    EXPECT_TRUE(script.done()) << script.failure();
  }

  kp::test::BackupWorld world;
  // Called once per "progress" after the flow has updated its note.
  std::function<void(int files, int percent)> on_progress;

 private:
  static void progress(KpBackend *, int files, int, int percent, int, Flow *self)
  {
    self->on_progress(files, percent);
  }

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

TEST(Screenshots, BackupFlowProgressAndCompleted)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow;
  write_documents(flow.world, 12);
  // Enough data for the note to be seen between its updates.
  for (int i = 0; i < 60; i++)
    kp::test::write_random_file(flow.world.dir(KP_CATEGORY_MEDIA) + "/photo" + std::to_string(i) +
                                    ".jpg",
                                500000);
  bool shot = false;
  flow.on_progress = [&shot](int, int percent) {
    GtkWidget *note = running_progress_note();
    if (shot || percent < 40 || note == nullptr)
      return;
    shot = true;
    shots::take("backup-progress", note);
  };

  gui::Script script;
  name_backup(script);
  choose_categories(script);
  shoot_and_press(script, format_prefix(_("back_fi_not011_backup_successfully_completed")),
                  "backup-completed", _C("ckdg_bd_information_note_ok"));
  ASSERT_NO_FATAL_FAILURE(flow.run(script));
  EXPECT_TRUE(shot) << "the progress note was not seen half-way";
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

TEST(Screenshots, BackupFlowCancelled)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  Flow flow("128M");
  write_documents(flow.world, 10);
  for (int i = 0; i < 190; i++)
    kp::test::write_random_file(flow.world.dir(KP_CATEGORY_OTHER) + "/file" + std::to_string(i),
                                200000);
  bool pressed = false;
  flow.on_progress = [&pressed](int files, int) {
    GtkWidget *note = running_progress_note();
    if (pressed || files <= 10 || note == nullptr)
      return;
    pressed = true;
    gui::click(gui::find_button(note, _C("ckdg_bd_cancel_note_cancel")));
  };

  gui::Script script;
  name_backup(script);
  choose_categories(script);
  shoot_and_press(script, format_prefix(_("back_fi_not028_msg")), "backup-cancelled",
                  _C("ckdg_bd_information_note_ok"));
  ASSERT_NO_FATAL_FAILURE(flow.run(script));
}
