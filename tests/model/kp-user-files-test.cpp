// test-modules: kp-category kp-i18n keltor-mime kp-log
#include "kp-user-files.h"

#include "kp-holders.h"
#include "kp-test-syslog.h"
#include "kp-test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using kp::test::scratch_dir;
using kp::test::write_file;

// The ull suffix keeps the product in 64 bits. The tests multiply it by up to 7, which would not
// fit in 32.
constexpr guint64 kGiB = 1024ull * 1024 * 1024;

// g_file_get_path gives null for a file without a local path, and a std::string must not be built
// from null, so such a file yields an empty string.
std::string path_of(GFile *file)
{
  kp::CharPtr p(g_file_get_path(file));
  return p ? p.get() : "";
}

// A set lets the tests compare contents without caring about order. It would also swallow
// duplicates, so the counts are checked separately. The list stays with the caller.
std::set<std::string> entry_paths(GSList *entries)
{
  std::set<std::string> paths;
  for (GSList *l = entries; l != nullptr; l = l->next) {
    kp::CharPtr p(g_file_get_path(kp_file_entry_get_uri(static_cast<KpFileEntry *>(l->data))));
    paths.insert(p.get());
  }
  return paths;
}

// The paths are copied into strings before the entries are freed, so the result outlives the list
// it came from.
std::set<std::string> paths_of(const KpUserFiles *files, KpCategory category)
{
  GSList *entries = kp_user_files_get_file_entries(files, category);
  auto paths = entry_paths(entries);
  kp_file_entry_free_list(entries);
  return paths;
}

// The record keeps a count and a size for each category beside the list of files. This works both
// out again from the entries and compares them, and the count also with the raw list, so an update
// that misses one of the three is noticed.
void check_invariant(const KpUserFiles *files)
{
  for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
    GSList *entries = kp_user_files_get_file_entries(files, kp_category_from_index(i));
    EXPECT_EQ(files->counts[i], static_cast<int>(g_slist_length(entries))) << i;
    EXPECT_EQ(files->counts[i], static_cast<int>(files->lists[i].size())) << i;
    // Needs 64 bits, because the large size test has a single file of more than 4 GiB.
    guint64 sum = 0;
    for (GSList *l = entries; l != nullptr; l = l->next)
      sum += static_cast<guint64>(
          g_file_info_get_size(kp_file_entry_get_file_info(static_cast<KpFileEntry *>(l->data))));
    EXPECT_EQ(files->sizes[i], sum) << i;
    kp_file_entry_free_list(entries);
  }
}

// ftruncate sets the length without writing data, so files of several GiB take almost no room. The
// folder must exist already, since open creates only the file. The return type has to be void for
// the ASSERT macros.
void make_sparse(const std::string &path, guint64 size)
{
  kp::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
  ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0) << std::strerror(errno);
}

// unique_ptr does not call this for null, so an empty holder cannot raise the critical that
// kp_user_files_free gives for a null record.
struct UserFilesDeleter {
  void operator()(KpUserFiles *files) const { kp_user_files_free(files); }
};
using UserFiles = std::unique_ptr<KpUserFiles, UserFilesDeleter>;

// A documents directory with files of several categories.
class UserFilesTest : public ::testing::Test {
 protected:
  // Ten files with 37 bytes in all, as each file holds as many bytes as its text has characters:
  // documents 5 + 7 + 2 = 14, media 3 + 4 + 6 = 13, contacts 1, emails 2, bookmarks 3 and other 4.
  // The totals in the tests rest on these lengths, so changing a text or adding a file changes
  // them too.
  void SetUp() override
  {
    docs_ = scratch_dir("MyDocs");
    write_file(docs_ + "/notes.txt", "12345");
    write_file(docs_ + "/report.pdf", "1234567");
    write_file(docs_ + "/.hidden.txt", "12");
    write_file(docs_ + "/images/photo.jpg", "123");
    write_file(docs_ + "/images/holiday/beach.png", "1234");
    write_file(docs_ + "/music/song.mp3", "123456");
    write_file(docs_ + "/friend.vcf", "1");
    write_file(docs_ + "/mail/inbox.mbox", "12");
    write_file(docs_ + "/links.xbel", "123");
    // An ending that is expected to match no known type, so the file lands in the category for
    // everything else.
    write_file(docs_ + "/data.qqqzz", "1234");
    // The scan finds its root through this variable, so it must be set before kp_user_files_new.
    // TRUE replaces a value that an earlier test in the same process may have left.
    g_setenv("MYDOCSDIR", docs_.c_str(), TRUE);
  }
  std::string at(const char *relative) const { return docs_ + "/" + relative; }

  std::string docs_;
};

