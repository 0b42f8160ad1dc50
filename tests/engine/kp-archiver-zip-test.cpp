// Backups written by the real backend and zip archiver on tmpfs memory cards:
// the archives' layout as zip tools and the decrypting reader see it, the
// metadata, cancellation, and the failures a card can cause.
// test-modules: kp-backend kp-target-manager kp-backup-locations kp-config kp-user-files
#include <fcntl.h>
#include <gsf/gsf.h>
#include <sys/file.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "gsf-input-crypt.h"
#include "kp-archiver-zip.h"
#include "kp-backup-info.h"
#include "kp-engine-test-support.h"
#include "kp-error-utils.h"
#include "kp-test-open-gate.h"
#include "kp-test-syslog.h"
#include "kp-utils.h"
#include "kp-utils-state.h"
#include "vesk-gsf.h"

namespace {

using kp::test::BackupWorld;
using kp::test::exists;

constexpr time_t kMailTime = 1234567890;
constexpr time_t kToolTime = 1000000000;
constexpr time_t kPhotoTime = 1500000000;

struct Entry {
  guint32 mode;
  time_t time;
  std::string data;
  bool operator==(const Entry &o) const
  {
    return mode == o.mode && time == o.time && data == o.data;
  }
};
using Entries = std::map<std::string, Entry>;

void collect(GsfInfile *dir, const std::string &prefix, Entries &out)
{
  for (int i = 0; i < gsf_infile_num_children(dir); i++) {
    kp::Ref<GsfInput> child(gsf_infile_child_by_index(dir, i));
    std::string name = prefix + gsf_input_name(child.get());
    if (gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
      collect(GSF_INFILE(child.get()), name + "/", out);
      continue;
    }
    std::string data(static_cast<size_t>(gsf_input_size(child.get())), '\0');
    if (!data.empty())
      gsf_input_read(child.get(), data.size(), reinterpret_cast<guint8 *>(data.data()));
    out[name] = {gsf_infile_zip_get_mode(child.get()), gsf_infile_zip_get_time(child.get()), data};
  }
}

// The entries of an archive, read through the decrypting stream.
Entries read_archive(const std::string &path, const char *password)
{
  Entries entries;
  kp::Error error;
  kp::Ref<GsfInput> file(gsf_input_stdio_new(path.c_str(), error.out()));
  EXPECT_TRUE(file) << error.message();
  if (!file)
    return entries;
  kp::Ref<GsfInput> plain(gsf_input_crypt_new(file.get(), password, error.out()));
  EXPECT_TRUE(plain) << error.message();
  if (!plain)
    return entries;
  kp::Ref<GsfInfile> zip(vesk_gsf_infile_zip_new(plain.get(), error.out()));
  EXPECT_TRUE(zip) << error.message();
  if (zip)
    collect(zip.get(), "", entries);
  return entries;
}

std::string run(const std::vector<std::string> &argv, int *status = nullptr)
{
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  char *out = nullptr;
  int wait_status = -1;
  const char *env[] = {"TZ=UTC", "LC_ALL=C", nullptr};
  g_spawn_sync(nullptr, args.data(), const_cast<char **>(env), G_SPAWN_SEARCH_PATH, nullptr,
               nullptr, &out, nullptr, &wait_status, nullptr);
  if (status != nullptr)
    *status = wait_status;
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

// What `zipinfo -v` says of one entry: its Unix mode, its "UT" time, its
// compression method and uncompressed size.
struct ZipinfoEntry {
  std::string mode, time, method, size;
};

std::map<std::string, ZipinfoEntry> zipinfo(const std::string &path)
{
  std::map<std::string, ZipinfoEntry> entries;
  std::string current;
  kp::Strv lines(g_strsplit(run({"zipinfo", "-v", path}).c_str(), "\n", -1));
  for (char **l = lines.get(); *l != nullptr; l++) {
    std::string line = *l;
    size_t at;
    if (line.rfind("  Root/", 0) == 0)
      current = line.substr(2);
    else if ((at = line.find("Unix file attributes (")) != std::string::npos)
      entries[current].mode = line.substr(at + 22, line.find(' ', at + 22) - at - 22);
    else if ((at = line.find("compression method:")) != std::string::npos)
      entries[current].method = g_strstrip(&line[at + 19]);
    else if ((at = line.find("uncompressed size:")) != std::string::npos)
      entries[current].size = g_strstrip(&line[at + 18]);
    else if (line.find("(UT extra field modtime):") != std::string::npos &&
             line.find("UTC") != std::string::npos)
      entries[current].time = g_strstrip(&line[line.find("):") + 2]);
  }
  return entries;
}

std::string utc(time_t t)
{
  kp::CharPtr text;
  GDateTime *dt = g_date_time_new_from_unix_utc(t);
  text.reset(g_date_time_format(dt, "%Y %b %-d %H:%M:%S UTC"));
  g_date_time_unref(dt);
  return text.get();
}

class ArchiverZipTest : public testing::Test {
 protected:
  void SetUp() override { KP_REQUIRE_PRIVATE_NS(); }
};

struct LayoutCase {
  const char *password;
  bool is_protected;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << (c.is_protected ? "protected" : "plain"); }

class Layout : public ArchiverZipTest, public testing::WithParamInterface<LayoutCase> {};

// Each category with files becomes one archive below "Root" with the files'
// absolute paths, modes (setuid dropped) and times; an empty category none.
TEST_P(Layout, ArchivesHoldTheFilesUnderRootWithModeAndTime)
{
  BackupWorld world;
  std::string mail = world.dir(KP_CATEGORY_EMAILS), media = world.dir(KP_CATEGORY_MEDIA);
  world.dir(KP_CATEGORY_CONTACTS);
  kp::test::write_file(mail + "/inbox.mbox", "From a@b\n\nhello\n", 0644);
  kp::test::set_mtime(mail + "/inbox.mbox", kMailTime);
  kp::test::write_random_file(mail + "/sub/tool.bin", 10000, 0755);
  chmod((mail + "/sub/tool.bin").c_str(), 04755);
  kp::test::set_mtime(mail + "/sub/tool.bin", kToolTime);
  kp::test::write_random_file(media + "/clip.ogg", 50000, 0600);
  kp::test::set_mtime(media + "/clip.ogg", kPhotoTime);
  kp::test::write_file(world.docs + "/notes.txt", "plain text\n", 0640);
  kp::test::set_mtime(world.docs + "/notes.txt", kPhotoTime + 1);
  world.start();

  KpCategory categories = KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS | KP_CATEGORY_DOCUMENTS |
                          KP_CATEGORY_MEDIA;
  ASSERT_TRUE(world.backup(categories, GetParam().password)) << world.error_message;
  EXPECT_FALSE(world.foreign_thread);

  std::string dir = world.backup_dir();
  EXPECT_EQ(kp::test::dir_entries(dir), (std::vector<std::string>{"backup.metadata", "documents.zip",
                                                     "emails.zip", "media.zip"}));
  std::string metadata = kp::test::read_file(dir + "/backup.metadata");
  EXPECT_EQ(metadata.find("<contacts>"), std::string::npos) << metadata;
  kp::Ref<GFile> backups(g_file_new_for_path((world.card + "/backups").c_str()));
  KpBackupInfo *info = kp_backup_info_list_get_by_name(backups.get(), "b1");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(kp_backup_info_get_categories(info),
            KP_CATEGORY_EMAILS | KP_CATEGORY_DOCUMENTS | KP_CATEGORY_MEDIA);
  EXPECT_EQ(kp_backup_info_get_is_protected(info), GetParam().is_protected);
  EXPECT_EQ(kp_backup_info_get_num_files_for_categories(info, KP_CATEGORY_EMAILS), 2);
  EXPECT_EQ(kp_backup_info_get_size_for_categories(info, KP_CATEGORY_MEDIA), 50000u);
  EXPECT_EQ(kp_backup_info_get_timestamp(info), BackupWorld::kTimestamp);
  kp_backup_info_unref(info);

  const char *password = GetParam().is_protected ? GetParam().password : nullptr;
  std::string root = "Root" + world.src;
  Entries emails = read_archive(dir + "/emails.zip", password);
  EXPECT_EQ(emails, (Entries{
                        {root + "/emails/inbox.mbox",
                         {0644, kMailTime, kp::test::read_file(mail + "/inbox.mbox")}},
                        {root + "/emails/sub/tool.bin",
                         {0755, kToolTime, kp::test::read_file(mail + "/sub/tool.bin")}},
                    }));
  EXPECT_EQ(read_archive(dir + "/media.zip", password),
            (Entries{{root + "/media/clip.ogg",
                      {0600, kPhotoTime, kp::test::read_file(media + "/clip.ogg")}}}));
  EXPECT_EQ(read_archive(dir + "/documents.zip", password),
            (Entries{{root + "/MyDocs/notes.txt", {0640, kPhotoTime + 1, "plain text\n"}}}));

  std::string header = kp::test::read_file(dir + "/emails.zip").substr(0, 16);
  if (!GetParam().is_protected) {
    EXPECT_EQ(header.substr(0, 4), std::string("PK\x03\x04"));
    return;
  }
  for (const char *name : {"emails.zip", "media.zip", "documents.zip"}) {
    std::string archive = kp::test::read_file(dir + "/" + name);
    EXPECT_EQ(archive.size() % 16, 0u) << name;
    EXPECT_NE(archive.substr(0, 2), "PK") << name;
  }
  // Each archive starts with a vector of its own.
  EXPECT_NE(header, kp::test::read_file(dir + "/media.zip").substr(0, 16));
}

INSTANTIATE_TEST_SUITE_P(Passwords, Layout,
                         testing::Values(LayoutCase{"", false}, LayoutCase{"secret", true}),
                         [](const auto &info) {
                           return std::string(info.param.is_protected ? "Protected" : "EmptyPassword");
                         });

// Text of the given size that deflate shrinks well.
std::string text_of_size(size_t size)
{
  std::string text;
  for (int i = 0; text.size() < size; i++)
    text += "entry " + std::to_string(i * 7919 % 1000) + " of the mail log\n";
  text.resize(size);
  return text;
}

// What Info-ZIP reads from a plain archive: the same names, modes and times,
// data that passes its CRC check, and what deflate cannot shrink stored. The
// files are larger and smaller than one piece of the parallel deflate, and
// exactly two of them (512 KiB); the many small ones fill its window.
TEST_F(ArchiverZipTest, ZipToolsReadThePlainArchive)
{
  KP_REQUIRE_TOOL("zipinfo");
  KP_REQUIRE_TOOL("unzip");
  BackupWorld world;
  std::string mail = world.dir(KP_CATEGORY_EMAILS);
  kp::test::write_random_file(mail + "/a.bin", 70000, 0640);
  chmod((mail + "/a.bin").c_str(), 06640);
  kp::test::set_mtime(mail + "/a.bin", kMailTime);
  kp::test::write_file(mail + "/deep/er/b.txt", std::string(20000, 'b'), 0600);
  kp::test::set_mtime(mail + "/deep/er/b.txt", kToolTime);
  kp::test::write_random_file(mail + "/photo.jpg", 900000);
  kp::test::write_file(mail + "/mail.log", text_of_size(1300001));
  kp::test::write_file(mail + "/two-pieces.log", text_of_size(512 << 10));
  kp::test::write_file(mail + "/empty", "");
  for (int i = 0; i < 300; i++)
    kp::test::write_file(mail + "/many/" + std::to_string(i), text_of_size(100 + i * 37));
  world.start();
  ASSERT_TRUE(world.backup(KP_CATEGORY_EMAILS)) << world.error_message;

  std::string archive = world.backup_dir() + "/emails.zip";
  int status = -1;
  std::string test_output = run({"unzip", "-t", archive}, &status);
  EXPECT_EQ(status, 0) << test_output;
  EXPECT_NE(test_output.find("No errors detected"), std::string::npos) << test_output;

  std::string root = "Root" + world.src + "/emails";
  auto entries = zipinfo(archive);
  EXPECT_EQ(entries.size(), 306u);
  ASSERT_EQ(entries.count(root + "/a.bin"), 1u) << run({"zipinfo", "-v", archive});
  EXPECT_EQ(entries[root + "/a.bin"].mode, "100640");
  EXPECT_EQ(entries[root + "/a.bin"].time, utc(kMailTime));
  EXPECT_EQ(entries[root + "/deep/er/b.txt"].mode, "100600");
  EXPECT_EQ(entries[root + "/deep/er/b.txt"].time, utc(kToolTime));
  const std::pair<const char *, const char *> methods[] = {
      {"a.bin", "none (stored)"},      {"photo.jpg", "none (stored)"},
      {"empty", "none (stored)"},      {"deep/er/b.txt", "deflated"},
      {"mail.log", "deflated"},        {"two-pieces.log", "deflated"},
      {"many/299", "deflated"},
  };
  for (const auto &[name, method] : methods) {
    SCOPED_TRACE(name);
    EXPECT_EQ(entries[root + "/" + name].method, method);
    std::string source = kp::test::read_file(mail + "/" + name);
    EXPECT_EQ(entries[root + "/" + name].size, std::to_string(source.size()) + " bytes");
  }
  Entries stored = read_archive(archive, nullptr);
  for (const char *name : {"photo.jpg", "mail.log", "two-pieces.log", "many/0", "many/299"})
    EXPECT_EQ(stored[root + "/" + name].data, kp::test::read_file(mail + "/" + name)) << name;
}

// A document whose size changed between the listing and the reading is
// stored as it was read, whole and with its own CRC-32: a small one read by a
// worker that grew past one piece (its rest then read in pieces) or a little,
// or shrank, and a large one read in pieces that shrank into one or grew.
TEST_F(ArchiverZipTest, DocumentResizedAfterTheListingIsStoredAsItWasRead)
{
  KP_REQUIRE_TOOL("unzip");
  struct Resize {
    const char *name;
    size_t listed, read;
    bool noise;
  };
  const Resize cases[] = {
      {"small-grown-past-a-piece.txt", 1000, 700 << 10, false},
      {"small-grown-past-a-piece-noise.txt", 2000, 600 << 10, true},
      {"small-grown-a-little.txt", 1000, 5000, false},
      {"small-shrunk.txt", 100000, 10, false},
      {"small-emptied.txt", 3000, 0, false},
      {"large-shrunk-into-one-piece.txt", 700 << 10, 100, false},
      {"large-grown.txt", 300 << 10, 900 << 10, false},
  };
  BackupWorld world;
  for (const Resize &c : cases)
    kp::test::write_file(world.docs + "/" + c.name, text_of_size(c.listed));
  world.start();
  kp_backend_set_backup_wait(world.backend, 0);
  guint64 read = 0;
  world.after_listing_hook = [&] {
    for (const Resize &c : cases) {
      std::string path = world.docs + "/" + c.name;
      if (c.noise)
        kp::test::write_random_file(path, c.read);
      else
        kp::test::write_file(path, text_of_size(c.read + 1).substr(1));
      read += c.read;
    }
  };
  ASSERT_TRUE(world.backup(KP_CATEGORY_DOCUMENTS)) << world.error_message;
  EXPECT_TRUE(world.left_out().empty());

  std::string archive = world.backup_dir() + "/documents.zip";
  int status = -1;
  std::string test_output = run({"unzip", "-t", archive}, &status);
  EXPECT_EQ(status, 0) << test_output;
  Entries entries = read_archive(archive, nullptr);
  EXPECT_EQ(entries.size(), std::size(cases));
  for (const Resize &c : cases) {
    std::string path = world.docs + "/" + c.name;
    ASSERT_EQ(entries.count("Root" + path), 1u) << c.name;
    EXPECT_TRUE(entries["Root" + path].data == kp::test::read_file(path)) << c.name;
  }
  kp::Ref<GFile> backups(g_file_new_for_path((world.card + "/backups").c_str()));
  KpBackupInfo *info = kp_backup_info_list_get_by_name(backups.get(), "b1");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(kp_backup_info_get_size_for_categories(info, KP_CATEGORY_DOCUMENTS), read);
  kp_backup_info_unref(info);
}

// A file of a location reached through a link is stored under the link's
// name with the content, mode and time of what the link points at.
TEST_F(ArchiverZipTest, LinkedFileIsStoredAsItsTarget)
{
  BackupWorld world;
  std::string target = world.src + "/elsewhere/inbox.mbox";
  kp::test::write_file(target, "From a@b\n", 0640);
  kp::test::set_mtime(target, kMailTime);
  std::string mail = world.dir(KP_CATEGORY_EMAILS);
  ASSERT_EQ(symlink(target.c_str(), (mail + "/inbox.mbox").c_str()), 0);
  world.start();
  kp_backend_set_backup_wait(world.backend, 0);
  ASSERT_TRUE(world.backup(KP_CATEGORY_EMAILS)) << world.error_message;
  EXPECT_EQ(read_archive(world.backup_dir() + "/emails.zip", nullptr),
            (Entries{{"Root" + mail + "/inbox.mbox", {0640, kMailTime, "From a@b\n"}}}));
}

// Excluded files and empty categories make no archive and no metadata entry;
// a backup with nothing at all leaves no directory.
TEST_F(ArchiverZipTest, NothingToBackUpLeavesNoDirectory)
{
  BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_OTHER) + "/x.tmp", "x");
  world.exclude(world.src + "/other/*.tmp", KP_CATEGORY_OTHER);
  world.dir(KP_CATEGORY_CONTACTS);
  world.start();
  ASSERT_TRUE(world.backup(KP_CATEGORY_OTHER | KP_CATEGORY_CONTACTS)) << world.error_message;
  EXPECT_FALSE(exists(world.backup_dir()));
  EXPECT_FALSE(exists(world.staging_dir()));
  EXPECT_EQ(kp_backend_get_processed_files(world.backend), 0);
}

