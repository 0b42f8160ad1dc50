// The backup record against real backup directories: the metadata file as
// written and read back, the listing of a backups directory, the password
// check over real encrypted archives.
// test-modules: gsf-output-crypt
#include <gsf/gsf-output-stdio.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "gsf-output-crypt.h"
#include "kp-backup-info.h"
#include "kp-holders.h"
#include "kp-test-glib-log.h"
#include "kp-test.h"

namespace {

using kp::test::GLibLogCapture;

// Amounts built from this exceed 32 bits, so a size cut to a smaller type on the way shows up in
// the comparisons.
constexpr guint64 kGiB = 1024ull * 1024 * 1024;

// This drops one reference and does not free the record outright, so an Info stands for one
// reference and others may outlive it.
struct InfoDeleter {
  void operator()(KpBackupInfo *info) const { kp_backup_info_unref(info); }
};
using Info = std::unique_ptr<KpBackupInfo, InfoDeleter>;

// adopt takes over the reference that g_file_new_for_path returns. The path need not exist, as
// creating a GFile does no I/O.
kp::Ref<GFile> file_for(const std::string &path)
{
  return kp::adopt(g_file_new_for_path(path.c_str()));
}

// A backups directory with one backup directory whose metadata is text.
std::string write_backup(const std::string &root, const std::string &name,
                         const std::string &metadata)
{
  // Only the metadata is written, with no archives. The directory comes into being with the file,
  // and the returned path lets a caller add more to it.
  std::string dir = root + "/" + name;
  kp::test::write_file(dir + "/backup.metadata", metadata, 0600);
  return dir;
}

// inner is put in as it stands, without escaping, so a case can pass broken markup as well as
// valid elements.
std::string metadata_with(const std::string &inner)
{
  return "<backup-metadata>\n" + inner + "</backup-metadata>\n";
}

// The Info takes over the returned reference. It is empty when no backup has that name; a damaged
// backup still gives a record, so a test that cares has to ask for the damage as well.
Info load(const std::string &root, const std::string &name)
{
  return Info(kp_backup_info_list_get_by_name(file_for(root).get(), name.c_str()));
}

TEST(BackupInfo, MetadataTextOfSeveralCategories)
{
  std::string root = kp::test::scratch_dir("backups");
  kp::Ref<GFile> dir = file_for(root + "/Backup 1");
  // The version holds characters that XML must escape, and settings will get an amount but no
  // files.
  Info info(kp_backup_info_new(dir.get(), 1234567890, TRUE, "secret", "2.1&<beta>",
                               KP_CATEGORY_EMAILS | KP_CATEGORY_MEDIA | KP_CATEGORY_SETTINGS));
  // The amounts are 5368709121, 4294967296 and 10 bytes, together 9663676427, the root size
  // expected below. The 10 bytes of settings count there although settings gets no block of its
  // own.
  kp_backup_info_set_data_amount(info.get(), KP_CATEGORY_EMAILS, 5 * kGiB + 1, 2);
  kp_backup_info_set_data_amount(info.get(), KP_CATEGORY_MEDIA, 4 * kGiB, 3);
  kp_backup_info_set_data_amount(info.get(), KP_CATEGORY_SETTINGS, 10, 0);

  // A fixed umask makes the modes checked below depend on the code under test and not on the shell
  // that started the test.
  umask(022);
  kp::Error error;
  // The directory has to be made first: writing the metadata does not create it, as
  // WriteMetadataFailsWithoutDirectory shows.
  ASSERT_TRUE(kp_backup_info_create_dir(info.get(), error.out())) << error.message();
  ASSERT_TRUE(kp_backup_info_write_metadata(info.get(), error.out())) << error.message();

  EXPECT_EQ(kp::test::read_file(root + "/Backup 1/backup.metadata"),
            "<backup-metadata>\n"
            "  <size>9663676427</size>\n"
            "  <number-of-files>5</number-of-files>\n"
            "  <timestamp>1234567890</timestamp>\n"
            "  <protected>true</protected>\n"
            "  <device-version>2.1&amp;&lt;beta&gt;</device-version>\n"
            "  <categories>\n"
            "    <emails>\n"
            "      <size>5368709121</size>\n"
            "      <number-of-files>2</number-of-files>\n"
            "    </emails>\n"
            "    <media>\n"
            "      <size>4294967296</size>\n"
            "      <number-of-files>3</number-of-files>\n"
            "    </media>\n"
            "  </categories>\n"
            "</backup-metadata>\n");
  struct stat st;
  ASSERT_EQ(stat((root + "/Backup 1").c_str(), &st), 0);
  // A umask of 022 alone would give 0755 and 0644, so 0700 and 0600 have to be asked for by the
  // code.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((root + "/Backup 1/backup.metadata").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Info back = load(root, "Backup 1");
  ASSERT_TRUE(back);
  EXPECT_STREQ(kp_backup_info_get_name(back.get()), "Backup 1");
  EXPECT_EQ(kp_backup_info_get_timestamp(back.get()), 1234567890);
  EXPECT_TRUE(kp_backup_info_get_is_protected(back.get()));
  // The file records only that the backup is protected, not the password, so a record read back
  // has none until one is set.
  EXPECT_EQ(kp_backup_info_get_password(back.get()), nullptr);
  EXPECT_STREQ(kp_backup_info_get_device_version(back.get()), "2.1&<beta>");
  // Settings had no files, so it wrote no block and is gone from the set.
  EXPECT_EQ(kp_backup_info_get_categories(back.get()), KP_CATEGORY_EMAILS | KP_CATEGORY_MEDIA);
  guint64 size = 0;
  gint files = 0;
  kp_backup_info_get_data_amount(back.get(), KP_CATEGORY_EMAILS, &size, &files);
  EXPECT_EQ(size, 5 * kGiB + 1);
  EXPECT_EQ(files, 2);
  // The total of a record that was read back comes from its category blocks, so it is 9663676417
  // here: the 10 bytes of settings are in the root size of the file but not in this sum.
  EXPECT_EQ(kp_backup_info_get_size(back.get()), 9 * kGiB + 1);
  EXPECT_EQ(kp_backup_info_get_num_files(back.get()), 5);
}

TEST(BackupInfo, MetadataWithoutDeviceVersionAndRewrite)
{
  std::string root = kp::test::scratch_dir("backups");
  kp::Ref<GFile> dir = file_for(root + "/b");
  // A negative time, no version and no categories: each still has its element in the file, and the
  // null version is written as an empty one.
  Info info(kp_backup_info_new(dir.get(), -5, FALSE, nullptr, nullptr, 0));
  kp::Error error;
  ASSERT_TRUE(kp_backup_info_create_dir(info.get(), error.out()));
  // The file in the way is longer than the new text and has a wider mode. Leftover x's after the
  // rewrite would show that it was not cut, and a mode of 0644 that it was only written over.
  kp::test::write_file(root + "/b/backup.metadata", std::string(4096, 'x'), 0644);
  ASSERT_TRUE(kp_backup_info_write_metadata(info.get(), error.out())) << error.message();
  EXPECT_EQ(kp::test::read_file(root + "/b/backup.metadata"),
            "<backup-metadata>\n  <size>0</size>\n  <number-of-files>0</number-of-files>\n"
            "  <timestamp>-5</timestamp>\n  <protected>false</protected>\n"
            "  <device-version></device-version>\n  <categories>\n  </categories>\n"
            "</backup-metadata>\n");
  struct stat st;
  ASSERT_EQ(stat((root + "/b/backup.metadata").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The mark of an automatic backup is one element that readers which do not
// know it pass over; only the exact word "true" marks, and a copy keeps it.
TEST(BackupInfo, AutomaticMarkIsWrittenReadAndKept)
{
  std::string root = kp::test::scratch_dir("backups");
  // The GFile is a temporary that is released at the end of this statement, so the record must
  // hold a reference of its own for the calls below.
  Info info(kp_backup_info_new(file_for(root + "/a").get(), 7, FALSE, nullptr, "1.0", 0));
  kp_backup_info_set_is_automatic(info.get(), TRUE);
  kp::Error error;
  ASSERT_TRUE(kp_backup_info_create_dir(info.get(), error.out()));
  ASSERT_TRUE(kp_backup_info_write_metadata(info.get(), error.out())) << error.message();
  // The mark stands between the version and the categories. It is written only when set: the files
  // expected in the two tests above have no such element.
  EXPECT_EQ(kp::test::read_file(root + "/a/backup.metadata"),
            "<backup-metadata>\n  <size>0</size>\n  <number-of-files>0</number-of-files>\n"
            "  <timestamp>7</timestamp>\n  <protected>false</protected>\n"
            "  <device-version>1.0</device-version>\n  <automatic>true</automatic>\n"
            "  <categories>\n  </categories>\n</backup-metadata>\n");
  EXPECT_TRUE(kp_backup_info_get_is_automatic(load(root, "a").get()));
  Info copy(kp_backup_info_dup(info.get()));
  EXPECT_TRUE(kp_backup_info_get_is_automatic(copy.get()));

  // An absent element, another word, another case of letters and an empty element must each read
  // as not automatic.
  const std::pair<const char *, bool> marks[] = {
      {"", false},
      {"  <automatic>true</automatic>\n", true},
      {"  <automatic>yes</automatic>\n", false},
      {"  <automatic>TRUE</automatic>\n", false},
      {"  <automatic/>\n", false},
  };
  // Each round writes over the same backup "m", so the record has to be read anew every time.
  for (const auto &[mark, automatic] : marks) {
    write_backup(root, "m", metadata_with("  <timestamp>1</timestamp>\n" + std::string(mark)));
    Info read = load(root, "m");
    ASSERT_NE(read, nullptr) << mark;
    EXPECT_EQ(kp_backup_info_get_is_automatic(read.get()), automatic) << mark;
  }
}

TEST(BackupInfo, DeviceVersionThatXmlCannotCarryStillReadsBack)
{
  std::string root = kp::test::scratch_dir("backups");
  kp::Ref<GFile> dir = file_for(root + "/b");
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // "\x011" would be one escape. The bytes after it are a carriage return, a byte that is not
  // valid UTF-8, the end mark of a CDATA section and U+FFFF, which XML does not allow.
  Info info(kp_backup_info_new(dir.get(), 1, FALSE, nullptr, "v\x01" "1\r\xff]]>\xef\xbf\xbf", 0));
  kp::Error error;
  ASSERT_TRUE(kp_backup_info_create_dir(info.get(), error.out()));
  ASSERT_TRUE(kp_backup_info_write_metadata(info.get(), error.out()));
  Info back = load(root, "b");
  ASSERT_TRUE(back);
  // The control character and U+FFFF each become a question mark, the invalid byte becomes U+FFFD,
  // and the carriage return comes back unchanged, although a parser would turn a literal one into
  // a newline.
  EXPECT_STREQ(kp_backup_info_get_device_version(back.get()), "v?1\r\xef\xbf\xbd]]>?");
}

TEST(BackupInfo, WriteMetadataFailsWithoutDirectory)
{
  std::string root = kp::test::scratch_dir("backups");
  // The directory is left out on purpose. Writing must report it as not found instead of making
  // it.
  kp::Ref<GFile> dir = file_for(root + "/missing");
  Info info(kp_backup_info_new(dir.get(), 1, FALSE, nullptr, nullptr, 0));
  kp::Error error;
  EXPECT_FALSE(kp_backup_info_write_metadata(info.get(), error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error.message();
}

// Numbers that do not read (out of range, negative counts, not numbers) are
// warned about and leave the backup listed, the time unknown where it was
// the time; anything else wrong with the file makes the directory a damaged
// backup, listed with its time and amounts unknown.
TEST(BackupInfo, ReadBackTolerance)
{
  // is_backup false means that the record must come back as damaged. A null warning means that
  // nothing at all may be logged. time_known matters only for cases that are still a backup and is
  // false where the timestamp itself is the bad value.
  struct Case {
    const char *what;
    std::string metadata;
    bool is_backup;
    const char *warning;
    bool time_known = true;
  };
  // A valid time and protection mark, so that only the element put in front of them can cause a
  // warning.
  const std::string base = "<timestamp>10</timestamp><protected>false</protected>";
  // The overflow values lie one past their limits: 18446744073709551616 is 2^64, 2147483648 is
  // 2^31 and 9223372036854775808 is 2^63. -9000000000000000000 fits into 64 bits but lies on no
  // date. -62135596800, the start of the year 1, is still accepted. Blanks and a sign in front of
  // a number are allowed, a blank after it is not.
  const std::vector<Case> cases = {
      {"root size with a letter", metadata_with("<size>12a</size>" + base), true,
       "Invalid size in metadata."},
      {"root size overflows", metadata_with("<size>18446744073709551616</size>" + base), true,
       "Invalid size in metadata."},
      {"root size negative", metadata_with("<size>-1</size>" + base), true,
       "Invalid size in metadata."},
      {"root number of files", metadata_with("<number-of-files>x</number-of-files>" + base),
       true, "Invalid number of files in metadata."},
      {"number of files above the int range",
       metadata_with("<number-of-files>2147483648</number-of-files>" + base), true,
       "Invalid number of files in metadata."},
      {"timestamp with trailing blank", metadata_with("<timestamp>10 </timestamp>"), true,
       "Invalid timestamp in metadata.", false},
      {"timestamp overflows", metadata_with("<timestamp>9223372036854775808</timestamp>"), true,
       "Invalid timestamp in metadata.", false},
      {"timestamp on no calendar date",
       metadata_with("<timestamp>-9000000000000000000</timestamp>"), true,
       "Invalid timestamp in metadata.", false},
      {"timestamp not a number", metadata_with("<timestamp>yesterday</timestamp>"), true,
       "Invalid timestamp in metadata.", false},
      {"protected yes", metadata_with("<protected>yes</protected>"), false,
       "Invalid is-protected in metadata."},
      {"protected empty", metadata_with("<protected/>"), false,
       "Invalid is-protected in metadata."},
      {"wrong root", "<metadata><timestamp>1</timestamp></metadata>", false, nullptr},
      {"not XML", "<backup-metadata><size>", false, nullptr},
      {"empty file", "", false, nullptr},
      {"signs and blanks", metadata_with("<size> +12</size><number-of-files>\n-0</number-of-files>"
                                         "<timestamp> -62135596800</timestamp>"),
       true, nullptr},
      {"empty texts read as 0", metadata_with("<size></size><timestamp/>"), true, nullptr},
      {"only a root", "<backup-metadata/>", true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps the listing at the end down to the one backup of that
    // case.
    std::string root = kp::test::scratch_dir("backups");
    write_backup(root, "b", c.metadata);
    // The capture starts right before the load, so its counts cover what reading this one file
    // logs.
    GLibLogCapture log;
    Info info = load(root, "b");
    ASSERT_TRUE(info);
    // A damaged backup is still a record. The flags below tell an unknown value from a real 0,
    // since both come out of the getters as 0.
    EXPECT_EQ(kp_backup_info_get_is_damaged(info.get()), !c.is_backup);
    EXPECT_EQ(kp_backup_info_get_timestamp_is_known(info.get()), c.is_backup && c.time_known);
    if (!c.time_known || !c.is_backup) {
      EXPECT_EQ(kp_backup_info_get_timestamp(info.get()), 0);
    }
    EXPECT_EQ(kp_backup_info_get_size_is_known(info.get(), KP_CATEGORY_ALL), c.is_backup);
    if (c.warning != nullptr)
      EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, c.warning), 1);
    else
      EXPECT_EQ(log.size(), 0u);
    // The listing comes after the counts have been checked, so whatever it logs while reading the
    // file again does not disturb them. Damaged backups must appear in it too.
    GList *list = kp_backup_info_list_get(file_for(root).get());
    EXPECT_EQ(g_list_length(list), 1u);
    kp_backup_info_list_free(list);
  }
}

TEST(BackupInfo, ReadBackValues)
{
  std::string root = kp::test::scratch_dir("backups");
  // Elements that occur twice test which one counts: the second version replaces "old", and the
  // second categories block replaces the first, so contacts is not in the set expected below. The
  // version also mixes an escaped character with a CDATA section, and both must come out as plain
  // text.
  write_backup(root, "b",
               metadata_with("<timestamp> -7</timestamp><protected>true</protected>"
                             "<device-version>old</device-version>"
                             "<device-version>1.0 &amp; m<![CDATA[o]]>re</device-version>"
                             "<categories><emails/><contacts/></categories>"
                             "<categories>\n"
                             "  <media><size>12x</size><number-of-files>4</number-of-files></media>"
                             "  <documents><number-of-files>3</number-of-files>"
                             "<size>18446744073709551615</size></documents>"
                             "  <other><size>18446744073709551616</size></other>"
                             "  <emails><number-of-files>-3</number-of-files><size>5</size></emails>"
                             "  <bogus/>"
                             "</categories>"));
  GLibLogCapture log;
  Info info = load(root, "b");
  ASSERT_TRUE(info);
  // Two sizes do not read, "12x" for media and 2^64 for other. The count of -3 for emails and the
  // element bogus give one warning each, and the rest of the block is still read.
  EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, "Invalid size in metadata."), 2);
  EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, "Invalid number of files in metadata."), 1);
  EXPECT_EQ(log.count(G_LOG_LEVEL_WARNING, "Invalid category"), 1);
  EXPECT_EQ(kp_backup_info_get_timestamp(info.get()), -7);
  EXPECT_TRUE(kp_backup_info_get_timestamp_is_known(info.get()));
  EXPECT_TRUE(kp_backup_info_get_is_protected(info.get()));
  EXPECT_STREQ(kp_backup_info_get_device_version(info.get()), "1.0 & more");
  // Contacts appears only in the first categories block and bogus is no category, so neither is
  // here.
  const KpCategory listed =
      KP_CATEGORY_MEDIA | KP_CATEGORY_DOCUMENTS | KP_CATEGORY_OTHER | KP_CATEGORY_EMAILS;
  EXPECT_EQ(kp_backup_info_get_categories(info.get()), listed);
  // A number that does not read is unknown (and 0), never a part of its
  // text; the other number of its category still counts.
  guint64 size = 1;
  // Both start at 1, so a 0 below must have been stored by the call and is not a leftover.
  gint files = 1;
  kp_backup_info_get_data_amount(info.get(), KP_CATEGORY_MEDIA, &size, &files);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(files, 4);
  EXPECT_FALSE(kp_backup_info_get_size_is_known(info.get(), KP_CATEGORY_MEDIA));
  EXPECT_TRUE(kp_backup_info_get_num_files_is_known(info.get(), KP_CATEGORY_MEDIA));
  kp_backup_info_get_data_amount(info.get(), KP_CATEGORY_DOCUMENTS, &size, &files);
  // This is 2^64 - 1, the largest size that still reads. Together with the 5 bytes of emails a
  // plain sum would wrap round to 4, which the check of the total below rules out.
  EXPECT_EQ(size, G_MAXUINT64);
  EXPECT_EQ(files, 3);
  EXPECT_TRUE(kp_backup_info_get_size_is_known(info.get(), KP_CATEGORY_DOCUMENTS));
  // The caller may leave out the number it does not want by passing null.
  kp_backup_info_get_data_amount(info.get(), KP_CATEGORY_OTHER, &size, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(kp_backup_info_get_size_is_known(info.get(), KP_CATEGORY_OTHER));
  kp_backup_info_get_data_amount(info.get(), KP_CATEGORY_EMAILS, &size, &files);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(files, 0);
  EXPECT_FALSE(kp_backup_info_get_num_files_is_known(info.get(), KP_CATEGORY_EMAILS));
  // A set counts as known only if each of its categories is: media and other lack a size here, and
  // emails lacks a count, which makes the next line false as well.
  EXPECT_FALSE(kp_backup_info_get_size_is_known(info.get(), listed));
  EXPECT_FALSE(kp_backup_info_get_num_files_is_known(info.get(), KP_CATEGORY_ALL));
  EXPECT_TRUE(kp_backup_info_get_num_files_is_known(info.get(), KP_CATEGORY_DOCUMENTS));
  // The sum saturates instead of wrapping round.
  EXPECT_EQ(kp_backup_info_get_size(info.get()), G_MAXUINT64);

  // A copy knows as little; setting an amount makes it known.
  Info copy(kp_backup_info_dup(info.get()));
  EXPECT_FALSE(kp_backup_info_get_size_is_known(copy.get(), KP_CATEGORY_MEDIA));
  kp_backup_info_set_data_amount(copy.get(), KP_CATEGORY_MEDIA, 7, 4);
  EXPECT_TRUE(kp_backup_info_get_size_is_known(copy.get(), KP_CATEGORY_MEDIA));
  // The amounts of the copy are its own, so setting one there must leave the original unknown.
  EXPECT_FALSE(kp_backup_info_get_size_is_known(info.get(), KP_CATEGORY_MEDIA));
}

TEST(BackupInfo, UnescapedDeviceVersionOfOlderFiles)
{
  std::string root = kp::test::scratch_dir("backups");
  // The elements that are not in the file take plain defaults: no categories, a size of 0 and not
  // protected.
  write_backup(root, "plain", metadata_with("<device-version>2.0 (build 7)</device-version>"));
  // A bare ampersand is not well-formed XML, so the whole file fails to parse, not only the
  // version.
  write_backup(root, "markup", metadata_with("<device-version>2.0 & 3</device-version>"));
  Info plain = load(root, "plain");
  ASSERT_TRUE(plain);
  EXPECT_STREQ(kp_backup_info_get_device_version(plain.get()), "2.0 (build 7)");
  EXPECT_EQ(kp_backup_info_get_categories(plain.get()), 0u);
  EXPECT_EQ(kp_backup_info_get_size(plain.get()), 0u);
  EXPECT_FALSE(kp_backup_info_get_is_protected(plain.get()));
  Info markup = load(root, "markup");
  ASSERT_TRUE(markup);
  EXPECT_TRUE(kp_backup_info_get_is_damaged(markup.get()));
}

TEST(BackupInfo, MetadataMustBeARegularFile)
{
  std::string root = kp::test::scratch_dir("backups");
  // The link made below leads to this valid file. If links were followed, its directory would read
  // as a good backup, so the damage can only come from the link itself.
  std::string real = write_backup(root, "real", metadata_with("<timestamp>1</timestamp>"));
  g_mkdir_with_parents((root + "/link").c_str(), 0755);
  ASSERT_EQ(symlink((real + "/backup.metadata").c_str(), (root + "/link/backup.metadata").c_str()),
            0);
  // Here the name backup.metadata belongs to a directory.
  g_mkdir_with_parents((root + "/dir/backup.metadata").c_str(), 0755);
  g_mkdir_with_parents((root + "/empty").c_str(), 0755);
  Info loaded = load(root, "real");
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(kp_backup_info_get_is_damaged(loaded.get()));
  // Something with the right name that is not a regular file still makes the directory a backup,
  // only a damaged one.
  for (const char *name : {"link", "dir"}) {
    loaded = load(root, name);
    ASSERT_TRUE(loaded) << name;
    EXPECT_TRUE(kp_backup_info_get_is_damaged(loaded.get())) << name;
  }
  // An empty directory is no backup at all, which differs from one with content but no metadata:
  // that one is listed as damaged in the test of the listing below.
  EXPECT_FALSE(load(root, "empty"));
  EXPECT_FALSE(load(root, "absent"));
}

TEST(BackupInfo, HostileMetadataNeverCrashes)
{
  // The elements are opened 100000 deep and not closed by their own end tags, which would exhaust
  // the stack of a reader that recurses for each level.
  std::string deep;
  for (int i = 0; i < 100000; i++)
    deep += "<media>";
  // Each entity repeats the one before it ten times. After twelve levels, e11 stands for 10^12
  // copies of the text of "a", far more than memory can hold, while the file itself stays small.
  std::string laughs =
      "<!DOCTYPE backup-metadata [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  const char *prev = "a";
  std::vector<std::string> names = {"a"};
  for (int i = 0; i < 12; i++) {
    // Appended, not "e" + std::to_string(i): GCC 12 at -O3 reports a false
    // -Wrestrict on a literal prepended to a temporary string.
    std::string name = "e";
    name += std::to_string(i);
    laughs += "<!ENTITY " + name + " \"";
    for (int j = 0; j < 10; j++)
      laughs += std::string("&") + prev + ";";
    laughs += "\">";
    names.push_back(name);
    // prev points into the string just added to the vector. It is used in the next round before
    // the next push_back, which may move the strings and leave the pointer dangling, so this order
    // has to stay.
    prev = names.back().c_str();
  }
  laughs += "]><backup-metadata><device-version>&" + names.back() +
            ";</device-version></backup-metadata>";
  // Besides the nesting and the entities there are 2 MiB of blanks, bytes that are not valid
  // UTF-8, a number of 100000 digits and an external entity that names a local file.
  const std::vector<std::string> hostile = {
      metadata_with("<categories>" + deep + "</categories>"),
      metadata_with("<categories><media>" + deep + "</media></categories>"),
      "<backup-metadata>" + std::string(2 * 1024 * 1024, ' ') + "</backup-metadata>",
      laughs,
      metadata_with("<device-version>\xff\xfe\x01</device-version>"),
      metadata_with("<categories><media><size>" + std::string(100000, '9') +
                    "</size></media></categories>"),
      "<!DOCTYPE backup-metadata [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<backup-metadata><device-version>&x;</device-version></backup-metadata>",
  };
  std::string root = kp::test::scratch_dir("backups");
  for (size_t i = 0; i < hostile.size(); i++)
    write_backup(root, std::string("b").append(std::to_string(i)), hostile[i]);
  GLibLogCapture log;
  // Reading the directory as a whole puts each of the files through the reader; coming back at all
  // is the main thing checked.
  GList *list = kp_backup_info_list_get(file_for(root).get());
  for (GList *l = list; l != nullptr; l = l->next) {
    auto *info = static_cast<KpBackupInfo *>(l->data);
    const char *version = kp_backup_info_get_device_version(info);
    // A damaged backup may have no version. Where there is one, its length shows that the nested
    // entities were not expanded, and the missing "root:" shows that the local file was not read
    // in.
    if (version != nullptr) {
      EXPECT_LT(strlen(version), 1024u * 1024u) << kp_backup_info_get_name(info);
      EXPECT_EQ(strstr(version, "root:"), nullptr) << kp_backup_info_get_name(info);
    }
  }
  kp_backup_info_list_free(list);
}

TEST(BackupInfo, ListingNewestFirstAndStable)
{
  std::string root = kp::test::scratch_dir("backups");
  // Three backups share the time 200 and two share 100, so the order among equals is tested as
  // well as the order by time.
  const std::vector<std::pair<std::string, int>> backups = {
      {"a", 100}, {"b", 200}, {"c", 150}, {"d", 200}, {"e", 200}, {"f", 100}};
  for (const auto &[name, timestamp] : backups)
    write_backup(root, name, metadata_with("<timestamp>" + std::to_string(timestamp) +
                                           "</timestamp>"));
  // Content without metadata makes this directory a damaged backup, expected last. The loose file
  // and the symbolic link to a good backup must not be listed at all.
  kp::test::write_file(root + "/not-a-backup/notes.txt", "x");
  kp::test::write_file(root + "/loose-file", "x");
  ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/link").c_str()), 0);

  // Equal timestamps come in the reverse of the directory's own order.
  std::vector<std::string> listing;
  // The directory's own order depends on the file system, so it is read here instead of being
  // written down. The listing must run before the expected order is built from it.
  kp::Ref<GFileEnumerator> e(g_file_enumerate_children(file_for(root).get(), "standard::name",
                                                       G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS,
                                                       nullptr, nullptr));
  while (GFileInfo *fi = g_file_enumerator_next_file(e.get(), nullptr, nullptr)) {
    // Inserting at the front reverses the order: entries read as d, b, e are kept as e, b, d.
    listing.insert(listing.begin(), g_file_info_get_name(fi));
    g_object_unref(fi);
  }
  // The times are taken from newest to oldest, and within each one the reversed listing decides.
  // With e, b, d from above, the three backups of time 200 are expected in that order.
  std::vector<std::string> expected;
  for (int t : {200, 150, 100})
    for (const std::string &name : listing)
      for (const auto &[n, timestamp] : backups)
        if (n == name && timestamp == t)
          expected.push_back(name);
  // A directory with content but no metadata is a damaged backup of no
  // known time.
  expected.push_back("not-a-backup");

  GList *list = kp_backup_info_list_get(file_for(root).get());
  std::vector<std::string> got;
  for (GList *l = list; l != nullptr; l = l->next)
    got.push_back(kp_backup_info_get_name(static_cast<KpBackupInfo *>(l->data)));
  kp_backup_info_list_free(list);
  EXPECT_EQ(got, expected);

  // For GLib a null list is an empty list, so a directory that does not exist reads like one
  // without backups.
  EXPECT_EQ(kp_backup_info_list_get(file_for(root + "/missing").get()), nullptr);
}

// What a backups directory can hold after a crash, and what the tidying
// before the next backup leaves of it. A backup's metadata holds its
// timestamp: 100 for the old backup of "x", 200 for the new one.
struct LeftoverDir {
  // name may also be one of the swap directories: ".kp-new-x" for the backup being written and
  // ".kp-old-x" for the old one moved aside.
  const char *name;
  int timestamp;  // 0: no metadata
  bool content;   // an archive in it
  bool held;      // an operation holds its lock
};

// left is what remains in the root, in the order that dir_entries returns. x_timestamp tells which
// of two backups ended up under the name "x", which the names alone cannot show.
struct LeftoverCase {
  const char *name;
  std::vector<LeftoverDir> dirs;
  std::vector<std::string> left;
  int x_timestamp;  // of the backup "x" afterwards, 0: none
};

// GoogleTest finds this function by the type of its argument and prints the case's name with it
// instead of the raw bytes of the struct.
void PrintTo(const LeftoverCase &c, std::ostream *os) { *os << c.name; }

class Leftovers : public testing::TestWithParam<LeftoverCase> {};

TEST_P(Leftovers, AreSettledBeforeTheNextBackup)
{
  const LeftoverCase &c = GetParam();
  std::string root = kp::test::scratch_dir("backups");
  // The vector keeps the descriptors open until the end of the test. A descriptor closed earlier
  // would give up its lock before the tidying runs.
  std::vector<kp::Fd> locks;
  for (const LeftoverDir &d : c.dirs) {
    std::string dir = root + "/" + d.name;
    // The directory is made first because a case may ask for one with neither metadata nor
    // content.
    ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
    if (d.timestamp != 0)
      write_backup(root, d.name,
                   metadata_with("<timestamp>" + std::to_string(d.timestamp) + "</timestamp>"));
    if (d.content)
      kp::test::write_file(dir + "/other.zip", "PK");
    if (d.held) {
      // The lock is taken on a descriptor of the directory itself. It belongs to this open file,
      // so the tidying sees it as held although it runs in the same process.
      locks.emplace_back(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
      ASSERT_EQ(flock(locks.back().get(), LOCK_EX | LOCK_NB), 0);
    }
  }
  kp_backup_info_remove_leftovers(file_for(root).get());

  EXPECT_EQ(kp::test::dir_entries(root), c.left);
  Info x = load(root, "x");
  // 100 means the old backup and 200 the new one. No backup under "x" gives 0.
  EXPECT_EQ(x ? kp_backup_info_get_timestamp(x.get()) : 0, c.x_timestamp);
}

// In the first two cases both directories are complete, and the one that bears the name "x" stays,
// whichever is newer. A complete new backup is put in place only where "x" is free; one without
// metadata goes. A lock protects a swap directory from removal. The last argument makes the case's
// name the test's name, so names must be unique and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Leftovers,
    testing::Values(
        LeftoverCase{"CrashBeforeTheExchangeKeepsTheOld",
                     {{"x", 100, true, false}, {".kp-new-x", 200, true, false}},
                     {"x"},
                     100},
        LeftoverCase{"CrashAfterTheExchangeKeepsTheNew",
                     {{"x", 200, true, false}, {".kp-new-x", 100, true, false}},
                     {"x"},
                     200},
        LeftoverCase{"CrashBetweenTheTwoRenamesPutsTheNewInPlace",
                     {{".kp-old-x", 100, true, false}, {".kp-new-x", 200, true, false}},
                     {"x"},
                     200},
        LeftoverCase{"OldAsideAloneGoesBack", {{".kp-old-x", 100, true, false}}, {"x"}, 100},
        LeftoverCase{"HalfWrittenNewBackupGoes",
                     {{"x", 100, true, false}, {".kp-new-x", 0, true, false}},
                     {"x"},
                     100},
        LeftoverCase{"CompleteNewBackupTakesItsFreeName", {{".kp-new-x", 200, true, false}},
                     {"x"}, 200},
        LeftoverCase{"HalfWrittenNewBackupOfAFreeNameGoes", {{".kp-new-x", 0, true, false}},
                     {}, 0},
        LeftoverCase{"BackupWithoutMetadataStaysAsDamaged", {{"y", 0, true, false}}, {"y"}, 0},
        LeftoverCase{"HeldBackupWithoutMetadataStays", {{"y", 0, true, true}}, {"y"}, 0},
        LeftoverCase{"HeldSwapStays",
                     {{"x", 100, true, false}, {".kp-new-x", 0, true, true}},
                     {".kp-new-x", "x"},
                     100},
        LeftoverCase{"EmptyDirectoryStays", {{"y", 0, false, false}}, {"y"}, 0}),
    [](const testing::TestParamInfo<LeftoverCase> &info) { return info.param.name; });

// A backup staged from start to end, its metadata written in between; 0
// when it left the new backup alone under the name.
int stage_backup(const std::string &root)
{
  // This runs in a forked child, where a failed EXPECT would not reach the parent's results. Each
  // step therefore has a return value of its own, which becomes the exit status: 1 for the lock, 2
  // for the start, 3 for writing or ending, 4 for the wrong record, 5 for the wrong files, 6 for
  // leftovers beside the backup.
  Info named(kp_backup_info_new(file_for(root + "/x").get(), 200, FALSE, nullptr, nullptr, 0));
  // The staging lock is taken before the staging begins and is held until the function returns.
  kp::Fd lock(kp_backup_info_lock_staging(named.get(), nullptr));
  if (!lock)
    return 1;
  KpBackupInfo *staged = nullptr;
  if (!kp_backup_info_begin_staging(named.get(), &staged, nullptr))
    return 2;
  // begin_staging hands out a record for the staging directory. fresh takes over its reference,
  // while named goes on standing for the final name.
  Info fresh(staged);
  kp::test::write_file(root + "/.kp-new-x/documents.zip", "PK");
  // The metadata is written through fresh, so it lands in the staging directory. It has to be
  // there before the end, because a new backup without metadata counts as half written.
  if (!kp_backup_info_write_metadata(fresh.get(), nullptr) ||
      !kp_backup_info_end_staging(named.get(), fresh.get(), nullptr))
    return 3;
  Info now = load(root, "x");
  if (!now || kp_backup_info_get_timestamp(now.get()) != 200)
    return 4;
  // Exactly these two files may be there. The replaced backup had other.zip and the crashed one
  // media.zip, so either of them here would mean that contents were mixed.
  if (kp::test::dir_entries(root + "/x") !=
      std::vector<std::string>{"backup.metadata", "documents.zip"})
    return 5;
  return kp::test::dir_entries(root) == std::vector<std::string>{"x"} ? 0 : 6;
}

// The kernel refuses the flags of renameat2 (an exchange, a rename that
// replaces nothing) as a file system without them does, for this process only.
bool refuse_rename_flags()
{
  // A jump counts the instructions to skip. Any other system call skips three and reaches ALLOW.
  // For renameat2 the fifth argument, the flags, is loaded: 0 skips one instruction and also
  // reaches ALLOW, while any other value falls through to the error EINVAL. Adding or removing an
  // instruction means counting the jumps again.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(G_N_ELEMENTS(filter)), filter};
  // A process without privileges may install a filter only after giving up new privileges, so that
  // call comes first. The last call proves that the filter works: without it, the paths that do
  // not exist would give ENOENT and not EINVAL.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", RENAME_EXCHANGE) != 0 &&
         errno == EINVAL;
}

// Where the names can be exchanged (or taken only when free) at once and
// where they cannot, a staged backup ends alone in place, whether it
// replaces one (leftovers of a crash in its staging directory, too) or not.
TEST(BackupInfo, StagedBackupTakesItsNameWithOrWithoutTheRenameFlags)
{
  // Four rounds, each combination once. Each has a root of its own, so nothing of an earlier round
  // is left in the next.
  for (bool flags : {true, false}) {
    for (bool replacing : {true, false}) {
      SCOPED_TRACE(std::string(flags ? "with" : "without") + " the flags, " +
                   (replacing ? "replacing" : "fresh"));
      std::string root = kp::test::scratch_dir("staging");
      if (replacing) {
        write_backup(root, "x", metadata_with("<timestamp>100</timestamp>"));
        kp::test::write_file(root + "/x/other.zip", "PK");
        // This file stands for a staging directory that a crash left behind. The new backup must
        // not take it over.
        kp::test::write_file(root + "/.kp-new-x/media.zip", "left by a crash");
      }
      // A seccomp filter cannot be taken off again, so it is put on in a child and ends with it;
      // the later tests keep the full renameat2.
      pid_t child = fork();
      ASSERT_GE(child, 0);
      // _exit leaves without running the exit handlers and buffers inherited from the test
      // program. Status 10 means that the filter could not be set up, apart from the values 1 to 6
      // of stage_backup.
      if (child == 0)
        _exit(!flags && !refuse_rename_flags() ? 10 : stage_backup(root));
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // A child killed by a signal has no exit status, so this is settled before the status is
      // read.
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// A name that something else took while the backup was written is not
// taken over: the staged backup stays in its directory, which the caller
// removes.
TEST(BackupInfo, StagedBackupDoesNotTakeANameTakenMeanwhile)
{
  std::string root = kp::test::scratch_dir("staging");
  Info named(kp_backup_info_new(file_for(root + "/x").get(), 200, FALSE, nullptr, nullptr, 0));
  kp::Fd lock(kp_backup_info_lock_staging(named.get(), nullptr));
  ASSERT_TRUE(lock);
  KpBackupInfo *staged = nullptr;
  ASSERT_TRUE(kp_backup_info_begin_staging(named.get(), &staged, nullptr));
  Info fresh(staged);
  ASSERT_TRUE(kp_backup_info_write_metadata(fresh.get(), nullptr));
  // The name was free when the staging began and is taken only now, so the last step has to notice
  // it by itself. A plain file stands for whatever might get in the way.
  kp::test::write_file(root + "/x", "a file in the way");
  kp::Error error;
  EXPECT_FALSE(kp_backup_info_end_staging(named.get(), fresh.get(), error.out()));
  EXPECT_TRUE(error);
  // Neither side is lost: the file in the way keeps its content, and the finished backup stays
  // under its staging name.
  EXPECT_EQ(kp::test::read_file(root + "/x"), "a file in the way");
  EXPECT_TRUE(g_file_test((root + "/.kp-new-x/backup.metadata").c_str(), G_FILE_TEST_EXISTS));
}

// While one operation holds a backup or its staging directory, another is
// told so and cannot take the staging directory.
TEST(BackupInfo, StagingDirectoryIsHeldAndInUseIsTold)
{
  std::string root = kp::test::scratch_dir("staging");
  write_backup(root, "x", metadata_with("<timestamp>100</timestamp>"));
  Info named(kp_backup_info_new(file_for(root + "/x").get(), 200, FALSE, nullptr, nullptr, 0));
  EXPECT_FALSE(kp_backup_info_is_in_use(named.get()));
  {
    // The inner block limits the life of the lock: at its end the descriptor is closed, which
    // releases the lock, and the next check must see the backup as free again.
    kp::Fd held(kp_backup_info_lock(named.get(), FALSE, nullptr));
    ASSERT_TRUE(held);
    EXPECT_TRUE(kp_backup_info_is_in_use(named.get()));
  }
  EXPECT_FALSE(kp_backup_info_is_in_use(named.get()));
  // Only the staging directory is locked from here on, not the backup itself, and the backup must
  // still count as in use.
  kp::Fd staging(kp_backup_info_lock_staging(named.get(), nullptr));
  ASSERT_TRUE(staging);
  EXPECT_TRUE(kp_backup_info_is_in_use(named.get()));
  // flock locks belong to the open file, so a second one of this process
  // counts as another operation.
  kp::Error busy;
  EXPECT_EQ(kp_backup_info_lock_staging(named.get(), busy.out()), -1);
  EXPECT_TRUE(busy.matches(G_IO_ERROR, G_IO_ERROR_BUSY));
}

// The directories of a swap are never backups, whatever they hold.
TEST(BackupInfo, SwapDirectoriesAreNeverListed)
{
  std::string root = kp::test::scratch_dir("backups");
  write_backup(root, "x", metadata_with("<timestamp>100</timestamp>"));
  // Both swap directories hold complete metadata with newer times than "x". They would come first
  // in the list if only the content decided.
  write_backup(root, ".kp-new-x", metadata_with("<timestamp>200</timestamp>"));
  write_backup(root, ".kp-old-x", metadata_with("<timestamp>300</timestamp>"));
  GList *list = kp_backup_info_list_get(file_for(root).get());
  ASSERT_EQ(g_list_length(list), 1u);
  EXPECT_STREQ(kp_backup_info_get_name(static_cast<KpBackupInfo *>(list->data)), "x");
  kp_backup_info_list_free(list);
  // Asking for such a name directly must fail as well, not only the listing.
  EXPECT_FALSE(load(root, ".kp-new-x"));
  EXPECT_FALSE(load(root, ".kp-old-x"));
  EXPECT_TRUE(kp_backup_info_is_reserved_name(".kp-new-x"));
  // The reservation covers the names of the swap and not everything that begins with ".kp-".
  EXPECT_FALSE(kp_backup_info_is_reserved_name(".kp-x"));
}

// Writes a short encrypted file that begins like a zip archive. An ASSERT that fails here returns
// from this helper only, and the calling test goes on.
void write_archive(const std::string &path, const char *password)
{
  kp::Error error;
  kp::Ref<GsfOutput> sink(gsf_output_stdio_new(path.c_str(), error.out()));
  ASSERT_TRUE(sink) << error.message();
  kp::Ref<GsfOutput> crypt(gsf_output_crypt_new(sink.get(), password));
  ASSERT_TRUE(crypt);
  static const char zip_start[] = "PK\003\004 a zip local header follows";
  // sizeof counts the terminating zero as well, so it becomes part of the encrypted data.
  gsf_output_write(crypt.get(), sizeof zip_start, reinterpret_cast<const guint8 *>(zip_start));
  // The encrypting output is closed before the one it writes into, so that its last data can still
  // reach the file.
  gsf_output_close(crypt.get());
  gsf_output_close(sink.get());
}

TEST(BackupInfo, PasswordCheckOverExistingArchives)
{
  std::string root = kp::test::scratch_dir("backups");
  std::string dir = root + "/b";
  g_mkdir_with_parents(dir.c_str(), 0700);
  kp::Ref<GFile> uri = file_for(dir);
  // The record is protected but has no password of its own; each check gets the one to try. The
  // three categories decide which archives are looked at.
  Info info(kp_backup_info_new(uri.get(), 1, TRUE, nullptr, nullptr,
                               KP_CATEGORY_EMAILS | KP_CATEGORY_MEDIA | KP_CATEGORY_SETTINGS));
  // No archive at all: nothing can fail the test.
  EXPECT_TRUE(kp_backup_info_check_password(info.get(), "anything"));

  write_archive(dir + "/emails.zip", "secret");
  write_archive(dir + "/settings.zip", "secret");
  // The media archive is missing; the others accept the password.
  EXPECT_TRUE(kp_backup_info_check_password(info.get(), "secret"));
  EXPECT_FALSE(kp_backup_info_check_password(info.get(), "wrong"));

  // An archive of a category outside the set is not consulted.
  write_archive(dir + "/contacts.zip", "other");
  // The contacts archive has another password and would fail the check if it were opened.
  EXPECT_TRUE(kp_backup_info_check_password(info.get(), "secret"));
  // Too short to hold a block: damaged whatever the password, left to the
  // restore to report.
  kp::test::write_file(dir + "/media.zip", std::string(31, 'x'));
  EXPECT_TRUE(kp_backup_info_check_password(info.get(), "secret"));
  // The damaged media archive neither accepts nor refuses a password; the emails and settings
  // archives still decide, so a wrong one is refused.
  EXPECT_FALSE(kp_backup_info_check_password(info.get(), "wrong"));
  // Now media is a whole archive with another password. One archive that refuses is enough to fail
  // the check, although the other two accept.
  write_archive(dir + "/media.zip", "other");
  EXPECT_FALSE(kp_backup_info_check_password(info.get(), "secret"));

  kp_backup_info_set_is_protected(info.get(), FALSE);
  // For a backup that is not protected the password does not matter, even though the archives here
  // are encrypted.
  EXPECT_TRUE(kp_backup_info_check_password(info.get(), "wrong"));
}

TEST(BackupInfo, ArchivePathWithEscapedSpace)
{
  // Only names are worked out here, so the card need not exist. The URI holds the blank as %20,
  // and both the name and the path must have it decoded.
  kp::Ref<GFile> uri = kp::adopt(g_file_new_for_uri("file:///media/mmc1/backups/My%20Backup"));
  Info info(kp_backup_info_new(uri.get(), 0, FALSE, nullptr, nullptr, KP_CATEGORY_MEDIA));
  EXPECT_STREQ(kp_backup_info_get_name(info.get()), "My Backup");
  kp::CharPtr path(kp_backup_info_get_category_archive_path(info.get(), KP_CATEGORY_MEDIA));
  EXPECT_STREQ(path.get(), "/media/mmc1/backups/My Backup/media.zip");
}

TEST(BackupInfo, CreateAndRemoveDirectory)
{
  // The backups directory lies one level below the scratch directory because removing the last
  // backup also removes its parent, which is checked at the end.
  std::string card = kp::test::scratch_dir("card");
  std::string root = card + "/backups";
  g_mkdir(root.c_str(), 0755);
  Info one(kp_backup_info_new(file_for(root + "/one").get(), 0, FALSE, nullptr, nullptr, 0));
  Info two(kp_backup_info_new(file_for(root + "/two").get(), 0, FALSE, nullptr, nullptr, 0));
  kp::Error error;
  ASSERT_TRUE(kp_backup_info_create_dir(one.get(), error.out()));
  EXPECT_TRUE(kp_backup_info_create_dir(one.get(), error.out())) << "an existing directory";
  // A file under the backup's name is an error, while the existing directory above counts as
  // success.
  kp::test::write_file(root + "/two", "a file");
  EXPECT_FALSE(kp_backup_info_create_dir(two.get(), error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_EXISTS)) << error.message();
  Info deep(kp_backup_info_new(file_for(root + "/x/y").get(), 0, FALSE, nullptr, nullptr, 0));
  EXPECT_FALSE(kp_backup_info_create_dir(deep.get(), error.out())) << "parents are not made";

  kp::test::write_file(root + "/one/emails.zip", "data");
  // A file in a subdirectory makes sure that the removal goes down into the tree and does not stop
  // at plain files.
  kp::test::write_file(root + "/one/sub/inner", "data");
  ASSERT_TRUE(kp_backup_info_remove_dir(one.get(), error.out())) << error.message();
  EXPECT_FALSE(g_file_test((root + "/one").c_str(), G_FILE_TEST_EXISTS));
  // The file "two" still lies in the parent, so the parent is not empty and must stay.
  EXPECT_TRUE(g_file_test(root.c_str(), G_FILE_TEST_IS_DIR)) << "the other backup is still there";

  g_unlink((root + "/two").c_str());
  ASSERT_TRUE(kp_backup_info_create_dir(two.get(), error.out()));
  ASSERT_TRUE(kp_backup_info_remove_dir(two.get(), error.out()));
  EXPECT_FALSE(g_file_test(root.c_str(), G_FILE_TEST_EXISTS)) << "the emptied parent goes too";
  // The directory was removed a moment ago; removing what is not there must be reported as a
  // failure.
  EXPECT_FALSE(kp_backup_info_remove_dir(two.get(), error.out()));
}

TEST(BackupInfo, RecordLifeCycleAndAmounts)
{
  kp::Ref<GFile> uri = file_for("/card/backups/b");
  // Plain pointers are used in this test because it counts the references by hand; both info and
  // copy have to be released with an unref.
  KpBackupInfo *info = kp_backup_info_new(uri.get(), 42, TRUE, "pw", "1.0",
                                          KP_CATEGORY_CONTACTS | KP_CATEGORY_OTHER);
  kp_backup_info_set_data_amount(info, KP_CATEGORY_CONTACTS, 3 * kGiB, 7);
  kp_backup_info_set_data_amount(info, KP_CATEGORY_OTHER, 5, 1);
  // Media was not in the set the record was made with; setting its amount must make it count in
  // the sums below.
  kp_backup_info_set_data_amount(info, KP_CATEGORY_MEDIA, 9, 2);
  EXPECT_EQ(kp_backup_info_get_size_for_categories(info, KP_CATEGORY_CONTACTS | KP_CATEGORY_MEDIA),
            3 * kGiB + 9);
  EXPECT_EQ(kp_backup_info_get_num_files_for_categories(info, KP_CATEGORY_OTHER), 1);
  // 7 files of contacts, 1 of other and 2 of media.
  EXPECT_EQ(kp_backup_info_get_num_files(info), 10);

  GType type = kp_backup_info_get_type();
  EXPECT_STREQ(g_type_name(type), "KpBackupInfoType");
  EXPECT_TRUE(G_TYPE_IS_BOXED(type));
  // Copying the boxed value must give the same pointer, so it takes a reference and does not
  // duplicate the record. g_boxed_free gives that reference back, and info stays usable.
  auto *shared = static_cast<KpBackupInfo *>(g_boxed_copy(type, info));
  EXPECT_EQ(shared, info);
  g_boxed_free(type, shared);

  // Unlike the boxed copy, this is a record of its own: the changes made to info below must not
  // show in it.
  KpBackupInfo *copy = kp_backup_info_dup(info);
  kp_backup_info_set_password(info, "new");
  // Resetting drops both the amounts and the membership of the named categories, so only the 5
  // bytes of other are left.
  kp_backup_info_reset_categories(info, KP_CATEGORY_CONTACTS | KP_CATEGORY_MEDIA);
  EXPECT_EQ(kp_backup_info_get_size(info), 5u);
  EXPECT_EQ(kp_backup_info_get_categories(info), KP_CATEGORY_CONTACTS | KP_CATEGORY_OTHER);
  EXPECT_STREQ(kp_backup_info_get_password(info), "new");
  // This releases info for good, and the copy is read only afterwards, so it cannot depend on
  // anything info owned.
  kp_backup_info_unref(info);

  EXPECT_TRUE(g_file_equal(kp_backup_info_get_uri(copy), uri.get()));
  EXPECT_EQ(kp_backup_info_get_timestamp(copy), 42);
  EXPECT_STREQ(kp_backup_info_get_password(copy), "pw");
  EXPECT_STREQ(kp_backup_info_get_device_version(copy), "1.0");
  // 3 GiB of contacts, 5 bytes of other and 9 of media: the sum from before the reset.
  EXPECT_EQ(kp_backup_info_get_size(copy), 3 * kGiB + 14);
  kp_backup_info_set_timestamp(copy, 7);
  // Taking contacts out of the set this way keeps its amount, unlike a reset: the print below
  // still shows 7 files once contacts is back in.
  kp_backup_info_set_categories(copy, KP_CATEGORY_OTHER);
  kp_backup_info_set_password(copy, nullptr);
  EXPECT_EQ(kp_backup_info_get_timestamp(copy), 7);
  EXPECT_EQ(kp_backup_info_get_password(copy), nullptr);

  testing::internal::CaptureStdout();
  kp_backup_info_set_categories(copy, KP_CATEGORY_CONTACTS | KP_CATEGORY_OTHER);
  kp_backup_info_print(copy);
  // The text may still be in the stdio buffer; flushing puts it into the capture before that is
  // read. Media still has an amount, but it is not in the set and so is not printed.
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " contacts:  7 files\n    other:  1 files\n");
  kp_backup_info_unref(copy);
}

TEST(BackupInfo, ArgumentChecks)
{
  // The calls below break preconditions on purpose. The capture collects the critical messages,
  // whose text is the condition that failed.
  GLibLogCapture log;
  EXPECT_EQ(kp_backup_info_new(nullptr, 0, FALSE, nullptr, nullptr, 0), nullptr);
  EXPECT_TRUE(log.has_critical("uri != NULL"));
  EXPECT_EQ(kp_backup_info_get_name(nullptr), nullptr);
  EXPECT_EQ(kp_backup_info_get_size(nullptr), 0u);
  EXPECT_FALSE(kp_backup_info_get_is_protected(nullptr));
  // One message from each of the three calls above; the metadata call below brings the count to 4.
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "info != NULL"), 3);
  kp::Error error;
  EXPECT_FALSE(kp_backup_info_write_metadata(nullptr, error.out()));
  // A caller that passes an error gets one set as well, so a null record is not a failure without
  // a reason.
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT));
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "info != NULL"), 4);
  EXPECT_EQ(kp_backup_info_list_get(nullptr), nullptr);
  EXPECT_TRUE(log.has_critical("uri != NULL"));
  EXPECT_EQ(kp_backup_info_list_get_by_name(nullptr, "x"), nullptr);
  EXPECT_TRUE(log.has_critical("root_uri != NULL"));
  // A valid root is needed here so that the check of the name is the one that fails.
  kp::Ref<GFile> uri = file_for("/x");
  EXPECT_EQ(kp_backup_info_list_get_by_name(uri.get(), nullptr), nullptr);
  EXPECT_TRUE(log.has_critical("name != NULL"));

  Info info(kp_backup_info_new(uri.get(), 0, FALSE, nullptr, nullptr, 0));
  // An amount belongs to one category, so the mask of them all is refused and the record stays at
  // 0.
  kp_backup_info_set_data_amount(info.get(), KP_CATEGORY_ALL, 1, 1);
  EXPECT_TRUE(log.has_critical("category != KP_CATEGORY_ALL"));
  EXPECT_EQ(kp_backup_info_get_size(info.get()), 0u);
}

}  // namespace
