// Scenes of the main window: a card with a few backups written by the real
// engine (one protected, one with a long name), and no card at all. They
// need root for the card.
#include <gdk/gdkkeysyms.h>
#include <glib/gstdio.h>

#include <string>

#include "../../engine/kp-engine-test-support.h"
#include "kp-backup-locations.h"
#include "keltor.h"
#include "kp-config.h"
#include "kp-i18n.h"
#include "kp-main-window.h"
#include "kp-screenshot.h"
#include "kp-target-manager.h"

namespace gui = kp::test::gui;
namespace shots = kp::test::screenshots;

namespace {

// Writes a backup of the world's "other" data at the time given.
void backup(kp::test::BackupWorld &world, const char *name, glong timestamp,
            const char *password = nullptr)
{
  KpUserFiles *user_files = kp_user_files_new(KP_CATEGORY_DOCUMENTS | KP_CATEGORY_OTHER);
  auto categories = KpCategory(KP_CATEGORY_DOCUMENTS | KP_CATEGORY_OTHER);
  int files = 0;
  guint64 size = 0;
  kp_backend_count_data(world.backend, categories, &files, &size);
  files += kp_user_files_get_num_files(user_files, categories);
  size += kp_user_files_get_size(user_files, categories);
  int ended = world.finished + world.errors;
  ASSERT_TRUE(kp_target_prepare_for_backup(world.target, nullptr));
  ASSERT_TRUE(kp_backend_start_backup(world.backend, world.target, user_files, name, password,
                                      timestamp, categories, files, size, nullptr));
  ASSERT_TRUE(kp::test::iterate_until([&] { return world.finished + world.errors > ended; }));
  kp_user_files_free(user_files);
  ASSERT_EQ(world.errors, 0);
}

// Starts the world with its data: a note among the "other" data, a report
// in the documents.
void start_world(kp::test::BackupWorld &world)
{
  kp::test::write_file(world.dir(KP_CATEGORY_OTHER) + "/notes.txt", "Shopping list\n");
  kp::test::write_random_file(world.docs + "/Report.pdf", 300000);
  world.start();
}

void show_window()
{
  KpMainWindow *window = kp_main_window_get(FALSE);
  ASSERT_NE(window, nullptr);
  kp_main_window_show(window);
  gtk_window_move(kp_main_window_get_window(window), 0, 0);
  gui::flush();
}

}  // namespace

TEST(Screenshots, MainWindowWithBackups)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  kp::test::BackupWorld world;
  start_world(world);
  backup(world, "Before the trip", 1309000000, "secret");
  backup(world, "Weekly", 1309500000);
  backup(world, "Photos, music and documents from the summer holiday at the lake house with all of the family", 1308000000);
  backup(world, "Monthly", 1306000000);
  // The window makes its own backend.
  g_signal_handlers_disconnect_by_data(world.backend, &world);
  g_clear_object(&world.backend);
  ASSERT_NO_FATAL_FAILURE(show_window());
  shots::take("main-window");
}

// A backup whose metadata was lost, selected: listed damaged, with the
// categories of its archives.
TEST(Screenshots, MainWindowWithADamagedBackup)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  kp::test::BackupWorld world;
  start_world(world);
  backup(world, "Weekly", 1309500000);
  backup(world, "Before the trip", 1309000000);
  g_unlink((world.backup_dir("Before the trip") + "/backup.metadata").c_str());
  g_signal_handlers_disconnect_by_data(world.backend, &world);
  g_clear_object(&world.backend);
  ASSERT_NO_FATAL_FAILURE(show_window());
  GtkWindow *window = kp_main_window_get_window(kp_main_window_get(FALSE));
  GtkWidget *view = gui::find_widget(GTK_WIDGET(window), GTK_TYPE_TREE_VIEW);
  ASSERT_NE(view, nullptr);
  GtkTreePath *last = gtk_tree_path_new_from_indices(1, -1);
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)), last);
  gtk_tree_path_free(last);
  gui::flush();
  shots::take("main-window-damaged-backup");
}

// Names that the window could not have given, made on the card otherwise:
// bytes that are no UTF-8 text and control characters, shown escaped.
TEST(Screenshots, MainWindowNamesMadeOtherwise)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  kp::test::BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_OTHER) + "/notes.txt", "Shopping list\n");
  world.start();
  const std::string backups = world.card + "/backups/";
  const std::pair<const char *, const char *> made[] = {
      {"latin", "Caf\xe9 (Latin-1)"}, {"lines", "Two\nlines\tand a tab"}};
  glong when = 1309000000;
  for (const auto &[name, renamed] : made) {
    backup(world, name, when += 3600);
    ASSERT_EQ(g_rename((backups + name).c_str(), (backups + renamed).c_str()), 0);
  }
  backup(world, "Weekly", when += 3600);
  g_signal_handlers_disconnect_by_data(world.backend, &world);
  g_clear_object(&world.backend);
  ASSERT_NO_FATAL_FAILURE(show_window());
  shots::take("main-window-names-made-otherwise");
}

TEST(Screenshots, MainWindowNoCard)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  g_setenv("MMC_MOUNTPOINT", kp::test::scratch_dir("no-card").c_str(), TRUE);
  g_setenv("INTERNAL_MMC_MOUNTPOINT", kp::test::scratch_dir("no-internal-card").c_str(), TRUE);
  std::string config = kp::test::scratch_dir("etc");
  kp::test::write_file(config + "/vesk-backup.conf", "<backup-configuration/>\n");
  kp_config_init(config.c_str());
  kp_backup_locations_init(config.c_str());
  ASSERT_NO_FATAL_FAILURE(show_window());
  shots::take("main-window-no-card");
}

// The application menu as the menu key opens it, its Backup submenu open.
TEST(Screenshots, MainWindowMenu)
{
  KP_REQUIRE_PRIVATE_NS();
  KP_START_GUI(display);
  kp::test::BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_OTHER) + "/notes.txt", "Shopping list\n");
  world.start();
  backup(world, "Weekly", 1309500000);
  g_signal_handlers_disconnect_by_data(world.backend, &world);
  g_clear_object(&world.backend);
  ASSERT_NO_FATAL_FAILURE(show_window());
  GtkWindow *window = kp_main_window_get_window(kp_main_window_get(FALSE));
  ASSERT_TRUE(gui::press_key(GTK_WIDGET(window), GDK_F4));
  GtkMenu *menu = keltor_window_get_menu(KELTOR_WINDOW(window));
  ASSERT_TRUE(kp::test::iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(menu)); }, 10));
  GList *items = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget *first = GTK_WIDGET(g_list_nth_data(items, 0));
  g_list_free(items);
  gtk_menu_shell_select_item(GTK_MENU_SHELL(menu), first);
  GtkWidget *submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(first));
  ASSERT_TRUE(kp::test::iterate_until([&] { return gtk_widget_get_mapped(submenu); }, 10));
  gui::flush();
  shots::take("main-window-menu");
}