TEST_F(UserFilesTest, FilesSortedIntoCategories)
{
  UserFiles files(kp_user_files_new(KP_CATEGORY_ALL));
  check_invariant(files.get());
  // The two rows without paths show that files found among the documents do not count as settings
  // or applications.
  struct Case {
    KpCategory category;
    std::set<std::string> paths;
    guint64 size;
  } cases[] = {
      {KP_CATEGORY_DOCUMENTS, {at("notes.txt"), at("report.pdf"), at(".hidden.txt")}, 14},
      {KP_CATEGORY_MEDIA,
       {at("images/photo.jpg"), at("images/holiday/beach.png"), at("music/song.mp3")}, 13},
      {KP_CATEGORY_CONTACTS, {at("friend.vcf")}, 1},
      {KP_CATEGORY_EMAILS, {at("mail/inbox.mbox")}, 2},
      {KP_CATEGORY_BOOKMARKS, {at("links.xbel")}, 3},
      {KP_CATEGORY_OTHER, {at("data.qqqzz")}, 4},
      {KP_CATEGORY_SETTINGS, {}, 0},
      {KP_CATEGORY_APPLICATIONS, {}, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(paths_of(files.get(), c.category), c.paths) << c.category;
    EXPECT_EQ(kp_user_files_get_size(files.get(), c.category), c.size) << c.category;
    EXPECT_EQ(kp_user_files_get_num_files(files.get(), c.category),
              static_cast<int>(c.paths.size()))
        << c.category;
  }
  // 3 + 3 + 1 + 1 + 1 + 1 = 10 files, and 14 + 13 + 1 + 2 + 3 + 4 = 37 bytes.
  EXPECT_EQ(kp_user_files_get_num_files(files.get(), KP_CATEGORY_ALL), 10);
  EXPECT_EQ(kp_user_files_get_size(files.get(), KP_CATEGORY_ALL), 37u);
  // A mask of several categories adds up their sizes: 13 for media and 1 for contacts.
  EXPECT_EQ(kp_user_files_get_size(files.get(), KP_CATEGORY_MEDIA | KP_CATEGORY_CONTACTS), 14u);
  EXPECT_EQ(kp_user_files_get_num_files(files.get(), 0), 0);
}

TEST_F(UserFilesTest, CategoriesNotAskedForAreLeftOut)
{
  UserFiles files(kp_user_files_new(KP_CATEGORY_DOCUMENTS | KP_CATEGORY_CONTACTS));
  check_invariant(files.get());
  // Asking for all gives only what was scanned for: 3 documents and 1 contact make 4 files, 14 + 1
  // = 15 bytes.
  EXPECT_EQ(kp_user_files_get_num_files(files.get(), KP_CATEGORY_ALL), 4);
  EXPECT_EQ(kp_user_files_get_size(files.get(), KP_CATEGORY_ALL), 15u);
  for (KpCategory c : {KP_CATEGORY_MEDIA, KP_CATEGORY_EMAILS, KP_CATEGORY_BOOKMARKS,
                       KP_CATEGORY_OTHER}) {
    // Reads the arrays of the record directly, to show that the files were not stored at all and
    // not merely hidden by the getters.
    guint i = kp_category_to_index(c);
    EXPECT_TRUE(files->lists[i].empty()) << c;
    EXPECT_EQ(files->counts[i], 0) << c;
    EXPECT_EQ(files->sizes[i], 0u) << c;
  }
}

TEST_F(UserFilesTest, EntriesComeNewestFoundFirstWithWhatIsStored)
{
  UserFiles files(kp_user_files_new(KP_CATEGORY_ALL));
  // A reference into the record, valid only as long as files lives. The list is in the order in
  // which the scan found the files.
  const kp::FileList &found = files->lists[kp_category_to_index(KP_CATEGORY_MEDIA)];
  GSList *entries = kp_user_files_get_file_entries(files.get(), KP_CATEGORY_MEDIA);
  kp::FileList listed;
  kp_user_files_list_files(files.get(), KP_CATEGORY_MEDIA, listed);
  // Both lengths are asserted first, because the loop indexes the two lists by position and would
  // otherwise run past an end.
  ASSERT_EQ(g_slist_length(entries), found.size());
  ASSERT_EQ(listed.size(), found.size());
  // Walks found from its end while entries and listed go forward. With 3 media files the first
  // entry is found[2], and its place in listed is 3 - 1 - 2 = 0.
  size_t i = found.size();
  for (GSList *l = entries; l != nullptr; l = l->next) {
    const kp::FileList::File &file = found[--i];
    EXPECT_STREQ(listed[found.size() - 1 - i].path, file.path);
    auto entry = static_cast<KpFileEntry *>(l->data);
    EXPECT_EQ(path_of(kp_file_entry_get_uri(entry)), file.path);
    struct stat st;
    ASSERT_EQ(stat(file.path, &st), 0) << file.path;
    GFileInfo *info = kp_file_entry_get_file_info(entry);
    EXPECT_EQ(g_file_info_get_file_type(info), G_FILE_TYPE_REGULAR);
    EXPECT_EQ(g_file_info_get_size(info), st.st_size);
    // The attribute holds the whole mode with the file type bits, so it is compared with st_mode
    // unmasked.
    EXPECT_EQ(g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_UNIX_MODE), st.st_mode);
    EXPECT_EQ(g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_MODIFIED),
              static_cast<guint64>(st.st_mtime));
  }
  kp_file_entry_free_list(entries);
}