// Drops the capabilities that let root read any file, in this thread and the
// threads it starts, so that permission bits count as for any other reader.
bool drop_dac_override()
{
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0)
    return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// A file that cannot be read is left out with a warning and not counted; the
// rest of its category is stored.
TEST_F(ArchiverZipTest, UnreadableFileIsSkippedWithAWarning)
{
  KP_START_SYSLOG(syslog);
  BackupWorld world;
  std::string mail = world.dir(KP_CATEGORY_EMAILS);
  kp::test::write_file(mail + "/readable", "r");
  kp::test::write_file(mail + "/locked", "secret", 0000);
  world.start();
  ASSERT_TRUE(drop_dac_override());
  ASSERT_LT(open((mail + "/locked").c_str(), O_RDONLY), 0) << "root still reads mode 000";

  ASSERT_TRUE(world.backup(KP_CATEGORY_EMAILS)) << world.error_message;
  EXPECT_TRUE(syslog.contains("Couldn't read file:'" + mail + "/locked' to save, "))
      << syslog.dump();
  EXPECT_EQ(world.left_out(), std::vector<std::string>{mail + "/locked"});
  EXPECT_EQ(kp_backend_get_processed_files(world.backend), 1);
  Entries entries = read_archive(world.backup_dir() + "/emails.zip", nullptr);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("Root" + mail + "/readable"), 1u);
  EXPECT_NE(kp::test::read_file(world.backup_dir() + "/backup.metadata")
                .find("<emails>\n      <size>1</size>\n      <number-of-files>1</number-of-files>"),
            std::string::npos);
}

