// The automatic backup's settings dialog in the running main loop, driven as
// a person would: its size and controls on the 800 x 480 screen, and the
// categories chosen in its chooser.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "kp-auto-dialog.h"
#include "kp-auto-settings.h"
#include "kp-holders.h"
#include "kp-i18n.h"
#include "kp-test-gui.h"
#include "kp-test.h"

namespace gui = kp::test::gui;

namespace {

TEST(AutoDialog, FitsTheScreenWithFingerSizedNamedControlsAndCancelSavesNothing)
{
  KP_START_GUI(display);
  gui::Script script;
  script.on_dialog(_("back_ti_automatic_backup"), [](GtkWidget *dialog) {
    GtkRequisition size;
    gtk_widget_size_request(dialog, &size);
    EXPECT_LE(size.width, gui::kScreenWidth);
    EXPECT_LE(size.height, gui::kScreenHeight);
    EXPECT_EQ(gui::too_small_for_a_finger(dialog), std::vector<std::string>{});
    // A combo box's own button is part of it for a screen reader.
    for (GType type : {GTK_TYPE_COMBO_BOX, GTK_TYPE_BUTTON})
      for (GtkWidget *control : gui::find_all(dialog, type))
        if (type == GTK_TYPE_COMBO_BOX || !gtk_widget_get_ancestor(control, GTK_TYPE_COMBO_BOX)) {
          EXPECT_FALSE(gui::accessible_name(control).empty()) << G_OBJECT_TYPE_NAME(control);
        }
    EXPECT_NE(gui::find_widget(dialog, GTK_TYPE_LABEL, _("back_fi_auto_unprotected")), nullptr);
    gui::click(gui::find_button(dialog, _("back_bd_auto_cancel")));
  });
  EXPECT_FALSE(kp_auto_dialog_run(nullptr));
  EXPECT_TRUE(script.done()) << script.failure();
  kp::CharPtr path(kp_auto_settings_get_path());
  EXPECT_FALSE(g_file_test(path.get(), G_FILE_TEST_EXISTS));
}

// E-mails without the settings, as the command line can set them, stay so:
// the chooser's pairing of the two acts on a person's taps only.
TEST(AutoDialog, TheChooserShowsAndKeepsTheCategoriesAsSaved)
{
  KP_START_GUI(display);
  KpAutoSettings settings;
  kp_auto_settings_set_defaults(&settings);
  settings.categories = KP_CATEGORY_EMAILS | KP_CATEGORY_MEDIA;
  ASSERT_TRUE(kp_auto_settings_save(&settings, nullptr));

  const std::string title = _("back_ti_automatic_backup");
  const std::string chooser = _("back_ti_backup_filter");
  gui::Script script;
  script.on_dialog(title, [](GtkWidget *dialog) {
    gui::click(gui::find_widget(dialog, GTK_TYPE_BUTTON,
                                std::string(kp_category_to_string(KP_CATEGORY_EMAILS)) + ", " +
                                    kp_category_to_string(KP_CATEGORY_MEDIA)));
  });
  script.on_dialog(chooser, [](GtkWidget *dialog) {
    for (KpCategory category : {KP_CATEGORY_EMAILS, KP_CATEGORY_SETTINGS, KP_CATEGORY_MEDIA}) {
      GtkWidget *box = gui::find_widget(dialog, GTK_TYPE_CHECK_BUTTON,
                                        kp_category_to_string(category));
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)),
                category != KP_CATEGORY_SETTINGS)
          << kp_category_to_string(category);
    }
    gui::set_active(gui::find_widget(dialog, GTK_TYPE_CHECK_BUTTON,
                                     kp_category_to_string(KP_CATEGORY_OTHER)),
                    true);
    gui::click(gui::find_button(dialog, _("back_bd_dia003_ok")));
  });
  script.on_dialog(title, [](GtkWidget *dialog) {
    gui::click(gui::find_button(dialog, _("back_bd_auto_save")));
  });
  EXPECT_TRUE(kp_auto_dialog_run(nullptr));
  EXPECT_TRUE(script.done()) << script.failure();
  KpAutoSettings saved;
  kp_auto_settings_load(&saved);
  EXPECT_EQ(saved.categories, KpCategory(KP_CATEGORY_EMAILS | KP_CATEGORY_MEDIA | KP_CATEGORY_OTHER));
}

}  // namespace
