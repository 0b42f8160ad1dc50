// test-modules: kp-backup-info kp-utils kp-log kp-category
#include "kp-restore-transform.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "kp-holders.h"
#include "kp-test-syslog.h"
#include "kp-test.h"

namespace {

using kp::test::read_file;
using kp::test::write_file;

// Compared byte for byte with what a script was given, so both the order of the headings and the
// closing line break count. An empty section still has its heading.
const char kEmptyList[] =
    "[emails]\n[contacts]\n[documents]\n[media]\n[bookmarks]\n[settings]\n[applications]\n"
    "[other]\n";

// A restore.d tree below a private "/etc" and an install home, with scripts
// that record who ran, their arguments and the files list they were given.
class RestoreTransformTest : public testing::Test {
 protected:
  void SetUp() override
  {
    // Has to come before the overlay, which changes what the process sees at /etc.
    KP_REQUIRE_PRIVATE_NS();
    kp::test::overlay_system_dir("/etc");
    install_home_ = kp::test::scratch_dir("install");
    g_setenv("INSTALLHOME", install_home_.c_str(), TRUE);
    record_ = kp::test::scratch_dir("record");
  }

  static std::string system_dir(const std::string &sub)
  {
    return "/etc/vesk-backup/restore.d/" + sub;
  }
  std::string home_dir(const std::string &sub) const
  {
    return install_home_ + "/etc/vesk-backup/restore.d/" + sub;
  }

  // A script that appends "<tag>" to the run order and keeps its argv and list.
  void add_script(const std::string &dir, const std::string &name, const std::string &tag,
                  unsigned mode = 0755)
  {
    // The order file is appended to and shared by the scripts of a test, while .args and .list are
    // per tag. The first line of .args is the argument count, then comes one <argument> per line.
    // The list is copied while the script runs, because the original is gone afterwards. The tag
    // ends up in file names and inside single quotes in the shell text, so it must hold no slash
    // or quote.
    std::string out = record_ + "/" + tag;
    write_file(dir + "/" + name,
               "#!/bin/sh\n"
               "printf '%s\\n' '" + tag + "' >> '" + record_ + "/order'\n"
               "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done; } > '" +
                   out + ".args'\n"
               "cat \"$1\" > '" + out + ".list'\n",
               mode);
  }

  std::string order() const { return read_file(record_ + "/order"); }
  std::string args(const std::string &tag) const
  {
    return read_file(record_ + "/" + tag + ".args");
  }
  std::string list(const std::string &tag) const
  {
    return read_file(record_ + "/" + tag + ".list");
  }

  // An empty version still writes a file, holding a lone line break; the last row of the
  // generation table relies on this.
  static void set_device_version(const std::string &version)
  {
    write_file("/etc/vesk_software_version", version + "\n");
  }

  // The caller owns the returned transform and must unref it. The local reference to the info is
  // dropped at once, so the transform has to keep what it needs from it.
  static KpRestoreTransform *new_transform(const char *backup_version)
  {
    kp::Ref<GFile> dir(g_file_new_for_path("/media/mmc1/backups/b"));
    KpBackupInfo *info = kp_backup_info_new(dir.get(), 100, FALSE, nullptr, backup_version, 0);
    KpRestoreTransform *transform = kp_restore_transform_new(info);
    kp_backup_info_unref(info);
    return transform;
  }