// A document removed between the listing and the reading, or replaced by a
// pipe (which no one writes to), is left out and told; a clean backup after
// it tells nothing.
TEST_F(ArchiverZipTest, DocumentGoneBeforeItIsReadIsLeftOut)
{
  KP_START_SYSLOG(syslog);
  BackupWorld world;
  kp::test::write_file(world.docs + "/kept.txt", "kept");
  kp::test::write_file(world.docs + "/gone.txt", "gone");
  kp::test::write_file(world.docs + "/piped.txt", "piped");
  world.start();
  kp_backend_set_backup_wait(world.backend, 0);
  world.after_listing_hook = [&] {
    g_unlink((world.docs + "/gone.txt").c_str());
    g_unlink((world.docs + "/piped.txt").c_str());
    mkfifo((world.docs + "/piped.txt").c_str(), 0644);
  };

  ASSERT_TRUE(world.backup(KP_CATEGORY_DOCUMENTS)) << world.error_message;
  std::vector<std::string> left_out = world.left_out();
  std::sort(left_out.begin(), left_out.end());
  EXPECT_EQ(left_out, (std::vector<std::string>{world.docs + "/gone.txt",
                                                world.docs + "/piped.txt"}));
  EXPECT_TRUE(syslog.contains("Couldn't read file:'" + world.docs + "/gone.txt' to save, "))
      << syslog.dump();
  g_unlink((world.docs + "/piped.txt").c_str());
  Entries entries = read_archive(world.backup_dir() + "/documents.zip", nullptr);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("Root" + world.docs + "/kept.txt"), 1u);

  world.after_listing_hook = nullptr;
  world.finished = 0;
  ASSERT_TRUE(world.backup(KP_CATEGORY_DOCUMENTS)) << world.error_message;
  EXPECT_TRUE(world.left_out().empty());
}

