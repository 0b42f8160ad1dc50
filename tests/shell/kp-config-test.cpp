/*
 * Checks how the backup configuration is read from vesk-backup.conf and which value wins when
 * elements are missing, repeated or rejected. The configuration is one process-wide object: a test
 * writes a file into a scratch directory, calls kp_config_init() on that directory and reads the
 * result through kp_config_get(). An init while the object exists changes nothing, so
 * kp_config_shutdown() has to come between two inits, and the fixture calls it after each test.
 * Parsing problems show up as GLib warnings, which the fixture's log capture lets the tests check.
 */
#include "kp-config.h"

#include "kp-holders.h"
#include "kp-test-glib-log.h"
#include "kp-test.h"

#include <glib/gstdio.h>

#include <ostream>
#include <string>

namespace {

std::string path_of(GFile *file)
{
  // An unset directory becomes "(none)", which no absolute path can equal, so one string
  // comparison covers both cases.
  if (file == nullptr)
    return "(none)";
  // g_file_get_path() returns a newly allocated string; the holder frees it after the return has
  // copied the text.
  kp::CharPtr path(g_file_get_path(file));
  return path.get();
}

class Config : public testing::Test {
 protected:
  void TearDown() override { kp_config_shutdown(); }

  // Writes "vesk-backup.conf" with the given text and reads it.
  void init_with(const std::string &content)
  {
    dir_ = kp::test::scratch_dir("conf");
    kp::test::write_file(dir_ + "/vesk-backup.conf", content);
    kp_config_init(dir_.c_str());
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_NE(kp_config_get(), nullptr);
  }

  // The getter lends its GFile without adding a reference, so nothing is released here.
  std::string gconf_dir() { return path_of(kp_config_get_gconf_dir(kp_config_get())); }
  std::string documents_dir() { return path_of(kp_config_get_documents_dir(kp_config_get())); }
  int delay() { return kp_config_get_app_killer_delay(kp_config_get()); }
  std::string home(const std::string &rest) { return kp::test::home() + rest; }