  std::string install_home_;
  std::string record_;
};

struct GenerationCase {
  const char *device;
  const char *backup;  // nullptr: the backup names no version
  const char *order;   // the generation directories that run, then "always"
};

class GenerationTest : public RestoreTransformTest,
                       public testing::WithParamInterface<GenerationCase> {};

TEST_P(GenerationTest, RunsTheGenerationsAfterTheBackupsUpToTheDevices)
{
  const GenerationCase &c = GetParam();
  set_device_version(c.device);
  // Every directory gets a runnable script, so one missing from the order was left out by the
  // choice of generation and not for lack of a script. The directory name doubles as the tag.
  for (const char *sub : {"gen1", "gen2", "gen3", "always"})
    add_script(system_dir(sub), "10-run", sub);

  KpRestoreTransform *transform = new_transform(c.backup);
  kp_restore_transform_execute(transform);
  kp_restore_transform_unref(transform);

  EXPECT_EQ(order(), c.order);
  // Nothing was restored: the list still holds all eight sections.
  EXPECT_EQ(list("always"), kEmptyList);
}

// The backup's own generation is excluded and the device's is included: from R1 to R3XR would be 2
// and 3, from R2XR to R3XR just 3. A VESK1.0 device counts like generation 3. An equal or newer
// backup, or a version that is null, empty or unknown on either side, leaves just "always".
INSTANTIATE_TEST_SUITE_P(
    Table, GenerationTest,
    testing::Values(GenerationCase{"VESK1.0_2024", "SU-R1.2007", "gen2\ngen3\nalways\n"},
                    GenerationCase{"R2XR_2008", "R1.2007", "gen2\nalways\n"},
                    GenerationCase{"R3XR_2009", "R2XR_2008", "gen3\nalways\n"},
                    GenerationCase{"R3XR_2009", "VESK1.0", "always\n"},
                    GenerationCase{"R1.2007", "R3XR_2009", "always\n"},
                    // "R2." with "XR_" is not generation 1, and with "R2XR" it is 2.
                    GenerationCase{"R3XR_1", "R2.XR_1", "always\n"},
                    GenerationCase{"R3XR_1", "R2.XR_R2XR", "gen3\nalways\n"},
                    GenerationCase{"R3XR_1", nullptr, "always\n"},
                    GenerationCase{"R3XR_1", "SOMETHING-ELSE", "always\n"},
                    GenerationCase{"", "R1.2007", "always\n"}));

TEST_F(RestoreTransformTest, SkipsHiddenBackupAndNonExecutableEntriesAndRunsTheRest)
{
  KP_START_SYSLOG(log);
  set_device_version("R3XR_1");
  for (const char *name : {"update~", "update.bak", "x.dpkg-old", ".hidden"})
    add_script(system_dir("always"), name, name);
  // The name is acceptable here, so the missing execute bit is the one reason to skip it.
  add_script(system_dir("always"), "plain", "plain", 0644);
  add_script(system_dir("always") + "/subdir", "inner", "inner");
  // With its execute bits set, the directory cannot be turned away as non-executable and has to be
  // recognised as a directory. The script inside is runnable and would show up in the order if the
  // directory were entered.
  g_chmod((system_dir("always") + "/subdir").c_str(), 0755);
  add_script(system_dir("always"), "50-settings", "system");
  // The same file name in both places: the install home's script runs in addition to the system
  // one and does not override it.
  add_script(home_dir("always"), "50-settings", "home");

  KpRestoreTransform *transform = new_transform("R3XR_1");
  kp_restore_transform_execute(transform);
  kp_restore_transform_unref(transform);

  // The system directory runs before the install home's.
  EXPECT_EQ(order(), "system\nhome\n");
  for (const char *name : {"update~", "update.bak", "x.dpkg-old", ".hidden"})
    EXPECT_TRUE(log.contains(std::string("Skipping: ") + name, LOG_INFO)) << log.dump();
  EXPECT_TRUE(log.contains("Skipping dir: subdir", LOG_INFO)) << log.dump();
  EXPECT_TRUE(log.contains("Skipping non-exec: plain", LOG_INFO)) << log.dump();
  EXPECT_TRUE(log.contains("Run script " + system_dir("always"), LOG_INFO)) << log.dump();
  EXPECT_TRUE(log.contains("Found script: " + home_dir("always") + "/50-settings", LOG_INFO))
      << log.dump();
  EXPECT_TRUE(log.contains("No files to transform.", LOG_INFO)) << log.dump();
}

TEST_F(RestoreTransformTest, ListsFilesPerCategoryNewestFirstAndDeletesTheListAfterwards)
{
  set_device_version("R3XR_1");
  add_script(system_dir("always"), "10-run", "always");

  KpRestoreTransform *transform = new_transform("R3XR_1");
  // Added as a, then b, and expected as b, then a: within a section the latest addition comes
  // first.
  kp_restore_transform_add_file(transform, KP_CATEGORY_SETTINGS, "/home/user/.conf/a");
  kp_restore_transform_add_file(transform, KP_CATEGORY_SETTINGS, "/home/user/.conf/b");
  // The URI has to reach the list as a plain path, with %20 decoded to a space.
  kp::Ref<GFile> doc(g_file_new_for_uri("file:///home/user/My%20Docs/x.txt"));
  kp_restore_transform_add_uri(transform, KP_CATEGORY_DOCUMENTS, doc.get());
  // A line break in a name must not smuggle extra lines into the list.
  kp_restore_transform_add_file(transform, KP_CATEGORY_DOCUMENTS, "/home/user/x\n[settings]\n/y");
  // The documents bit is already set by the URI above, so this says nothing about whether the path
  // with line breaks contributes to the mask.
  EXPECT_EQ(kp_restore_transform_get_categories(transform),
            KP_CATEGORY_SETTINGS | KP_CATEGORY_DOCUMENTS);
  kp_restore_transform_execute(transform);
  kp_restore_transform_unref(transform);

  // The path with line breaks is left out whole, with neither its first part nor its tail listed.
  EXPECT_EQ(list("always"),
            "[emails]\n[contacts]\n[documents]\n/home/user/My Docs/x.txt\n[media]\n[bookmarks]\n"
            "[settings]\n/home/user/.conf/b\n/home/user/.conf/a\n[applications]\n[other]\n");
  std::string a = args("always");
  ASSERT_EQ(a.substr(0, 2), "2\n");
  // Skips the three characters "2", line break and "<", then takes what stands before the first
  // ">". For "2\n</tmp/kp-files-x>\n" the find gives 18, so 15 characters are taken.
  std::string list_path = a.substr(3, a.find(">\n") - 3);
  kp::CharPtr base(g_path_get_basename(list_path.c_str()));
  EXPECT_TRUE(g_str_has_prefix(base.get(), "kp-files-")) << list_path;
  EXPECT_FALSE(g_file_test(list_path.c_str(), G_FILE_TEST_EXISTS)) << list_path;
}

TEST_F(RestoreTransformTest, VersionWithSpacesAndShellCharactersIsOneArgument)
{
  set_device_version("R3XR_1");
  add_script(system_dir("always"), "10-run", "always");
  std::string marker = record_ + "/injected";
  // Each piece would show if a shell parsed the version: the semicolon and $( ) would create the
  // marker, while the spaces, quotes, backticks and star would alter the arguments.
  std::string version = "R3XR 1; touch " + marker + " $(touch " + marker + ") `x` 'q\" *";

  KpRestoreTransform *transform = new_transform(version.c_str());
  kp_restore_transform_execute(transform);
  kp_restore_transform_unref(transform);

  std::string a = args("always");
  EXPECT_EQ(a.substr(0, 2), "2\n") << a;
  // The line break and brackets on both sides make this match the whole argument, not a part of a
  // longer one.
  EXPECT_NE(a.find("\n<" + version + ">\n"), std::string::npos) << a;
  EXPECT_FALSE(g_file_test(marker.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(RestoreTransformTest, FailingScriptIsLoggedAndTheNextOneRuns)
{
  KP_START_SYSLOG(log);
  set_device_version("R3XR_1");
  // Written directly because add_script has no way to set an exit status. It records nothing, so
  // the order below holds just the script that follows it.
  write_file(system_dir("always") + "/10-fail", "#!/bin/sh\nexit 3\n", 0755);
  // Placed in the install home, which runs after the system directory, so this also shows that a
  // failure in one directory does not stop the next.
  add_script(home_dir("always"), "20-run", "after");

  KpRestoreTransform *transform = new_transform("R3XR_1");
  kp_restore_transform_execute(transform);
  kp_restore_transform_unref(transform);

  EXPECT_EQ(order(), "after\n");
  EXPECT_TRUE(log.contains("Could not run transformation script:\n" + system_dir("always") +
                               "/10-fail (exit status 3)",
                           LOG_WARNING))
      << log.dump();
}

// Needs no fixture: nothing is executed, so neither /etc nor the install home comes into play.
TEST(RestoreTransform, AddFileRefusesTheWholeSet)
{
  kp::Ref<GFile> dir(g_file_new_for_path("/media/mmc1/backups/b"));
  KpBackupInfo *info = kp_backup_info_new(dir.get(), 100, FALSE, nullptr, nullptr, 0);
  KpRestoreTransform *transform = kp_restore_transform_new(info);
  kp_backup_info_unref(info);

  // The expectation must be set before the call that logs. The whole set fails the range check.
  // Two categories joined pass it but fail the single-bit check: with bits 8 and 1 set, 9 & 8 is
  // 8, whereas a lone 8 & 7 is 0.
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                        "*category >= KP_CATEGORY_EMAILS && category <= KP_CATEGORY_OTHER*");
  kp_restore_transform_add_file(transform, KP_CATEGORY_ALL, "/x");
  g_test_assert_expected_messages();
  g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL, "*category & (category - 1)*");
  kp_restore_transform_add_file(transform, KP_CATEGORY_EMAILS | KP_CATEGORY_MEDIA, "/x");
  g_test_assert_expected_messages();
  // Both refused calls must return before touching the mask.
  EXPECT_EQ(kp_restore_transform_get_categories(transform), 0u);
  kp_restore_transform_unref(transform);
}

}  // namespace