// The room that a directory's files take on their file system.
guint64 disk_usage(const std::string &dir)
{
  guint64 used = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) == 0)
      used += static_cast<guint64>(st.st_blocks) * 512;
  }
  return used;
}

// What a backup takes on the card stays within the bound that the space
// check puts on it, less its margin, however its files compress: many small
// incompressible files with long paths, plain and protected, and a large file
// whose start deflate shrinks a little and whose rest it cannot, so that the
// rest, deflated all the same, grows.
struct BoundCase {
  const char *name;
  void (*make)(BackupWorld &world);
  const char *password;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class SpaceBound : public ArchiverZipTest, public testing::WithParamInterface<BoundCase> {};

void many_small_files(BackupWorld &world)
{
  std::string deep = world.dir(KP_CATEGORY_EMAILS) + "/" + std::string(120, 'm') + "/" +
                     std::string(60, 'n');
  for (int i = 0; i < 3000; i++)
    kp::test::write_random_file(deep + "/message-" + std::to_string(i), 700 + i % 50);
  kp::test::write_random_file(world.docs + "/photo.jpg", 90000);
}

void large_file_growing(BackupWorld &world)
{
  std::string data(60 << 20, '\0');
  GRand *rand = g_rand_new_with_seed(7);
  // A run of zeros in the first piece saves a few per cent; the rest is noise.
  for (size_t i = 8 << 10; i < data.size(); i++)
    data[i] = static_cast<char>(g_rand_int(rand));
  g_rand_free(rand);
  kp::test::write_file(world.dir(KP_CATEGORY_OTHER) + "/disk.img", data);
}

TEST_P(SpaceBound, HoldsWhatTheBackupTakes)
{
  BackupWorld world("128M");
  GetParam().make(world);
  world.start();
  kp_backend_set_backup_wait(world.backend, 0);
  const KpCategory categories = KP_CATEGORY_EMAILS | KP_CATEGORY_DOCUMENTS | KP_CATEGORY_OTHER;
  KpUserFiles *user_files = kp_user_files_new(categories);
  KpBackupAmount amount{};
  kp_backend_count_backup(world.backend, categories, user_files, &amount);
  kp_user_files_free(user_files);
  guint64 needed = 0;
  ASSERT_TRUE(kp_backend_check_backup_space(world.backend, world.target, "b1",
                                            GetParam().password != nullptr, &amount, nullptr,
                                            &needed, nullptr));
  ASSERT_TRUE(world.backup(categories, GetParam().password)) << world.error_message;
  EXPECT_LE(disk_usage(world.backup_dir()), needed - KP_ARCHIVER_ZIP_SPACE_MARGIN);
  if (exists(world.backup_dir() + "/other.zip")) {
    EXPECT_GT(std::filesystem::file_size(world.backup_dir() + "/other.zip"), guint64{60} << 20)
        << "deflate did not make the large file grow";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SpaceBound,
    testing::Values(BoundCase{"ManySmallIncompressibleFiles", many_small_files, nullptr},
                    BoundCase{"ManySmallIncompressibleFilesProtected", many_small_files, "secret"},
                    BoundCase{"LargeFileThatDeflateMakesGrow", large_file_growing, nullptr}),
    [](const testing::TestParamInfo<BoundCase> &info) { return std::string(info.param.name); });

// Writes that fail end the backup with the card's reason and leave nothing of
// it on the card.
struct FailureCase {
  const char *name;
  const char *card_size;
  std::function<void(BackupWorld &)> arrange;
  int code;
  const char *message;
  // Arranged while the backup is written, at its first file: what its
  // staging directory held before goes when it starts.
  bool while_writing = false;
  const char *password = nullptr;
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failure : public ArchiverZipTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, EndsTheBackupAndRemovesItsDirectory)
{
  BackupWorld world(GetParam().card_size);
  std::string first = world.dir(KP_CATEGORY_EMAILS) + "/small.txt";
  kp::test::write_file(first, "small");
  kp::test::write_random_file(world.dir(KP_CATEGORY_MEDIA) + "/big.bin", 2 << 20);
  world.start();
  std::unique_ptr<kp::test::OpenGate> gate;
  if (GetParam().while_writing) {
    gate = std::make_unique<kp::test::OpenGate>(first);
    ASSERT_TRUE(gate->active()) << "fanotify permission events are not available";
  } else {
    GetParam().arrange(world);
  }
  ASSERT_TRUE(world.start_backup(KP_CATEGORY_EMAILS | KP_CATEGORY_MEDIA, GetParam().password));
  if (gate) {
    ASSERT_TRUE(gate->wait_for(getpid()));
    GetParam().arrange(world);
    gate->allow();
  }
  ASSERT_TRUE(world.wait_end());
  EXPECT_EQ(world.finished, 0);
  EXPECT_EQ(world.errors, 1);
  EXPECT_EQ(world.error_code, GetParam().code);
  EXPECT_EQ(world.error_message, GetParam().message);
  EXPECT_FALSE(exists(world.backup_dir()));
  EXPECT_FALSE(exists(world.staging_dir()));
  EXPECT_EQ(kp_backend_get_state(world.backend), KP_BACKEND_STATE_IDLE);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, Failure,
    testing::Values(
        FailureCase{"FullCard", "1M", [](BackupWorld &) {}, KP_ERROR_BACKUP_NO_SPACE,
                    "Backup, no space on memorycard"},
        // The encrypting stream writes to the card from a thread of its own.
        FailureCase{"ProtectedFullCard", "1M", [](BackupWorld &) {}, KP_ERROR_BACKUP_NO_SPACE,
                    "Backup, no space on memorycard", false, "secret"},
        // A file size limit makes writes fail while the card has room.
        FailureCase{"WriteFailsWithRoomLeft", "64M",
                    [](BackupWorld &) {
                      signal(SIGXFSZ, SIG_IGN);
                      struct rlimit limit = {256 << 10, 256 << 10};
                      setrlimit(RLIMIT_FSIZE, &limit);
                    },
                    KP_ERROR_BACKUP_FAILED, "Backup, could not write to archive"},
        FailureCase{"ArchiveCannotBeCreated", "64M",
                    [](BackupWorld &world) {
                      g_mkdir_with_parents((world.staging_dir() + "/media.zip/x").c_str(), 0755);
                    },
                    KP_ERROR_BACKUP_FAILED, "Could not create backup file", true},
        // A backup without its metadata could be neither listed nor restored.
        FailureCase{"MetadataCannotBeWritten", "64M",
                    [](BackupWorld &world) {
                      g_mkdir_with_parents((world.staging_dir() + "/backup.metadata/x").c_str(),
                                           0755);
                    },
                    KP_ERROR_BACKUP_FAILED, "Could not write backup metadata", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A card that is mounted read-only: the backup directory cannot be made.
TEST_F(ArchiverZipTest, ReadOnlyCardReportsReadOnly)
{
  BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_EMAILS) + "/a", "a");
  world.start();
  ASSERT_TRUE(kp_target_prepare_for_backup(world.target, nullptr));
  kp::test::remount_read_only(world.card);
  world.user_files = kp_user_files_new(0);
  ASSERT_TRUE(kp_backend_start_backup(world.backend, world.target, world.user_files, "b1", nullptr,
                                      1, KP_CATEGORY_EMAILS, 1, 1, nullptr));
  ASSERT_TRUE(world.wait_end());
  EXPECT_EQ(world.error_code, KP_ERROR_BACKUP_READ_ONLY) << world.error_message;
  EXPECT_EQ(world.error_message, "Memory card read only");
}

// The card's last backup deleted by another program between the card's
// preparation and the backup takes its backups folder along: the backup
// makes it again.
TEST_F(ArchiverZipTest, BackupsFolderGoneSinceThePreparationIsMadeAgain)
{
  BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_EMAILS) + "/a", "a");
  world.start();
  ASSERT_TRUE(kp_target_prepare_for_backup(world.target, nullptr));
  ASSERT_EQ(g_rmdir((world.card + "/backups").c_str()), 0);
  world.user_files = kp_user_files_new(0);
  ASSERT_TRUE(kp_backend_start_backup(world.backend, world.target, world.user_files, "b1", nullptr,
                                      1, KP_CATEGORY_EMAILS, 1, 1, nullptr));
  ASSERT_TRUE(world.wait_end());
  EXPECT_EQ(world.error_code, -1) << world.error_message;
  EXPECT_TRUE(g_file_test((world.card + "/backups/b1/emails.zip").c_str(), G_FILE_TEST_EXISTS));
}

// The application's backend waits 3 s before a backup writes anything, so
// that the window's Cancel can stop it with nothing on the card; a front end
// that sets no wait has its archive written at once.
struct WaitCase {
  const char *name;
  bool no_wait;
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

class StartWait : public ArchiverZipTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(StartWait, DecidesWhenTheFirstArchiveIsWritten)
{
  BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_EMAILS) + "/a", "a");
  world.start();
  if (GetParam().no_wait)
    kp_backend_set_backup_wait(world.backend, 0);
  ASSERT_TRUE(world.start_backup(KP_CATEGORY_EMAILS));
  gint64 started = g_get_monotonic_time();
  std::string archive = world.backup_dir() + "/emails.zip";
  kp::test::iterate_until([&] { return world.ended() || exists(archive); });
  gint64 first_write = g_get_monotonic_time() - started;
  ASSERT_TRUE(world.wait_end());
  EXPECT_EQ(world.finished, 1) << world.error_message;
  if (GetParam().no_wait)
    EXPECT_LT(first_write, 3 * G_USEC_PER_SEC);
  else
    EXPECT_GE(first_write, 3 * G_USEC_PER_SEC - G_USEC_PER_SEC / 10);
}

