// Scenes of choosing single files to restore, over a backup of a few
// thousand files that the real engine wrote on a tmpfs card: the tree with a
// folder of photos open and some of them ticked, and a search. They need
// root for the card.
#include <string>

#include "../../engine/kp-engine-test-support.h"
#include "kp-backup-info.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-restore-ui.h"
#include "kp-screenshot.h"
#include "kp-target-manager.h"

namespace gui = kp::test::gui;
namespace shots = kp::test::screenshots;

namespace {

// Photos of two trips and a few documents, backed up; the main window over them.
void restore_files(const std::function<void(GtkWidget *dialog, GtkTreeView *view)> &scene)
{
  kp::test::BackupWorld world;
  g_setenv("KELTOR_HELP_DIR", kp::test::source_path("data/help").c_str(), TRUE);
  for (int i = 0; i < 1800; i++)
    kp::test::write_file(world.docs + "/.images/2026 Summer by the sea/beach " +
                             std::to_string(1000 + i) + ".jpg",
                         std::string(static_cast<size_t>(200 + i * 7 % 3000), 'j'));
  for (int i = 0; i < 400; i++)
    kp::test::write_file(world.docs + "/.images/2025 Hiking in the north/trail " +
                             std::to_string(100 + i) + ".jpg",
                         std::string(static_cast<size_t>(300 + i * 11 % 4000), 'j'));
  kp::test::write_file(world.docs + "/Letters/reply to the housing association.txt", "a reply");
  kp::test::write_file(world.docs + "/shopping list.txt", "milk");
  world.start();
  ASSERT_TRUE(world.start_backup(KP_CATEGORY_DOCUMENTS | KP_CATEGORY_MEDIA, nullptr,
                                 "Before the trip") &&
              world.wait_end() && world.finished == 1);
  ASSERT_TRUE(gui::wait_until([] {
    GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
    g_list_free(backups);
    return backups != nullptr;
  }));
  g_object_unref(world.backend);
  world.backend = nullptr;

  KpMainWindow *window = kp_main_window_get(FALSE);
  ASSERT_NE(window, nullptr);
  kp_main_window_show(window);
  gtk_window_move(kp_main_window_get_window(window), 0, 0);
  GList *backups = kp_target_manager_get_backups(kp_target_manager_get());
  KpBackupInfo *backup = kp_backup_info_ref(static_cast<KpBackupInfo *>(backups->data));
  g_list_free(backups);

  gui::Script script;
  script.on_dialog(_("back_ti_restore_files"), [&scene](GtkWidget *dialog) {
    auto *view = GTK_TREE_VIEW(gui::find_widget(dialog, GTK_TYPE_TREE_VIEW));
    scene(dialog, view);
    gui::respond(dialog, GTK_RESPONSE_CANCEL);
  });
  kp_restore_ui_start_files(window, kp_main_window_get_backend(window), backup);
  EXPECT_TRUE(script.done()) << script.failure();
  kp_backup_info_unref(backup);
}

}  // namespace

TEST(Screenshots, RestoreFilesTree)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  restore_files([](GtkWidget *dialog, GtkTreeView *view) {
    // Media, its folder of folders, the summer's photos.
    for (const char *folder : {"1", "1:0", "1:0:1"})
      gui::expand_tree_row(view, folder);
    for (const char *photo : {"1:0:1:2", "1:0:1:3", "1:0:1:5"})
      gui::toggle_tree_row(view, photo);
    kp::Unique<GtkTreePath, gtk_tree_path_free> summer(gtk_tree_path_new_from_string("1:0:1"));
    gtk_tree_view_scroll_to_cell(view, summer.get(), nullptr, TRUE, 0.0, 0.0);
    gui::flush();
    shots::take("restore-files", dialog);
  });
}

TEST(Screenshots, RestoreFilesSearch)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  restore_files([](GtkWidget *dialog, GtkTreeView *view) {
    gui::set_text(gui::find_widget(dialog, GTK_TYPE_ENTRY), "trail 12");
    gtk_widget_activate(gui::find_widget(dialog, GTK_TYPE_ENTRY));
    gui::flush();
    gui::toggle_tree_row(view, "0:1");
    gui::flush();
    shots::take("restore-files-search", dialog);
  });
}
