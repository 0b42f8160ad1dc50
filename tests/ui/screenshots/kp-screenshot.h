// The scenes of the screenshots program, for a person to look at (nothing
// compares pixels). Each scene is a TEST(Screenshots, Name) in a file of this
// directory: it sets up its world (cards, files), brings one window to its
// typical state and calls take(). tests/ui/screenshots.sh runs every scene in
// a process of its own, so each gets a fresh mount namespace, X server and
// toolkit, and writes the pictures to one folder.
//
//   TEST(Screenshots, MyDialog)
//   {
//     KP_START_GUI(display);
//     kp::test::screenshots::Backdrop backdrop;
//     gui::Script script;
//     script.on_dialog(title, [](GtkWidget *dialog) {
//       kp::test::screenshots::take("my-dialog", dialog);
//       gui::respond(dialog, GTK_RESPONSE_CANCEL);
//     });
//     run_my_dialog(backdrop.window());
//   }
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "kp-test-gui.h"
#include "kp-test.h"

namespace kp::test::screenshots {

// Writes the whole 800 x 480 screen to $KP_SCREENSHOT_DIR/<name>.png (the
// current directory when the variable is unset). A window given is first
// centred on the screen, as the device's window manager would place it (the
// test X server has none). A picture that cannot be written fails the scene.
inline void take(const std::string &name, GtkWidget *window = nullptr)
{
  if (window != nullptr) {
    GtkRequisition size;
    gtk_widget_size_request(window, &size);
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    width = MAX(width, size.width);
    height = MAX(height, size.height);
    gtk_window_move(GTK_WINDOW(window), MAX(0, (gui::kScreenWidth - width) / 2),
                    MAX(0, (gui::kScreenHeight - height) / 2));
    gui::flush();
  }
  // The pointer rests in a corner, away from the controls it would light up.
  gdk_display_warp_pointer(gdk_display_get_default(), gdk_screen_get_default(),
                           gui::kScreenWidth - 1, gui::kScreenHeight - 1);
  gui::flush();
  const char *dir = g_getenv("KP_SCREENSHOT_DIR");
  std::string folder = dir != nullptr && *dir != '\0' ? dir : ".";
  std::string path = folder + "/" + name + ".png";
  EXPECT_TRUE(gui::screenshot(path)) << "cannot write " << path;
}

// A plain window over the whole screen, standing for the main window under
// the dialogs; its help texts are those of the source tree, so the dialogs
// show their Help buttons as the installed program does.
class Backdrop {
 public:
  explicit Backdrop(const std::string &title = "Backup")
  {
    g_setenv("KELTOR_HELP_DIR", source_path("data/help").c_str(), TRUE);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), gui::kScreenWidth, gui::kScreenHeight);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    // Darker than the dialogs, which have no frame without a window manager.
    GdkColor shade = {0, 0x6000, 0x6400, 0x6c00};
    gtk_widget_modify_bg(window_, GTK_STATE_NORMAL, &shade);
    gtk_widget_show(window_);
    gui::flush();
  }
  ~Backdrop() { gtk_widget_destroy(window_); }
  Backdrop(const Backdrop &) = delete;
  Backdrop &operator=(const Backdrop &) = delete;

  GtkWindow *window() const { return GTK_WINDOW(window_); }

 private:
  GtkWidget *window_;
};

}  // namespace kp::test::screenshots