INSTANTIATE_TEST_SUITE_P(Backends, StartWait,
                         testing::Values(WaitCase{"ApplicationDefault", false},
                                         WaitCase{"NoWait", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A cancel in the first three seconds writes nothing; a backup with no file
// done is not the last backup.
TEST_F(ArchiverZipTest, CancelInTheGracePeriodLeavesNoDirectory)
{
  BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_EMAILS) + "/a", "a");
  world.start();
  ASSERT_TRUE(world.start_backup(KP_CATEGORY_EMAILS));
  g_usleep(G_USEC_PER_SEC);
  ASSERT_TRUE(kp_backend_cancel(world.backend));
  EXPECT_EQ(world.cancelled, 1);
  EXPECT_EQ(world.finished + world.errors, 0);
  EXPECT_FALSE(exists(world.backup_dir()));
  EXPECT_FALSE(kp_utils_get_last_backup(nullptr, nullptr, nullptr));
  EXPECT_FALSE(kp_backend_cancel(world.backend));
}

// A cancel in the third category keeps the two archives done before it, with
// metadata listing only them, and records the partial backup as the last one.
// The third category is a sparse file of 4 GiB: long to pack, small to store.
TEST_F(ArchiverZipTest, CancelDuringTheThirdCategoryKeepsTheFirstTwo)
{
  BackupWorld world;
  kp::test::write_file(world.dir(KP_CATEGORY_EMAILS) + "/mail", "mail");
  kp::test::write_file(world.dir(KP_CATEGORY_CONTACTS) + "/card.vcf", "vcard");
  std::string huge = world.dir(KP_CATEGORY_MEDIA) + "/huge.raw";
  kp::Fd fd(open(huge.c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(ftruncate(fd.get(), 4ll << 30), 0);
  fd.reset();
  kp::test::write_file(world.dir(KP_CATEGORY_SETTINGS) + "/s", "s");
  world.start();

  bool returned = false;
  world.on_progress_hook = [&](const BackupWorld::Progress &p) {
    if (p.category == KP_CATEGORY_MEDIA && !returned) {
      returned = kp_backend_cancel(world.backend);
      // The worker has stopped: what is on the card now stays.
      std::vector<std::string> now = kp::test::dir_entries(world.backup_dir());
      g_usleep(G_USEC_PER_SEC / 2);
      EXPECT_EQ(kp::test::dir_entries(world.backup_dir()), now);
    }
  };
  ASSERT_TRUE(world.start_backup(KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS | KP_CATEGORY_MEDIA |
                                 KP_CATEGORY_SETTINGS));
  ASSERT_TRUE(world.wait_end());
  EXPECT_TRUE(returned);
  EXPECT_EQ(world.cancelled, 1);
  EXPECT_EQ(world.finished + world.errors, 0);
  EXPECT_EQ(kp::test::dir_entries(world.backup_dir()),
            (std::vector<std::string>{"backup.metadata", "contacts.zip", "emails.zip"}));
  kp::Ref<GFile> backups(g_file_new_for_path((world.card + "/backups").c_str()));
  KpBackupInfo *info = kp_backup_info_list_get_by_name(backups.get(), "b1");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(kp_backup_info_get_categories(info), KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS);
  kp_backup_info_unref(info);
  EXPECT_EQ(kp_backend_get_processed_files(world.backend), 2);

  char *name = nullptr, *target_name = nullptr;
  glong timestamp = 0;
  ASSERT_TRUE(kp_utils_get_last_backup(&name, &target_name, &timestamp));
  EXPECT_STREQ(name, "b1");
  EXPECT_EQ(timestamp, BackupWorld::kTimestamp);
  g_free(name);
  g_free(target_name);
}

// The files of a backup directory with their contents.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
  std::map<std::string, std::string> files;
  for (const std::string &name : kp::test::dir_entries(dir))
    files[name] = kp::test::read_file(dir + "/" + name);
  return files;
}

// A replace of "b1" cancelled while it stands at the open of the last file
// it stores, with the archive of the first category written. The cancel flag
// is set before the open goes on, so the worker meets it there.
struct CancelledReplaceCase {
  const char *name;
  gboolean in_place;
  // What stays: the old backup as it was, or the new backup's finished part.
  bool old_kept;
};

void PrintTo(const CancelledReplaceCase &c, std::ostream *os) { *os << c.name; }

class CancelledReplace : public ArchiverZipTest,
                         public testing::WithParamInterface<CancelledReplaceCase> {};

TEST_P(CancelledReplace, KeepsTheOldBackupUnlessThereWasRoomOnlyForOne)
{
  const CancelledReplaceCase &c = GetParam();
  BackupWorld world;
  std::string mail = world.dir(KP_CATEGORY_EMAILS) + "/mail";
  std::string gated = world.dir(KP_CATEGORY_OTHER) + "/gated.bin";
  kp::test::write_file(mail, "old mail");
  kp::test::write_random_file(gated, 100000);
  kp::test::write_random_file(world.dir(KP_CATEGORY_CONTACTS) + "/card.vcf", 1000);
  world.start();
  kp_backend_set_backup_wait(world.backend, 0);
  ASSERT_TRUE(world.backup(KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS | KP_CATEGORY_OTHER));
  world.finished = 0;
  std::map<std::string, std::string> old = snapshot(world.backup_dir());
  kp::test::write_file(mail, "new mail");

  kp::test::OpenGate gate(gated);
  ASSERT_TRUE(gate.active()) << "fanotify permission events are not available";
  kp_backend_set_replace_in_place(world.backend, c.in_place);
  ASSERT_TRUE(world.start_backup(KP_CATEGORY_EMAILS | KP_CATEGORY_OTHER));
  ASSERT_TRUE(gate.wait_for(getpid()));

  kp::Ref<GFile> backups(g_file_new_for_path((world.card + "/backups").c_str()));
  KpBackupInfo *listed = kp_backup_info_list_get_by_name(backups.get(), "b1");
  EXPECT_EQ(listed != nullptr, c.old_kept);
  if (listed != nullptr) {
    // A second operation on the backup is refused while the new one is written.
    kp::Error busy;
    EXPECT_LT(kp_backup_info_lock(listed, FALSE, busy.out()), 0);
    EXPECT_TRUE(g_error_matches(busy.get(), G_IO_ERROR, G_IO_ERROR_BUSY)) << busy.message();
    kp_backup_info_unref(listed);
  }
  GList *all = kp_backup_info_list_get(backups.get());
  EXPECT_EQ(g_list_length(all), c.old_kept ? 1u : 0u);
  kp_backup_info_list_free(all);

  g_idle_add(+[](gpointer data) {
    static_cast<kp::test::OpenGate *>(data)->allow();
    return G_SOURCE_REMOVE;
  }, &gate);
  ASSERT_TRUE(kp_backend_cancel(world.backend));
  EXPECT_EQ(world.cancelled, 1);
  EXPECT_EQ(world.finished + world.errors, 0);
  EXPECT_EQ(kp_backend_get_old_backup_removed(world.backend), !c.old_kept);
  EXPECT_EQ(kp::test::dir_entries(world.card + "/backups"), std::vector<std::string>{"b1"});
  if (c.old_kept) {
    EXPECT_EQ(snapshot(world.backup_dir()), old);
    EXPECT_EQ(kp_backend_get_processed_files(world.backend), 0);
  } else {
    EXPECT_EQ(kp::test::dir_entries(world.backup_dir()),
              (std::vector<std::string>{"backup.metadata", "emails.zip"}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelledReplace,
    testing::Values(CancelledReplaceCase{"WithRoomForBoth", FALSE, true},
                    CancelledReplaceCase{"WithRoomForOne", TRUE, false}),
    [](const testing::TestParamInfo<CancelledReplaceCase> &info) { return info.param.name; });

// A finished replace leaves one directory, holding the new backup alone: an
// archive of a category the new backup does not hold goes with the old one.
TEST_F(ArchiverZipTest, FinishedReplaceLeavesOnlyTheNewBackup)
{
  BackupWorld world;
  std::string mail = world.dir(KP_CATEGORY_EMAILS) + "/mail";
  kp::test::write_file(mail, "old mail");
  kp::test::write_file(world.dir(KP_CATEGORY_CONTACTS) + "/card.vcf", "vcard");
  world.start();
  kp_backend_set_backup_wait(world.backend, 0);
  ASSERT_TRUE(world.backup(KP_CATEGORY_EMAILS | KP_CATEGORY_CONTACTS));
  world.finished = 0;
  std::string old_mail = kp::test::read_file(world.backup_dir() + "/emails.zip");
  kp::test::write_file(mail, "new mail, longer than the old one");

  ASSERT_TRUE(world.backup(KP_CATEGORY_EMAILS)) << world.error_message;
  EXPECT_FALSE(kp_backend_get_old_backup_removed(world.backend));
  EXPECT_EQ(kp::test::dir_entries(world.card + "/backups"), std::vector<std::string>{"b1"});
  EXPECT_EQ(kp::test::dir_entries(world.backup_dir()),
            (std::vector<std::string>{"backup.metadata", "emails.zip"}));
  EXPECT_NE(kp::test::read_file(world.backup_dir() + "/emails.zip"), old_mail);
}

}  // namespace