// A link within the documents (dangling or not) is kept as a link, sorted
// by its name; one that leads out of them is left out and told, as a pipe
// is; an empty folder goes with the documents.
TEST_F(UserFilesTest, LinksWithinAreKeptThoseLeadingOutAndPipesAreLeftOut)
{
  std::string outside = scratch_dir("outside");
  write_file(outside + "/elsewhere.txt", "123456789");
  // The link itself must be left out, and the scan must not follow it either, or elsewhere.txt
  // would turn up among the documents.
  ASSERT_EQ(symlink(outside.c_str(), at("linked-dir").c_str()), 0);
  ASSERT_EQ(symlink(at("notes.txt").c_str(), at("linked-notes.txt").c_str()), 0);
  // The target does not exist, so the category can come only from the link's own name.
  ASSERT_EQ(symlink(at("gone.txt").c_str(), at("dangling.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(at("pipe.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(at("empty").c_str(), 0755), 0);
  UserFiles files(kp_user_files_new(KP_CATEGORY_ALL));
  EXPECT_EQ(paths_of(files.get(), KP_CATEGORY_DOCUMENTS),
            (std::set<std::string>{at("notes.txt"), at("report.pdf"), at(".hidden.txt"),
                                   at("linked-notes.txt"), at("dangling.txt"), at("empty")}));
  // The 10 files of the fixture plus linked-notes.txt, dangling.txt and the empty folder make 13.
  // The pipe and the link to the outside are not counted.
  EXPECT_EQ(kp_user_files_get_num_files(files.get(), KP_CATEGORY_ALL), 13);
  std::set<std::string> left_out;
  for (GSList *l = files->left_out; l != nullptr; l = l->next)
    left_out.insert(static_cast<const char *>(l->data));
  EXPECT_EQ(left_out, (std::set<std::string>{at("pipe.txt"), at("linked-dir")}));
}

TEST_F(UserFilesTest, SizesAbove4GiB)
{
  // Makes the video folder on the way, which make_sparse cannot do. The placeholder itself is not
  // a media file, so the count below stays at 3 + 2 = 5.
  write_file(at("video/placeholder"), "");
  // 3 GiB is too much for a signed 32-bit size. The next file, cut to 32 bits, would shrink to 3
  // bytes, so either mistake shows in the total.
  make_sparse(at("video/film.avi"), 3 * kGiB);
  make_sparse(at("video/series.mp4"), 4 * kGiB + 3);
  UserFiles files(kp_user_files_new(KP_CATEGORY_MEDIA));
  check_invariant(files.get());
  // 3 + 4 GiB, the 3 odd bytes, and 13 bytes for the media files of the fixture.
  EXPECT_EQ(kp_user_files_get_size(files.get(), KP_CATEGORY_MEDIA), 7 * kGiB + 3 + 13);
  EXPECT_EQ(kp_user_files_get_num_files(files.get(), KP_CATEGORY_MEDIA), 5);
}

TEST_F(UserFilesTest, UnreadableSubdirectoryLosesOnlyItsFiles)
{
  if (!kp::test::private_ns())
    GTEST_SKIP() << "needs root to give the scan to the user nobody in a fresh namespace";
  // Mode 0 does not stop root from reading a folder, which is why the scan below runs as another
  // user.
  ASSERT_EQ(chmod(at("images/holiday").c_str(), 0), 0);
  // Giving up root cannot be undone, so only a child process does it and hands its verdict back as
  // an exit status.
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Status 100
    // keeps a failed switch apart from the 1 of a wrong scan.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(100);
    UserFiles files(kp_user_files_new(KP_CATEGORY_ALL));
    // beach.png is the only file in the closed folder, so 10 - 1 = 9 files remain, 3 - 1 = 2 of
    // them media, and the folder is the single entry in left_out.
    bool ok = kp_user_files_get_num_files(files.get(), KP_CATEGORY_ALL) == 9 &&
              kp_user_files_get_num_files(files.get(), KP_CATEGORY_MEDIA) == 2 &&
              g_slist_length(files->left_out) == 1 &&
              at("images/holiday") == static_cast<const char *>(files->left_out->data);
    // _exit ends the child here without the exit handlers and output buffers copied from the
    // parent, and keeps it from running the tests that follow.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "the scan as nobody found other than the 9 readable files and the closed folder";
}

TEST(UserFiles, MissingDirectoryGivesEmptyRecord)
{
  KP_START_SYSLOG(log);
  // The parent folder exists but the last part is not created. A record must still come back, so
  // the warning is all that sets a failed scan apart from an empty folder.
  std::string missing = scratch_dir("docs") + "/missing";
  g_setenv("MYDOCSDIR", missing.c_str(), TRUE);
  UserFiles files(kp_user_files_new(KP_CATEGORY_ALL));
  ASSERT_TRUE(files);
  EXPECT_EQ(kp_user_files_get_num_files(files.get(), KP_CATEGORY_ALL), 0);
  EXPECT_EQ(kp_user_files_get_size(files.get(), KP_CATEGORY_ALL), 0u);
  EXPECT_TRUE(log.wait_for("Couldn't read directory:'" + missing + "' listing, ", LOG_WARNING))
      << log.dump();
}

TEST(UserFiles, InvalidDirectoryIsReported)
{
  KP_START_SYSLOG(log);
  // The variable is set here but not to a usable path, which has a message of its own, different
  // from that for an unset variable.
  g_setenv("MYDOCSDIR", "", TRUE);
  UserFiles files(kp_user_files_new(KP_CATEGORY_ALL));
  ASSERT_TRUE(files);
  EXPECT_EQ(kp_user_files_get_num_files(files.get(), KP_CATEGORY_ALL), 0);
  EXPECT_TRUE(log.wait_for("The MYDOCSDIR path:'' is invalid.", LOG_WARNING)) << log.dump();
}

TEST(UserFiles, UnsetVariableMeansTheDeviceDocuments)
{
  KP_START_SYSLOG(log);
  g_mkdir_with_parents("/home", 0755);
  // The fallback is a fixed path outside the scratch folders, so /home is overlaid before a file
  // is written there. It has to exist before something can be laid over it.
  kp::test::overlay_system_dir("/home");
  write_file("/home/user/MyDocs/device.txt", "123");
  g_unsetenv("MYDOCSDIR");
  UserFiles files(kp_user_files_new(KP_CATEGORY_ALL));
  EXPECT_EQ(paths_of(files.get(), KP_CATEGORY_DOCUMENTS),
            std::set<std::string>{"/home/user/MyDocs/device.txt"});
  EXPECT_TRUE(log.wait_for("MYDOCSDIR not set.", LOG_WARNING)) << log.dump();
}

TEST(UserFiles, ArgumentChecks)
{
  std::string docs = scratch_dir("docs");
  g_setenv("MYDOCSDIR", docs.c_str(), TRUE);
  UserFiles files(kp_user_files_new(KP_CATEGORY_ALL));
  std::vector<std::string> criticals;
  // GLib takes a plain function pointer, so the lambda may capture nothing and gets the vector
  // through the data argument.
  GLogFunc old = g_log_set_default_handler(
      [](const char *, GLogLevelFlags, const char *message, gpointer data) {
        static_cast<std::vector<std::string> *>(data)->emplace_back(message);
      },
      &criticals);
  // A list is given for a single category only, so asking for all is refused, while the size and
  // count getters accept it.
  EXPECT_EQ(kp_user_files_get_file_entries(files.get(), KP_CATEGORY_ALL), nullptr);
  EXPECT_EQ(kp_user_files_get_file_entries(nullptr, KP_CATEGORY_MEDIA), nullptr);
  EXPECT_EQ(kp_user_files_get_size(nullptr, KP_CATEGORY_ALL), 0u);
  EXPECT_EQ(kp_user_files_get_num_files(nullptr, KP_CATEGORY_ALL), 0);
  kp_user_files_free(nullptr);
  // Put back before the first ASSERT, which may return early and would leave GLib holding a
  // pointer to a vector that is gone.
  g_log_set_default_handler(old, nullptr);
  // Five calls with one critical each, kept in the order of the calls, so index 4 belongs to the
  // free call.
  ASSERT_EQ(criticals.size(), 5u);
  EXPECT_NE(criticals[0].find("category != KP_CATEGORY_ALL"), std::string::npos) << criticals[0];
  EXPECT_NE(criticals[1].find("files != NULL"), std::string::npos) << criticals[1];
  EXPECT_NE(criticals[4].find("kp_user_files_free"), std::string::npos) << criticals[4];
}

}  // namespace
