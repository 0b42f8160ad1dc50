// The toolkit stand-in under a real X server, driven as a person would.
#include "keltor.h"

#include "kp-test-gui.h"

namespace gui = kp::test::gui;

TEST(KeltorBanner, ShowsItsTextWithoutBlockingARunningDialog)
{
  KP_START_GUI(display);
  GtkWidget *dialog = gtk_dialog_new_with_buttons("Question", nullptr, GTK_DIALOG_MODAL, "Yes",
                                                  GTK_RESPONSE_OK, "No", GTK_RESPONSE_CANCEL,
                                                  nullptr);
  gui::Script script;
  std::vector<std::string> banners;
  script
      .on_dialog("Question",
                 [&](GtkWidget *d) {
                   keltor_banner_show_information(d, nullptr, "Hello there");
                   gui::flush();
                   banners = gui::banner_texts();
                 })
      .press("Question", "No");
  EXPECT_EQ(gtk_dialog_run(GTK_DIALOG(dialog)), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(script.done()) << script.failure();
  EXPECT_EQ(banners, std::vector<std::string>{"Hello there"});
  gtk_widget_destroy(dialog);
}