  std::string dir_;
  kp::test::GLibLogCapture log_;
};

std::string conf(const std::string &body)
{
  return "<?xml version=\"1.0\"?>\n<backup-configuration>\n" + body +
         "</backup-configuration>\n";
}

TEST_F(Config, ReadsAllElements)
{
  init_with(conf("  <gconf-dir>/home/user/.gconf</gconf-dir>\n"
                 "  <!-- comment -->\n  <unknown>x</unknown>\n"
                 "  <documents-path>  $HOME/MyDocs/  </documents-path>\n"
                 "  <app-killer-delay>12</app-killer-delay>\n"));
  EXPECT_EQ(gconf_dir(), "/home/user/.gconf");
  // The text "  $HOME/MyDocs/  " loses its outer blanks and its last slash, and $HOME is expanded.
  EXPECT_EQ(documents_dir(), home("/MyDocs"));
  EXPECT_EQ(delay(), 12);
  // Comments and unknown elements are skipped without a warning.
  EXPECT_EQ(log_.size(), 0u);
}

// A valid file without documents-path gets $HOME/MyDocs, and one without app-killer-delay gets 5.
TEST_F(Config, DocumentsDirDefaultsToMyDocsInHome)
{
  init_with(conf("  <gconf-dir>$HOME/.gconf</gconf-dir>\n"));
  EXPECT_EQ(gconf_dir(), home("/.gconf"));
  EXPECT_EQ(documents_dir(), home("/MyDocs"));
  EXPECT_EQ(delay(), 5);
}

struct InvalidFileCase {
  const char *name;
  const char *content;  // nullptr: no file at all
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const InvalidFileCase &c, std::ostream *os) { *os << c.name; }

class ConfigInvalidFile : public Config, public testing::WithParamInterface<InvalidFileCase> {};

// An unusable file still yields a configuration object, but with both directories unset; the
// MyDocs default needs a valid file. In OtherRoot the elements are well formed, yet their /g and 9
// are ignored because the root element has another name.
TEST_P(ConfigInvalidFile, KeepsDefaultsWithoutTheMyDocsDefault)
{
  dir_ = kp::test::scratch_dir("conf");
  if (GetParam().content != nullptr)
    kp::test::write_file(dir_ + "/vesk-backup.conf", GetParam().content);
  kp_config_init(dir_.c_str());
  ASSERT_NE(kp_config_get(), nullptr);
  EXPECT_TRUE(log_.has_warning("No valid backup configuration found."));
  EXPECT_EQ(gconf_dir(), "(none)");
  EXPECT_EQ(documents_dir(), "(none)");
  EXPECT_EQ(delay(), 5);
}

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigInvalidFile,
    testing::Values(
        InvalidFileCase{"Missing", nullptr},
        InvalidFileCase{"OtherRoot",
                        "<configuration><gconf-dir>/g</gconf-dir>"
                        "<app-killer-delay>9</app-killer-delay></configuration>"},
        InvalidFileCase{"Unparsable", "<backup-configuration><gconf-dir>/g</backup-configuration>"},
        InvalidFileCase{"Empty", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Config, ConfigFileThatIsADirectoryIsNoConfiguration)
{
  dir_ = kp::test::scratch_dir("conf");
  // The path exists but cannot be read as a file, which must end like a missing file.
  ASSERT_EQ(g_mkdir((dir_ + "/vesk-backup.conf").c_str(), 0755), 0);
  kp_config_init(dir_.c_str());
  EXPECT_TRUE(log_.has_warning("No valid backup configuration found."));
  EXPECT_EQ(documents_dir(), "(none)");
}

TEST_F(Config, FirstGconfDirWins)
{
  init_with(conf("<gconf-dir>/first</gconf-dir><gconf-dir>/second</gconf-dir>"
                 "<documents-path>/docs/one</documents-path>"
                 "<documents-path>/docs/two</documents-path>"));
  EXPECT_EQ(gconf_dir(), "/first");
  EXPECT_EQ(documents_dir(), "/docs/one");
  EXPECT_EQ(log_.count(G_LOG_LEVEL_WARNING, "Already got gconf dir in config."), 1);
  EXPECT_EQ(log_.count(G_LOG_LEVEL_WARNING, "Already got documents dir in config."), 1);
}

// A rejected path does not count as set: "relative/gconf" is refused, so "/later/" is taken with
// no "Already got" warning. With no valid documents-path left, the MyDocs default fills in.
TEST_F(Config, RejectedPathLetsALaterOneSetTheField)
{
  init_with(conf("<gconf-dir>relative/gconf</gconf-dir><gconf-dir>/later/</gconf-dir>"
                 "<documents-path>$HOMEdocs</documents-path>"));
  EXPECT_TRUE(log_.has_warning("Path must be absolute."));
  EXPECT_EQ(log_.count(G_LOG_LEVEL_WARNING, "Invalid gconf dir found in config."), 1);
  EXPECT_FALSE(log_.has_warning("Already got gconf dir in config."));
  EXPECT_EQ(gconf_dir(), "/later");
  EXPECT_TRUE(log_.has_warning("Invalid documents dir found in config."));
  EXPECT_EQ(documents_dir(), home("/MyDocs"));
}

// Unlike the directories, the last delay wins, even if it is not a number: after 1, "abc" gives 0,
// neither the earlier 1 nor the default 5. Leading blanks and trailing text are tolerated, and a
// number too large for an int is held at G_MAXINT.
TEST_F(Config, AppKillerDelayTakesEveryOccurrence)
{
  struct {
    const char *text;
    int value;
  } cases[] = {{"7", 7}, {"abc", 0}, {"", 0}, {"  3 seconds", 3}, {"-2", -2},
               {"99999999999", G_MAXINT}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    init_with(conf(std::string("<app-killer-delay>1</app-killer-delay><app-killer-delay>") +
                   c.text + "</app-killer-delay>"));
    EXPECT_EQ(delay(), c.value);
    // Without this the next init would be refused and each later case would still see 7.
    kp_config_shutdown();
  }
}

TEST_F(Config, MydocsdirReplacesTheConfiguredDocumentsDir)
{
  g_setenv("MYDOCSDIR", "/media/docs", TRUE);
  init_with(conf("<documents-path>/docs</documents-path>"));
  EXPECT_EQ(documents_dir(), "/media/docs");
  kp_config_shutdown();

  // No file is written here, so the variable applies even where the documents directory would
  // otherwise stay unset.
  kp_config_init(kp::test::scratch_dir("none").c_str());
  EXPECT_EQ(documents_dir(), "/media/docs");
  kp_config_shutdown();

  // An empty variable counts as unset, and the file's path is used again.
  g_setenv("MYDOCSDIR", "", TRUE);
  init_with(conf("<documents-path>/docs</documents-path>"));
  EXPECT_EQ(documents_dir(), "/docs");
}

TEST_F(Config, SecondInitChangesNothing)
{
  init_with(conf("<gconf-dir>/first</gconf-dir>"));
  KpConfig *config = kp_config_get();
  std::string other = kp::test::scratch_dir("other");
  kp::test::write_file(other + "/vesk-backup.conf",
                       conf("<gconf-dir>/second</gconf-dir><app-killer-delay>1</app-killer-delay>"));
  kp_config_init(other.c_str());
  EXPECT_TRUE(log_.has_warning("Config already inited."));
  EXPECT_EQ(kp_config_get(), config);
  EXPECT_EQ(gconf_dir(), "/first");
  // The second file asks for 1; the default 5 shows that none of it was read.
  EXPECT_EQ(delay(), 5);
  EXPECT_FALSE(_kp_config_init_empty());
}

TEST_F(Config, ReadsTheSystemConfigurationByDefault)
{
  KP_REQUIRE_PRIVATE_NS();
  // The overlay must be in place before the write below, which names a path under the real /etc.
  kp::test::overlay_system_dir("/etc");
  kp::test::write_file("/etc/vesk-backup/vesk-backup.conf", conf("<gconf-dir>/sys</gconf-dir>"));
  kp_config_init(nullptr);
  EXPECT_EQ(gconf_dir(), "/sys");
}

TEST_F(Config, SettersReplaceTheReference)
{
  ASSERT_TRUE(_kp_config_init_empty());
  KpConfig *config = kp_config_get();
  EXPECT_EQ(kp_config_get_gconf_dir(config), nullptr);
  EXPECT_EQ(kp_config_get_documents_dir(config), nullptr);
  EXPECT_EQ(kp_config_get_app_killer_delay(config), 5);

  kp::Ref<GFile> first = kp::adopt(g_file_new_for_path("/a"));
  kp::Ref<GFile> second = kp::adopt(g_file_new_for_path("/b"));
  _kp_config_set_gconf_dir(config, first.get());
  _kp_config_set_documents_dir(config, first.get());
  // One reference is held by the test and one by each of the two fields. Replacing gconf-dir drops
  // the count to 2, and the shutdown drops it to 1.
  EXPECT_EQ(G_OBJECT(first.get())->ref_count, 3u);
  _kp_config_set_gconf_dir(config, second.get());
  EXPECT_EQ(G_OBJECT(first.get())->ref_count, 2u);
  EXPECT_EQ(kp_config_get_gconf_dir(config), second.get());
  kp_config_shutdown();
  EXPECT_EQ(kp_config_get(), nullptr);
  EXPECT_EQ(G_OBJECT(first.get())->ref_count, 1u);
  EXPECT_EQ(G_OBJECT(second.get())->ref_count, 1u);
  // A shutdown with no configuration is allowed; TearDown() relies on this too.
  kp_config_shutdown();
}

TEST_F(Config, NullArgumentsGiveCriticals)
{
  EXPECT_EQ(kp_config_get_gconf_dir(nullptr), nullptr);
  EXPECT_EQ(kp_config_get_documents_dir(nullptr), nullptr);
  EXPECT_EQ(kp_config_get_app_killer_delay(nullptr), 5);
  kp::Ref<GFile> uri = kp::adopt(g_file_new_for_path("/a"));
  _kp_config_set_gconf_dir(nullptr, uri.get());
  // Three getters and one setter were called without a configuration, one critical each; the delay
  // getter still answers with the default 5.
  EXPECT_EQ(log_.count(G_LOG_LEVEL_CRITICAL, "config != NULL"), 4);
  // The setter needs a real configuration here, so that the check on uri is the one that fails.
  ASSERT_TRUE(_kp_config_init_empty());
  _kp_config_set_documents_dir(kp_config_get(), nullptr);
  EXPECT_TRUE(log_.has_critical("uri != NULL"));
}

}  // namespace
