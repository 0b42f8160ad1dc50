// The help stand-in's texts in each language of the catalogues, as a person
// meets them under a real X server.
#include "keltor-help.h"

#include <algorithm>
#include <set>
#include <string>

#include "kp-i18n.h"
#include "kp-test-gui.h"
#include "kp-test.h"

namespace gui = kp::test::gui;

namespace {

// Gives bare entry names without the directory; g_dir_read_name leaves out "." and "..". The set
// sorts them, so two directories compare equal whatever order the file system lists them in.
std::set<std::string> names_in(const std::string &dir, bool directories)
{
  std::set<std::string> names;
  GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
  EXPECT_NE(d, nullptr) << dir;
  // A directory that did not open has already failed the check above and gives an empty set, since
  // g_dir_read_name must not get a null GDir.
  while (const char *name = d != nullptr ? g_dir_read_name(d) : nullptr) {
    std::string path = dir + "/" + name;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) == directories)
      names.insert(name);
  }
  if (d != nullptr)
    g_dir_close(d);
  return names;
}

std::string heading_of(const std::string &file)
{
  // Without a newline find gives npos, and substr then takes the whole text as the heading.
  std::string text = kp::test::read_file(file);
  return text.substr(0, text.find('\n'));
}

GtkWidget *help_window()
{
  return gui::find_window([](GtkWidget *w) { return g_strcmp0(gtk_widget_get_name(w), "keltor-help") == 0; });
}

}  // namespace

// Every language of the catalogues has every help text of the English ones, a
// heading and a body, and none that English lacks.
TEST(KeltorHelp, EveryLanguageHasEveryHelpText)
{
  const std::string help = kp::test::source_path("data/help");
  std::set<std::string> topics = names_in(help, false);
  // An empty set would leave the loop over the topics with nothing to check.
  ASSERT_FALSE(topics.empty());
  std::set<std::string> languages;
  // The languages come from the catalogue names: "es.po" loses its last three characters and
  // becomes "es". English is left out because its texts lie directly in data/help, not in a
  // directory of their own.
  for (const std::string &po : names_in(kp::test::source_path("po/vesk-backup"), false))
    if (po != "en.po" && g_str_has_suffix(po.c_str(), ".po"))
      languages.insert(po.substr(0, po.size() - 3));
  EXPECT_EQ(names_in(help, true), languages) << "a help directory for each language, no other";
  for (const std::string &language : languages) {
    SCOPED_TRACE("data/help/" + language);
    EXPECT_EQ(names_in(help + "/" + language, false), topics);
    for (const std::string &topic : topics) {
      std::string text = kp::test::read_file(help + "/" + language + "/" + topic);
      EXPECT_TRUE(g_utf8_validate(text.c_str(), -1, nullptr)) << topic;
      size_t newline = text.find('\n');
      // A body needs at least two bytes after the newline: "A\nBc" passes with 1 + 2 < 4, while
      // "A\n\n" fails as 3 is not below 3.
      EXPECT_TRUE(newline != std::string::npos && newline > 0 && newline + 2 < text.size())
          << topic << ": a heading and a body";
    }
  }
}

// The help shows the text of the language the program's texts are in, falls
// back to English for a topic the language lacks, and its buttons are the
// toolkit's texts of that language.
TEST(KeltorHelp, TextAndButtonsAreInTheLanguageOfTheTexts)
{
  KP_START_GUI(display);
  const std::string dir = kp::test::scratch_dir("help");
  const std::string help = kp::test::source_path("data/help");
  kp::test::write_file(dir + "/only_english", "Only in English\nA text of no other language.\n");
  kp::test::write_file(dir + "/features_backup_filter",
                       kp::test::read_file(help + "/features_backup_filter"));
  g_mkdir_with_parents((dir + "/es").c_str(), 0755);
  kp::test::write_file(dir + "/es/features_backup_filter",
                       kp::test::read_file(help + "/es/features_backup_filter"));
  // The environment has to be in place before the first call into the help. LOCPATH names a
  // scratch directory this test puts no locale in, so the Spanish texts must not depend on glibc
  // finding es_ES there.
  g_setenv("KELTOR_HELP_DIR", dir.c_str(), TRUE);
  g_setenv("LANG", "es_ES.UTF-8", TRUE);
  g_setenv("LOCPATH", kp::test::scratch_dir("no-locales").c_str(), TRUE);

  GtkWidget *dialog = gtk_dialog_new();
  ASSERT_TRUE(keltor_help_dialog_help_enable(GTK_DIALOG(dialog), "features_backup_filter", nullptr));
  std::vector<std::string> labels = gui::label_texts(dialog);
  EXPECT_NE(std::find(labels.begin(), labels.end(), std::string(_C("ckdg_bd_help"))), labels.end());
  // Pins the translation itself, as the comparison above would also hold if _C gave the same
  // untranslated text on both sides.
  EXPECT_STREQ(_C("ckdg_bd_help"), "Ayuda");

  struct Case {
    const char *topic;
    std::string heading;
  };
  const Case cases[] = {
      {"features_backup_filter", heading_of(help + "/es/features_backup_filter")},
      {"only_english", "Only in English"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(keltor_help_show(nullptr, c.topic, KELTOR_HELP_SHOW_DIALOG), 0) << c.topic;
    gui::flush();
    GtkWidget *shown = help_window();
    ASSERT_NE(shown, nullptr) << c.topic;
    EXPECT_EQ(gui::text_of(shown), c.heading);
    std::vector<std::string> texts = gui::label_texts(shown);
    EXPECT_NE(std::find(texts.begin(), texts.end(), std::string(_C("ckdg_bd_information_note_ok"))),
              texts.end());
    // Destroyed before the next topic, since help_window goes by the widget name alone and could
    // otherwise find this window again.
    gtk_widget_destroy(shown);
    gui::flush();
  }
  gtk_widget_destroy(dialog);
}
