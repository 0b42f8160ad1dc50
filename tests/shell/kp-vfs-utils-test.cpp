/*
 * Exercises the kp_vfs_utils functions on real files: times and modes, numbered names, moves
 * between file systems, temporary files, the walks that count and list, deletion, writing and
 * argument checks. Small helpers build trees under scratch directories and read the results back
 * with plain system calls, so the functions are not used to judge themselves alone. Results handed
 * over as raw GLib pointers are put into holders at once, and output variables often start with a
 * wrong value to show that the function wrote them. Cases that need mounts or a change of user are
 * gated on a private namespace. Counting, entry collection and the compact list are compared with
 * one another, since they must agree on which files belong to a path.
 */
#include "kp-vfs-utils.h"

#include "kp-holders.h"
#include "kp-test.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using kp::test::scratch_dir;
using kp::test::write_file;

// Held in 64 bits, so that sums such as 10 * kGiB + 5 do not wrap.
constexpr guint64 kGiB = 1024ull * 1024 * 1024;

// Collects the critical warnings of failed argument checks.
class CriticalCatcher {
 public:
  CriticalCatcher()
  {
    // The handler is a plain function pointer, so the object travels as its user data. GLib keeps
    // that address until the destructor puts the old handler back, so the catcher must stay where
    // it is while installed. Messages below critical level are swallowed.
    old_ = g_log_set_default_handler(
        [](const char *, GLogLevelFlags level, const char *message, gpointer self) {
          if ((level & G_LOG_LEVEL_CRITICAL) != 0)
            static_cast<CriticalCatcher *>(self)->messages_.emplace_back(message);
        },
        this);
  }
  ~CriticalCatcher() { g_log_set_default_handler(old_, nullptr); }
  const std::vector<std::string> &messages() const { return messages_; }

 private:
  GLogFunc old_;
  std::vector<std::string> messages_;
};

// In calls such as file(path).get() the temporary holder lives until the whole expression ends, so
// the pointer is valid during the call but must not be kept after it.
kp::Ref<GFile> file(const std::string &path)
{
  return kp::Ref<GFile>(g_file_new_for_path(path.c_str()));
}

// Gives an empty string for a GFile that has no local path.
std::string path_of(GFile *f)
{
  kp::CharPtr p(g_file_get_path(f));
  return p ? p.get() : "";
}

// Uses lstat, so a dangling link counts as existing. The tests for names taken by links and for
// removed links depend on that.
bool exists(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Follows links, and gives 0 for a path that cannot be read, because st starts zeroed.
unsigned mode_of(const std::string &path)
{
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

void make_sparse(const std::string &path, guint64 size)
{
  // ftruncate sets the length without writing data, so files of several GiB cost next to no room
  // in the scratch directory.
  kp::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  ASSERT_TRUE(fd) << path << ": " << std::strerror(errno);
  ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0) << std::strerror(errno);
}

void make_dir(const std::string &path)
{
  ASSERT_EQ(g_mkdir_with_parents(path.c_str(), 0755), 0) << path;
}

void make_link(const std::string &target, const std::string &link)
{
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

// Owns a GList of strings for the path-list functions.
struct PathList {
  GList *list = nullptr;
  // The list owns copies of the strings, which the destructor frees together with the cells. The
  // functions under test only borrow paths.list for the length of a call.
  PathList(std::initializer_list<std::string> paths)
  {
    for (const auto &p : paths)
      list = g_list_append(list, g_strdup(p.c_str()));
  }
  ~PathList() { g_list_free_full(list, g_free); }
};

// Starts with values no correct count of nothing would leave, so a result of 0 files and 0 bytes
// proves that both were written.
struct Count {
  int files = -1;
  guint64 bytes = 1;
};

Count count(const PathList &paths)
{
  Count c;
  kp_vfs_utils_count_files(paths.list, &c.files, &c.bytes);
  return c;
}

// Gathering into a set drops both order and duplicates. A test that cares about an entry listed
// twice has to compare the list's length as well.
std::set<std::string> entry_paths(GSList *entries)
{
  std::set<std::string> paths;
  for (GSList *l = entries; l != nullptr; l = l->next)
    paths.insert(path_of(kp_file_entry_get_uri(static_cast<KpFileEntry *>(l->data))));
  return paths;
}

std::set<std::string> table_paths(GHashTable *table)
{
  std::set<std::string> paths;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, nullptr))
    paths.insert(path_of(G_FILE(key)));
  return paths;
}

// A small tree: two files at the top, a hidden one, nested directories.
struct Tree {
  std::string root;
  explicit Tree(const std::string &name) : root(scratch_dir(name))
  {
    // The files hold 5, 10, 3, 1 and 4 bytes, 23 in all; the counting tests depend on these
    // lengths.
    write_file(root + "/a.txt", "12345");
    write_file(root + "/b.dat", "1234567890");
    write_file(root + "/.hidden", "xyz");
    write_file(root + "/sub/c.txt", "1");
    write_file(root + "/sub/deeper/d.jpg", "1234");
  }
  // Names the files only; sub and sub/deeper are not entries of their own.
  std::set<std::string> all() const
  {
    return {root + "/a.txt", root + "/b.dat", root + "/.hidden", root + "/sub/c.txt",
            root + "/sub/deeper/d.jpg"};
  }
};

// Runs fn in a forked child that has given up root for "nobody", so that
// permission bits stop it; the child's exit status is fn's result.
int run_as_nobody(const std::function<int()> &fn)
{
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to change first, because after setuid the process may no longer change it.
    // Status 100 marks a failure to give up root and 101 a child that did not exit normally, so
    // neither looks like success.
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(100);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// --- time, mode and type ----------------------------------------------------

TEST(VfsUtilsTime, NegativeTimeIsStoredAsEpoch)
{
  std::string path = scratch_dir("t") + "/f";
  write_file(path, "x");
  kp::Error error;
  ASSERT_TRUE(kp_vfs_utils_uri_set_timestamp(file(path).get(), -5, error.out())) << error.message();
  // Starts at 1 so that the 0 read back must come from the file and not from the variable.
  time_t t = 1;
  ASSERT_TRUE(kp_vfs_utils_uri_get_timestamp(file(path).get(), &t, error.out()));
  EXPECT_EQ(t, 0);
}

TEST(VfsUtilsTime, SetTimeKeepsAccessTimeAndMode)
{
  std::string path = scratch_dir("t") + "/f";
  write_file(path, "x", 0640);
  // Access and modification times start out different, so a setter that wrote one value to both,
  // or reset the access time to now, would be noticed.
  struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  kp::Error error;
  ASSERT_TRUE(kp_vfs_utils_uri_set_timestamp(file(path).get(), 1234567890, error.out()))
      << error.message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567890);
  EXPECT_EQ(st.st_atime, 1000000);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(VfsUtilsTime, SetModeKeepsTime)
{
  std::string path = scratch_dir("t") + "/f";
  write_file(path, "x", 0644);
  ASSERT_TRUE(kp_vfs_utils_uri_set_timestamp(file(path).get(), 777777, nullptr));
  ASSERT_TRUE(kp_vfs_utils_uri_set_mode(file(path).get(), 0600, nullptr));
  EXPECT_EQ(mode_of(path), 0600u);
  time_t t = 0;
  kp_vfs_utils_uri_get_timestamp(file(path).get(), &t, nullptr);
  EXPECT_EQ(t, 777777);
}

TEST(VfsUtilsTime, SetTimeAndModeTogether)
{
  std::string path = scratch_dir("t") + "/f";
  write_file(path, "x", 0644);
  kp::Error error;
  // Runs twice with different modes and times, first with a negative time that must be stored as
  // 0, then with an ordinary one, to show that both values are applied on each call.
  ASSERT_TRUE(kp_vfs_utils_uri_set_timestamp_and_mode(file(path).get(), -1, 0751, error.out()))
      << error.message();
  EXPECT_EQ(mode_of(path), 0751u);
  time_t t = 1;
  kp_vfs_utils_uri_get_timestamp(file(path).get(), &t, nullptr);
  EXPECT_EQ(t, 0);
  ASSERT_TRUE(kp_vfs_utils_uri_set_timestamp_and_mode(file(path).get(), 86400, 0604, nullptr));
  kp_vfs_utils_uri_get_timestamp(file(path).get(), &t, nullptr);
  EXPECT_EQ(t, 86400);
  EXPECT_EQ(mode_of(path), 0604u);
}

TEST(VfsUtilsTime, SettersAndGettersOnMissingFileFail)
{
  auto missing = file(scratch_dir("t") + "/missing");
  kp::Error error;
  // Each setter must report the missing file and must not create it, which the exists check after
  // the three calls confirms.
  EXPECT_FALSE(kp_vfs_utils_uri_set_timestamp(missing.get(), 5, error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error.message();
  EXPECT_FALSE(kp_vfs_utils_uri_set_mode(missing.get(), 0600, error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  EXPECT_FALSE(kp_vfs_utils_uri_set_timestamp_and_mode(missing.get(), 5, 0600, error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  EXPECT_FALSE(exists(path_of(missing.get())));

  time_t t = 99;
  EXPECT_FALSE(kp_vfs_utils_uri_get_timestamp(missing.get(), &t, error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  // On failure the outputs are reset and not left alone: the time becomes 0 and the type below
  // becomes unknown. A null output pointer is accepted too.
  EXPECT_EQ(t, 0);
  GFileType type = G_FILE_TYPE_REGULAR;
  EXPECT_FALSE(kp_vfs_utils_uri_get_file_type(missing.get(), &type, error.out()));
  EXPECT_EQ(type, G_FILE_TYPE_UNKNOWN);
  EXPECT_FALSE(kp_vfs_utils_uri_get_file_type(missing.get(), nullptr, nullptr));
}

TEST(VfsUtilsTime, FileTypeFollowsLinks)
{
  std::string dir = scratch_dir("t");
  write_file(dir + "/file", "x");
  make_dir(dir + "/dir");
  make_link(dir + "/dir", dir + "/link-to-dir");
  make_link(dir + "/file", dir + "/link-to-file");
  // A link that leads nowhere cannot be followed, so it is reported as a symbolic link and the
  // call still succeeds.
  make_link(dir + "/nowhere", dir + "/dangling");
  struct Case {
    const char *name;
    GFileType type;
  } cases[] = {{"file", G_FILE_TYPE_REGULAR},
               {"dir", G_FILE_TYPE_DIRECTORY},
               {"link-to-dir", G_FILE_TYPE_DIRECTORY},
               {"link-to-file", G_FILE_TYPE_REGULAR},
               {"dangling", G_FILE_TYPE_SYMBOLIC_LINK}};
  for (const auto &c : cases) {
    GFileType type = G_FILE_TYPE_UNKNOWN;
    EXPECT_TRUE(kp_vfs_utils_uri_get_file_type(file(dir + "/" + c.name).get(), &type, nullptr))
        << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
}

TEST(VfsUtilsTime, TimeAndModeGoThroughLinks)
{
  std::string dir = scratch_dir("t");
  write_file(dir + "/file", "x", 0644);
  make_link(dir + "/file", dir + "/link");
  make_link(dir + "/nowhere", dir + "/dangling");
  // Time and mode set through the link must land on the file it points at, as the stat of the file
  // itself shows.
  ASSERT_TRUE(kp_vfs_utils_uri_set_timestamp_and_mode(file(dir + "/link").get(), 4444, 0600,
                                                      nullptr));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 4444);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  time_t t = 0;
  EXPECT_TRUE(kp_vfs_utils_uri_get_timestamp(file(dir + "/link").get(), &t, nullptr));
  EXPECT_EQ(t, 4444);
  // A dangling link is seen as itself: it is there, with the link's own time.
  ASSERT_EQ(lstat((dir + "/dangling").c_str(), &st), 0);
  EXPECT_TRUE(kp_vfs_utils_uri_get_timestamp(file(dir + "/dangling").get(), &t, nullptr));
  EXPECT_EQ(t, st.st_mtime);
}

// --- numbered names -----------------------------------------------------------

struct NumberCase {
  const char *name;
  // Files created beforehand, so that their numbers are already in use.
  std::vector<const char *> taken;  // besides the name itself
  const char *expected;
};

// The number goes before an extension of a known type, and a compound one counts as a whole:
// backup.tar.gz becomes backup(1).tar.gz. An unknown extension is part of the name, so the number
// ends up last. Percent signs must come through unchanged, which would fail if the name were used
// as a printf format.
const NumberCase kNumberCases[] = {
    {"photo.jpg", {"photo(1).jpg"}, "photo(2).jpg"},
    {"notes", {}, "notes(1)"},
    {"report.txt", {}, "report(1).txt"},
    {"100%.txt", {}, "100%(1).txt"},
    {"50%d%s.txt", {}, "50%d%s(1).txt"},
    {"backup.tar.gz", {}, "backup(1).tar.gz"},
    {"noise.qqqzz", {}, "noise.qqqzz(1)"},
    // The type is known, but its patterns are lower case.
    {"SHOUT.JPG", {}, "SHOUT.JPG(1)"},
    {".jpg", {}, "(1).jpg"},
    {"photo.jpg", {"photo(1).jpg", "photo(2).jpg", "photo(3).jpg"}, "photo(4).jpg"},
};

// GoogleTest finds this function by the argument's type and uses it to show a case as "name ->
// expected" instead of as raw bytes.
void PrintTo(const NumberCase &c, std::ostream *os)
{
  *os << c.name << " -> " << c.expected;
}

class NumberedNameTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberedNameTest, MoveToUniqueUri)
{
  const NumberCase &c = GetParam();
  std::string dir = scratch_dir("move");
  // The plain name is taken here and must keep its content; the move goes to the first free number
  // even though the caller named this path.
  write_file(dir + "/" + c.name, "old");
  for (const char *t : c.taken)
    write_file(dir + "/" + t, "taken");
  std::string src = scratch_dir("src") + "/incoming";
  write_file(src, "new content");

  GFile *moved = nullptr;
  kp::Error error;
  ASSERT_TRUE(kp_vfs_utils_move_to_unique_uri(file(src).get(), file(dir + "/" + c.name).get(),
                                              &moved, error.out()))
      << error.message();
  // The function hands over a new GFile, and the holder releases it even when a check below ends
  // the test early.
  kp::Ref<GFile> holder(moved);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(path_of(moved), dir + "/" + c.expected);
  EXPECT_EQ(kp::test::read_file(dir + "/" + c.expected), "new content");
  EXPECT_EQ(kp::test::read_file(dir + "/" + c.name), "old");
  for (const char *t : c.taken)
    EXPECT_EQ(kp::test::read_file(dir + "/" + t), "taken");
  EXPECT_FALSE(exists(src));
}

TEST_P(NumberedNameTest, CreateUniqueFile)
{
  const NumberCase &c = GetParam();
  std::string dir = scratch_dir("create");
  for (const char *t : c.taken)
    write_file(dir + "/" + t, "taken");
  GOutputStream *stream = nullptr;
  // Unlike in the move test, the plain name is free here. The function must still choose a number
  // and leave the plain name uncreated, as the last check shows.
  kp::Ref<GFile> created(kp_vfs_utils_create_unique_file(&stream, file(dir + "/" + c.name).get(),
                                                         0644));
  ASSERT_TRUE(created);
  kp::Ref<GOutputStream> holder(stream);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(path_of(created.get()), dir + "/" + c.expected);
  ASSERT_TRUE(kp_vfs_utils_write(stream, "abc", 3, nullptr));
  ASSERT_TRUE(g_output_stream_close(stream, nullptr, nullptr));
  EXPECT_EQ(kp::test::read_file(dir + "/" + c.expected), "abc");
  EXPECT_FALSE(exists(dir + "/" + c.name));
}

INSTANTIATE_TEST_SUITE_P(Names, NumberedNameTest, ::testing::ValuesIn(kNumberCases));

TEST(VfsUtilsMove, NumberedNameNextToAFolder)
{
  std::string dir = scratch_dir("move");
  // The target is an existing folder. The file must be placed beside it as Music(1), not moved
  // into it.
  make_dir(dir + "/Music");
  std::string src = dir + "/tmpfile";
  write_file(src, "data");
  GFile *moved = nullptr;
  ASSERT_TRUE(kp_vfs_utils_move_to_unique_uri(file(src).get(), file(dir + "/Music").get(), &moved,
                                              nullptr));
  kp::Ref<GFile> holder(moved);
  EXPECT_EQ(path_of(moved), dir + "/Music(1)");
}

TEST(VfsUtilsMove, TakenByDirectoryOrLinkIsSkipped)
{
  std::string dir = scratch_dir("move");
  write_file(dir + "/song.mp3", "old");
  // Number 1 is taken by a directory and number 2 by a dangling link, so 3 is the first free one.
  // Had the link been followed, the data would have landed in "nowhere", which must not exist.
  make_dir(dir + "/song(1).mp3");
  make_link(dir + "/nowhere", dir + "/song(2).mp3");
  std::string src = scratch_dir("src") + "/in";
  write_file(src, "new");
  ASSERT_TRUE(kp_vfs_utils_move_to_unique_uri(file(src).get(), file(dir + "/song.mp3").get(),
                                              nullptr, nullptr));
  EXPECT_EQ(kp::test::read_file(dir + "/song(3).mp3"), "new");
  EXPECT_FALSE(exists(dir + "/nowhere"));
}

TEST(VfsUtilsMove, MissingSourceFailsAfterEveryNumber)
{
  std::string dir = scratch_dir("move");
  // A non-null value that is no GFile: if the function left it alone on failure, the nullptr check
  // would catch it.
  GFile *moved = reinterpret_cast<GFile *>(&dir);
  kp::Error error;
  EXPECT_FALSE(kp_vfs_utils_move_to_unique_uri(file(dir + "/missing").get(),
                                               file(dir + "/x.txt").get(), &moved, error.out()));
  EXPECT_EQ(moved, nullptr);
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error.message();
  // The directory must be empty afterwards, so a failed move leaves no placeholder behind under
  // any number.
  kp::Ref<GFileEnumerator> e(
      g_file_enumerate_children(file(dir).get(), "standard::name", G_FILE_QUERY_INFO_NONE,
                                nullptr, nullptr));
  EXPECT_EQ(g_file_enumerator_next_file(e.get(), nullptr, nullptr), nullptr);
}

TEST(VfsUtilsMove, AllNumbersTaken)
{
  std::string dir = scratch_dir("move");
  // Moves number up to 999. With all of them in use the call fails with EXISTS, the source stays
  // where it was and the files already there are not overwritten.
  for (int n = 1; n <= 999; n++)
    write_file(dir + "/x(" + std::to_string(n) + ").txt", "");
  std::string src = dir + "/src";
  write_file(src, "keep me");
  GFile *moved = nullptr;
  kp::Error error;
  EXPECT_FALSE(kp_vfs_utils_move_to_unique_uri(file(src).get(), file(dir + "/x.txt").get(), &moved,
                                               error.out()));
  EXPECT_EQ(moved, nullptr);
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_EXISTS)) << error.message();
  EXPECT_EQ(kp::test::read_file(src), "keep me");
  EXPECT_EQ(kp::test::read_file(dir + "/x(999).txt"), "");
}

// --- moves that keep the destination whole ----------------------------------------

using kp::test::FileState;

FileState state_of(const std::string &path) { return kp::test::file_state(path); }

void put(const std::string &path, const std::string &content, unsigned mode, time_t mtime)
{
  write_file(path, content, mode);
  // A mode given at creation is reduced by the umask, so chmod sets the exact bits. The times come
  // last, because writing the content would change them again.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string random_data(size_t size)
{
  std::string data(size, '\0');
  // The upper bound is exclusive, so each of the 256 byte values can occur. With random content a
  // block that is lost, repeated or misplaced changes the comparison, which uniform data could
  // hide.
  for (char &c : data)
    c = static_cast<char>(g_random_int_range(0, 256));
  return data;
}

// Counts the copies announced, and refuses them when told to.
struct Announced {
  std::vector<std::string> dirs;
  bool refuse = false;
  // The structure carries the name prefix of the copies, the callback and this object's address as
  // its data. Copying an Announced would leave the copy's callback writing into the first object.
  KpVfsUtilsCopies copies{".test-copy-",
                          [](GFile *dir, gpointer self) -> gboolean {
                            auto *a = static_cast<Announced *>(self);
                            a->dirs.push_back(path_of(dir));
                            // Returning false refuses the copy, which the move must report as
                            // CANCELLED.
                            return !a->refuse;
                          },
                          this};
};

struct MoveCase {
  const char *name;
  const char *in_the_way;  // "", "file" or "dir"
  gboolean replace;
  bool refuse;
  int error;  // 0: moved
};

TEST(VfsUtilsMoveWhole, AcrossFileSystemsOnlyWholeFilesArrive)
{
  KP_REQUIRE_PRIVATE_NS();
  const MoveCase cases[] = {
      {"new name", "", FALSE, false, 0},
      {"replacing a file", "file", TRUE, false, 0},
      {"name taken", "file", FALSE, false, G_IO_ERROR_EXISTS},
      {"folder in the way", "dir", TRUE, false, G_IO_ERROR_IS_DIRECTORY},
      {"copy refused", "", TRUE, true, G_IO_ERROR_CANCELLED},
  };
  // Source and destination are separate mounts, so a rename between them is impossible and the
  // move has to copy the data and then delete the source.
  std::string from = kp::test::mount_card("from", "8M");
  std::string to = kp::test::mount_card("to", "8M");
  // 3 MiB and 17 bytes, so that the last piece is shorter than any usual block and a dropped tail
  // would show.
  std::string data = random_data(3 * 1024 * 1024 + 17);
  for (const MoveCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = to + "/" + c.name;
    make_dir(dir);
    std::string src = from + "/src", dest = dir + "/file.bin";
    put(src, data, 0640, 1500000000);
    if (std::string(c.in_the_way) == "file")
      put(dest, "old", 0600, 1400000000);
    else if (std::string(c.in_the_way) == "dir")
      make_dir(dest);
    // Taken before the move, so that the failing cases can show that a file in the way kept its
    // content, mode and time.
    FileState before = state_of(dest);
    Announced announced;
    announced.refuse = c.refuse;
    kp::Error error;
    gboolean moved = kp_vfs_utils_move_whole(file(src).get(), file(dest).get(), c.replace,
                                             &announced.copies, error.out());
    if (c.error == 0) {
      EXPECT_TRUE(moved) << error.message();
      // Mode and time come from the source, 0640 and 1500000000, even where a replaced file had
      // 0600 and an older time.
      EXPECT_EQ(state_of(dest), (FileState{data, 0640, 1500000000}));
      EXPECT_FALSE(exists(src));
      // One announcement, naming the destination's directory: that is where a leftover copy would
      // have to be looked for later.
      EXPECT_EQ(announced.dirs, std::vector<std::string>{dir});
    } else {
      EXPECT_FALSE(moved);
      EXPECT_TRUE(error.matches(G_IO_ERROR, c.error)) << error.message();
      EXPECT_EQ(state_of(src), (FileState{data, 0640, 1500000000}));
      if (std::string(c.in_the_way) == "file") {
        EXPECT_EQ(state_of(dest), before);
      }
    }
    // Nothing but the destination's own name is left in its directory.
    EXPECT_EQ(kp::test::dir_entries(dir), std::string(c.in_the_way).empty() && c.error != 0
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{"file.bin"});
  }
}

TEST(VfsUtilsMoveWhole, FullDestinationKeepsTheOldFileAndTheSource)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string from = kp::test::mount_card("from", "8M");
  // 256 KiB cannot hold the 1 MiB source, so the copy runs out of room partway and has to be
  // undone.
  std::string to = kp::test::mount_card("to", "256k");
  std::string src = from + "/src", dest = to + "/file.bin", beside = to + "/numbered.bin";
  std::string data = random_data(1024 * 1024);
  put(src, data, 0644, 1500000000);
  put(dest, "old", 0600, 1400000000);
  kp::Error error;
  // Announcements are optional: passing nullptr for the copies is accepted.
  EXPECT_FALSE(kp_vfs_utils_move_whole(file(src).get(), file(dest).get(), TRUE, nullptr,
                                       error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE)) << error.message();
  // A numbered name would have no more room: the first lack of space ends it.
  GFile *moved = nullptr;
  EXPECT_FALSE(kp_vfs_utils_move_to_unique_uri(file(src).get(), file(beside).get(), &moved,
                                               error.out()));
  EXPECT_EQ(moved, nullptr);
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE)) << error.message();
  EXPECT_EQ(state_of(dest), (FileState{"old", 0600, 1400000000}));
  EXPECT_EQ(state_of(src), (FileState{data, 0644, 1500000000}));
  // The partial copy must be gone and no numbered file may have appeared, so the old file is the
  // only entry left.
  EXPECT_EQ(kp::test::dir_entries(to), std::vector<std::string>{"file.bin"});
}

TEST(VfsUtilsMoveWhole, LeftCopiesAreRemovedAndNothingElse)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string dir = scratch_dir("copies");
  const char *prefix = ".test-copy-";
  write_file(dir + "/.test-copy-AbcdEfgh", "ours");
  write_file(dir + "/.test-copy-zyxwvuts", "ours");
  // A leftover is the prefix followed by exactly eight letters. These differ by one thing each:
  // seven letters, nine letters, a digit, nothing after the prefix, another prefix, or an ordinary
  // name.
  for (const char *kept : {".test-copy-Abcdefg", ".test-copy-Abcdefghi", ".test-copy-Abcdefg1",
                           ".test-copy-", ".other-copy-Abcdefgh", "file.bin"})
    write_file(dir + "/" + kept, "kept");
  write_file(dir + "/.test-copy-Strangers", "someone else's");
  ASSERT_EQ(chown((dir + "/.test-copy-Strangers").c_str(), 4321, 4321), 0);
  // The name has the right form but belongs to a directory, and directories are kept.
  make_dir(dir + "/.test-copy-Folderss");
  // A link a restore was making goes too, never what it points at.
  make_link(dir + "/file.bin", dir + "/.test-copy-Linkedto");
  EXPECT_TRUE(kp_vfs_utils_remove_copies(file(dir).get(), prefix));
  EXPECT_EQ(kp::test::dir_entries(dir),
            (std::vector<std::string>{".other-copy-Abcdefgh", ".test-copy-", ".test-copy-Abcdefg",
                                      ".test-copy-Abcdefg1", ".test-copy-Abcdefghi",
                                      ".test-copy-Folderss", ".test-copy-Strangers",
                                      "file.bin"}));
  EXPECT_EQ(kp::test::read_file(dir + "/file.bin"), "kept");
  // A directory that no longer exists holds no copies, so this counts as success and its note need
  // not be kept.
  EXPECT_TRUE(kp_vfs_utils_remove_copies(file(dir + "/gone").get(), prefix));
}

// A copy that cannot be removed is told, so that its note is kept for a
// later run.
TEST(VfsUtilsMoveWhole, CopyThatCannotBeRemovedIsTold)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("copies", "1M");
  write_file(card + "/.test-copy-AbcdEfgh", "ours");
  // The file system refuses the unlink once it is read-only, so the function has to return false
  // while the copy is still listed.
  kp::test::remount_read_only(card);
  EXPECT_FALSE(kp_vfs_utils_remove_copies(file(card).get(), ".test-copy-"));
  EXPECT_EQ(kp::test::dir_entries(card), std::vector<std::string>{".test-copy-AbcdEfgh"});
}

// --- unique directories and files ------------------------------------------------

TEST(VfsUtilsUniqueDir, NextFreeNumberWithExactMode)
{
  std::string dir = scratch_dir("d");
  make_dir(dir + "/Documents");
  make_dir(dir + "/Documents(1)");
  // With umask 022 a plain mkdir with 0777 gives 0755. The expected 0777 shows that directories
  // get exactly the mode asked for, unlike the files made by kp_vfs_utils_create_unique_file.
  mode_t old = umask(022);
  kp::Ref<GFile> made(kp_vfs_utils_create_unique_dir(file(dir + "/Documents").get(), 0777));
  umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(path_of(made.get()), dir + "/Documents(2)");
  EXPECT_EQ(mode_of(dir + "/Documents(2)"), 0777u);
}

TEST(VfsUtilsUniqueDir, NeverTheNameItself)
{
  std::string dir = scratch_dir("d");
  // For a directory the number goes at the very end, even after something that looks like a file
  // extension, and the plain name stays unused although it is free.
  kp::Ref<GFile> made(kp_vfs_utils_create_unique_dir(file(dir + "/photos.jpg").get(), 0700));
  ASSERT_TRUE(made);
  EXPECT_EQ(path_of(made.get()), dir + "/photos.jpg(1)");
  EXPECT_FALSE(exists(dir + "/photos.jpg"));
  EXPECT_EQ(mode_of(dir + "/photos.jpg(1)"), 0700u);
}

TEST(VfsUtilsUniqueDir, TakenByFileIsSkipped)
{
  std::string dir = scratch_dir("d");
  // A plain file holds number 1, and any kind of entry makes a number unavailable, so the
  // directory becomes Notes(2).
  write_file(dir + "/Notes(1)", "");
  kp::Ref<GFile> made(kp_vfs_utils_create_unique_dir(file(dir + "/Notes").get(), 0755));
  ASSERT_TRUE(made);
  EXPECT_EQ(path_of(made.get()), dir + "/Notes(2)");
}

TEST(VfsUtilsUniqueDir, GivesUpAfter99OrOnOtherErrors)
{
  std::string dir = scratch_dir("d");
  // Directories are numbered up to 99. With all of them taken the result is null and D(100) is not
  // tried. A missing parent gives null as well.
  for (int n = 1; n <= 99; n++)
    make_dir(dir + "/D(" + std::to_string(n) + ")");
  EXPECT_FALSE(kp::Ref<GFile>(kp_vfs_utils_create_unique_dir(file(dir + "/D").get(), 0755)));
  EXPECT_FALSE(exists(dir + "/D(100)"));
  EXPECT_FALSE(kp::Ref<GFile>(
      kp_vfs_utils_create_unique_dir(file(dir + "/no/such/parent").get(), 0755)));
}

TEST(VfsUtilsUniqueFile, CreatedExclusivelyWithTheMode)
{
  std::string dir = scratch_dir("f");
  // Files are subject to the umask: 0666 without 022 leaves 0644, while 0600 and 0640 have no bits
  // that it removes.
  struct Case {
    guint32 mode;
    unsigned expected;  // under umask 022
  } cases[] = {{0600, 0600}, {0640, 0640}, {0666, 0644}};
  mode_t old = umask(022);
  for (const auto &c : cases) {
    GOutputStream *stream = nullptr;
    kp::Ref<GFile> made(kp_vfs_utils_create_unique_file(&stream, file(dir + "/m.txt").get(), c.mode));
    kp::Ref<GOutputStream> holder(stream);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode_of(path_of(made.get())), c.expected) << std::oct << c.mode;
  }
  umask(old);
  // Each round asked for the same name, so the three files are m(1).txt, m(2).txt and m(3).txt.
  EXPECT_TRUE(exists(dir + "/m(3).txt"));
}

TEST(VfsUtilsUniqueFile, GivesUpAfter99OrOnOtherErrors)
{
  std::string dir = scratch_dir("f");
  for (int n = 1; n <= 99; n++)
    write_file(dir + "/r(" + std::to_string(n) + ").txt", "taken");
  // Begins as a non-null value that is no stream, to show that the function sets it to nullptr
  // when it fails. The same is done again below for the missing directory.
  GOutputStream *stream = reinterpret_cast<GOutputStream *>(&dir);
  EXPECT_FALSE(kp::Ref<GFile>(kp_vfs_utils_create_unique_file(&stream, file(dir + "/r.txt").get(), 0644)));
  EXPECT_EQ(stream, nullptr);
  EXPECT_FALSE(exists(dir + "/r(100).txt"));
  // Trying a number that is taken must not truncate the file that has it.
  EXPECT_EQ(kp::test::read_file(dir + "/r(1).txt"), "taken");

  stream = reinterpret_cast<GOutputStream *>(&dir);
  EXPECT_FALSE(kp::Ref<GFile>(
      kp_vfs_utils_create_unique_file(&stream, file(dir + "/missing/r.txt").get(), 0644)));
  EXPECT_EQ(stream, nullptr);
}

TEST(VfsUtilsUniqueFile, ALinkInTheWayIsNotFollowed)
{
  std::string dir = scratch_dir("f");
  std::string outside = scratch_dir("outside") + "/victim";
  // The link is dangling, so opening it for creation in the ordinary way would make the file it
  // points at. Exclusive creation treats the link as a taken name and goes on to doc(2).txt.
  make_link(outside, dir + "/doc(1).txt");
  GOutputStream *stream = nullptr;
  kp::Ref<GFile> made(kp_vfs_utils_create_unique_file(&stream, file(dir + "/doc.txt").get(), 0644));
  kp::Ref<GOutputStream> holder(stream);
  ASSERT_TRUE(made);
  EXPECT_EQ(path_of(made.get()), dir + "/doc(2).txt");
  EXPECT_FALSE(exists(outside));
}

// --- temporary files ---------------------------------------------------------------

TEST(VfsUtilsTempFile, EightLettersWithTheMode)
{
  std::string dir = scratch_dir("tmp");
  std::set<std::string> names;
  mode_t old = umask(022);
  // Twenty rounds in one directory check the form of the names and that they differ. Eight letters
  // is also the ending that kp_vfs_utils_remove_copies looks for after its prefix.
  for (int i = 0; i < 20; i++) {
    GOutputStream *stream = nullptr;
    GFile *made = nullptr;
    kp::Error error;
    ASSERT_TRUE(kp_vfs_utils_create_temp_file(&stream, file(dir).get(), 0600, &made, error.out()))
        << error.message();
    kp::Ref<GOutputStream> s(stream);
    kp::Ref<GFile> f(made);
    kp::CharPtr name(g_file_get_basename(made));
    ASSERT_EQ(std::strlen(name.get()), 8u) << name.get();
    for (const char *p = name.get(); *p != '\0'; p++)
      EXPECT_TRUE(g_ascii_isalpha(*p)) << name.get();
    EXPECT_EQ(path_of(made), dir + "/" + name.get());
    EXPECT_EQ(mode_of(path_of(made)), 0600u);
    names.insert(name.get());
  }
  umask(old);
  EXPECT_EQ(names.size(), 20u);
}

TEST(VfsUtilsTempFile, StreamWritesTheFile)
{
  std::string dir = scratch_dir("tmp");
  GOutputStream *stream = nullptr;
  GFile *made = nullptr;
  ASSERT_TRUE(kp_vfs_utils_create_temp_file(&stream, file(dir).get(), 0644, &made, nullptr));
  kp::Ref<GOutputStream> s(stream);
  kp::Ref<GFile> f(made);
  // More than 3 MiB in a single call: the function has to return true only once the whole buffer
  // is written, not after the first piece the stream accepted.
  std::string big(3 * 1024 * 1024 + 7, 'q');
  ASSERT_TRUE(kp_vfs_utils_write(stream, big.data(), big.size(), nullptr));
  // Closing hands over anything the stream may still hold, so it comes before the file is read
  // back.
  ASSERT_TRUE(g_output_stream_close(stream, nullptr, nullptr));
  EXPECT_EQ(kp::test::read_file(path_of(made)), big);
}

TEST(VfsUtilsTempFile, MissingDirectoryFailsAtOnce)
{
  std::string dir = scratch_dir("tmp") + "/missing";
  // Both outputs start as non-null junk so that the nullptr checks show they are cleared on
  // failure.
  GOutputStream *stream = reinterpret_cast<GOutputStream *>(&dir);
  GFile *made = reinterpret_cast<GFile *>(&dir);
  kp::Error error;
  EXPECT_FALSE(kp_vfs_utils_create_temp_file(&stream, file(dir).get(), 0644, &made, error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error.message();
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(made, nullptr);
}

// --- counting -------------------------------------------------------------------

TEST(VfsUtilsCount, NothingToCount)
{
  std::string dir = scratch_dir("c");
  Count empty = count(PathList{});
  EXPECT_EQ(empty.files, 0);
  EXPECT_EQ(empty.bytes, 0u);
  // Paths that do not exist and an empty path add nothing and are no error.
  Count missing = count(PathList{dir + "/missing", dir + "/also/missing", ""});
  EXPECT_EQ(missing.files, 0);
  EXPECT_EQ(missing.bytes, 0u);
  // A null list with null outputs has to be accepted without a crash.
  kp_vfs_utils_count_files(nullptr, nullptr, nullptr);
}

TEST(VfsUtilsCount, FilesAndDirectoriesBelowThePaths)
{
  Tree tree("c");
  std::string other = scratch_dir("other");
  write_file(other + "/single.txt", "123456");
  // A pipe is not a regular file and must not be counted: the tree gives 5 files with 23 bytes and
  // single.txt adds 1 with 6, so 6 files with 29 bytes.
  ASSERT_EQ(mkfifo((tree.root + "/pipe").c_str(), 0644), 0);
  // A path may also be given as a file URI; the directory given this way yields its one file.
  kp::CharPtr uri(g_filename_to_uri(other.c_str(), nullptr, nullptr));
  Count c = count(PathList{tree.root, other + "/single.txt"});
  EXPECT_EQ(c.files, 6);
  EXPECT_EQ(c.bytes, 5u + 10 + 3 + 1 + 4 + 6);
  Count by_uri = count(PathList{uri.get()});
  EXPECT_EQ(by_uri.files, 1);
  EXPECT_EQ(by_uri.bytes, 6u);
  int files = 0;
  // The byte total is optional. The temporary PathList lives until the call has returned.
  kp_vfs_utils_count_files(PathList{tree.root}.list, &files, nullptr);
  EXPECT_EQ(files, 5);
}

// Links that lead out of the path counted are followed; those within it
// (dangling ones too) are entries of their own, of their target's length;
// an empty folder is an entry of no size.
TEST(VfsUtilsCount, LinksOutOfThePathFollowedThoseWithinKept)
{
  std::string dir = scratch_dir("c");
  std::string target = scratch_dir("target");
  write_file(target + "/t1", "abc");
  write_file(target + "/t2", "defg");
  write_file(dir + "/own", "12");
  make_link(target, dir + "/to-dir");
  make_link(target + "/t1", dir + "/to-file");
  make_link(dir + "/gone", dir + "/dangling");
  make_link("own", dir + "/to-own");
  make_dir(dir + "/empty");
  // Seven entries: own (2 bytes), to-dir/t1 (3) and to-dir/t2 (4), to-file (3), dangling with the
  // length of its target path, to-own with the 3 letters of "own", and the empty folder with 0.
  Count c = count(PathList{dir});
  EXPECT_EQ(c.files, 7);
  EXPECT_EQ(c.bytes, 2u + 3 + 4 + 3 + (dir + "/gone").size() + 3);
  // Given as starting points, the link to the directory is followed to its two files, 3 + 4 bytes,
  // and the dangling link adds nothing.
  Count direct = count(PathList{dir + "/to-dir", dir + "/dangling"});
  EXPECT_EQ(direct.files, 2);
  EXPECT_EQ(direct.bytes, 7u);
}

TEST(VfsUtilsCount, LinkBackToAnAncestorEndsTheWalk)
{
  std::string dir = scratch_dir("c");
  write_file(dir + "/a/file", "1234");
  make_link(dir, dir + "/a/up");
  make_link("b", dir + "/b");
  // Within the path both are links; from a/ on, up leads out of it, back to
  // where a/ is, and b round in a loop.
  Count whole = count(PathList{dir});
  EXPECT_EQ(whole.files, 3);
  EXPECT_EQ(whole.bytes, 4u + dir.size() + 1);
  Count below = count(PathList{dir + "/a"});
  EXPECT_EQ(below.files, 1);
  EXPECT_EQ(below.bytes, 4u);
}

// No walk takes a memory card: a location that reaches the cards (below it,
// through a link to one, through a link to a file on one) leaves them out,
// the documents walk that starts on the internal card leaves out its
// backups, a location on a card takes the card without its backups, and one
// inside a backups directory takes nothing. Counting sums the paths' lengths.
TEST(VfsUtilsWalks, LeaveTheCardsOut)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string root = scratch_dir("walk");
  std::string home = root + "/home", internal = home + "/MyDocs", external = root + "/cards/ext";
  make_dir(internal);
  make_dir(external);
  // Each card is a file system of its own, mounted before the files are written; otherwise the
  // later mounts would hide them.
  kp::test::mount_tmpfs(internal, "8M");
  kp::test::mount_tmpfs(external, "8M");
  // The walks learn from these two variables where the cards are, so they must be set before the
  // first call.
  g_setenv("INTERNAL_MMC_MOUNTPOINT", internal.c_str(), TRUE);
  g_setenv("MMC_MOUNTPOINT", external.c_str(), TRUE);
  write_file(home + "/notes.txt", "notes");
  write_file(internal + "/doc.txt", "a document");
  write_file(internal + "/backups/b/documents.zip", "PK");
  write_file(external + "/music.ogg", "music");
  write_file(external + "/backups/c/other.zip", "PK");
  make_link(external, home + "/to-the-card");
  // Leads to a single file on a card from outside it, and must be left out just like the link to a
  // whole card.
  make_link(internal + "/backups/b/documents.zip", home + "/to-an-archive");

  struct Case {
    const char *what;
    std::string start;
    bool documents;  // walked as the documents are, links not followed
    std::set<std::string> taken;
  };
  const Case cases[] = {
      {"a location holding both cards", home, false, {home + "/notes.txt"}},
      {"the documents on the internal card", internal, true, {internal + "/doc.txt"}},
      {"a location on a card", external, false, {external + "/music.ogg"}},
      {"a location in a backups directory", internal + "/backups/b", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::set<std::string> taken;
    guint64 path_bytes = 0;
    if (c.documents) {
      // The documents walk reports through a callback, while the other cases go through the
      // filtered list and the count, which must agree with each other on the number of files.
      kp_vfs_utils_walk_directory(
          file(c.start).get(), false,
          [&](const char *path, const char *, const struct stat &, const char *) {
            taken.insert(path);
          },
          {});
    } else {
      PathList paths{c.start};
      kp::FileList list;
      kp_vfs_utils_list_files_filtered(paths.list, nullptr, list);
      for (size_t i = 0; i < list.size(); i++)
        taken.insert(list[i].path);
      KpVfsUtilsCount counted;
      kp_vfs_utils_count(paths.list, counted);
      EXPECT_EQ(counted.files, static_cast<gint64>(c.taken.size()));
      path_bytes = counted.path_bytes;
    }
    EXPECT_EQ(taken, c.taken);
    if (!c.documents) {
      // The expected total is the sum of the bare path lengths, without separators or terminating
      // zeros.
      guint64 expected_bytes = 0;
      for (const std::string &path : c.taken)
        expected_bytes += path.size();
      EXPECT_EQ(path_bytes, expected_bytes);
    }
  }
}

TEST(VfsUtilsCount, TotalsAbove4GiB)
{
  std::string dir = scratch_dir("c");
  // 3 GiB, 2 GiB + 5 and 5 GiB make 10 GiB + 5. Neither the total nor the last file's size fits in
  // 32 bits, so a narrow sum or a narrow size would both show.
  make_sparse(dir + "/one.img", 3 * kGiB);
  make_dir(dir + "/sub");
  make_sparse(dir + "/sub/two.img", 2 * kGiB + 5);
  make_sparse(dir + "/three.img", 5 * kGiB);
  Count c = count(PathList{dir});
  EXPECT_EQ(c.files, 3);
  EXPECT_EQ(c.bytes, 10 * kGiB + 5);
}

TEST(VfsUtilsCount, UnreadableDirectoryAddsNothing)
{
  if (!kp::test::private_ns())
    GTEST_SKIP() << "needs root to give the check to the user nobody in a fresh namespace";
  std::string dir = scratch_dir("c");
  write_file(dir + "/open/visible", "12345");
  write_file(dir + "/closed/hidden", "1234567");
  ASSERT_EQ(chmod((dir + "/closed").c_str(), 0), 0);
  // Root reads a directory whatever its mode, so the count runs as nobody. A failed expectation in
  // the child would not reach this process, so the verdict comes back as the exit status.
  int status = run_as_nobody([&] {
    Count c = count(PathList{dir});
    return c.files == 1 && c.bytes == 5 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "the child counted something other than the one readable file";
}

// --- collecting entries ---------------------------------------------------------------

TEST(VfsUtilsEntries, TableHoldsEveryFileOnceWithItsInfo)
{
  Tree tree("e");
  // The paths overlap: sub and a.txt are already below the root, and one path does not exist. Each
  // file must still appear once.
  PathList paths{tree.root, tree.root + "/sub", tree.root + "/a.txt", tree.root + "/missing"};
  GHashTable *table = kp_vfs_utils_get_file_entries(paths.list);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table_paths(table), tree.all());
  // A new GFile for the same path must find the entry, so the table compares files by location and
  // not by pointer.
  auto key = file(tree.root + "/b.dat");
  auto entry = static_cast<KpFileEntry *>(g_hash_table_lookup(table, key.get()));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(g_file_equal(kp_file_entry_get_uri(entry), key.get()));
  GFileInfo *info = kp_file_entry_get_file_info(entry);
  EXPECT_EQ(g_file_info_get_size(info), 10);
  EXPECT_STREQ(g_file_info_get_name(info), "b.dat");
  EXPECT_EQ(g_file_info_get_file_type(info), G_FILE_TYPE_REGULAR);
  EXPECT_EQ(g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_UNIX_MODE) & 07777, 0644u);
  EXPECT_TRUE(g_file_info_has_attribute(info, G_FILE_ATTRIBUTE_TIME_MODIFIED));
  g_hash_table_destroy(table);
}

TEST(VfsUtilsEntries, EmptyTableForNothing)
{
  // No paths give an empty table and not NULL, so a caller can use and destroy the result without
  // a special case.
  GHashTable *table = kp_vfs_utils_get_file_entries(nullptr);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(g_hash_table_size(table), 0u);
  g_hash_table_destroy(table);
}

TEST(VfsUtilsEntries, LinkedDirectoryEntriesKeepTheLinkPath)
{
  std::string dir = scratch_dir("e");
  std::string target = scratch_dir("target");
  write_file(target + "/inside", "abc");
  make_link(target, dir + "/linked");
  make_link(dir + "/gone", dir + "/dangling");
  PathList paths{dir};
  GSList *entries = kp_vfs_utils_get_file_entries_filtered(paths.list, nullptr);
  // The file keeps the path through the link and not its place in the target directory. The
  // dangling link is no entry here, though the compact list keeps such links.
  EXPECT_EQ(entry_paths(entries), std::set<std::string>{dir + "/linked/inside"});
  ASSERT_NE(entries, nullptr);
  auto entry = static_cast<KpFileEntry *>(entries->data);
  EXPECT_EQ(g_file_info_get_size(kp_file_entry_get_file_info(entry)), 3);
  kp_file_entry_free_list(entries);
}

TEST(VfsUtilsEntries, LargeFilesKeepTheirSize)
{
  std::string dir = scratch_dir("e");
  // If the size were cut to 32 bits, 6 GiB + 1 would come back as 2 GiB + 1.
  make_sparse(dir + "/huge.img", 6 * kGiB + 1);
  PathList paths{dir};
  GSList *entries = kp_vfs_utils_get_file_entries_filtered(paths.list, nullptr);
  ASSERT_EQ(g_slist_length(entries), 1u);
  GFileInfo *info = kp_file_entry_get_file_info(static_cast<KpFileEntry *>(entries->data));
  EXPECT_EQ(static_cast<guint64>(g_file_info_get_size(info)), 6 * kGiB + 1);
  kp_file_entry_free_list(entries);
}

// The walk reaches a file below a path longer than PATH_MAX (from its
// parent's descriptor) and tells what it cannot take; what is excluded, gone
// or a dangling link is not told.
TEST(VfsUtilsEntries, WhatCannotBeTakenIsTold)
{
  std::string dir = scratch_dir("w");
  write_file(dir + "/a.txt", "a");
  ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
  // Needs a real device node; 1, 3 are the numbers of /dev/null on Linux. Like the pipe it is
  // neither a file nor a directory, so it has to be told.
  ASSERT_EQ(mknod((dir + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  write_file(dir + "/excluded/keep-out", "x");
  ASSERT_EQ(mkfifo((dir + "/excluded/pipe").c_str(), 0644), 0);
  make_link(dir + "/gone", dir + "/dangling");
  make_link(dir + "/loop", dir + "/loop");

  // Each level adds 201 characters, and the loop ends once the path is longer than PATH_MAX. Such
  // a path is rejected when given whole, so each level is made and opened relative to its parent's
  // descriptor.
  std::string name(200, 'd'), deep = dir;
  kp::Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  while (deep.size() <= PATH_MAX) {
    ASSERT_EQ(mkdirat(fd.get(), name.c_str(), 0755), 0);
    // openat runs before reset closes the old descriptor, because arguments are evaluated first;
    // the parent is therefore still open when it is used.
    fd.reset(openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    deep += "/" + name;
  }
  kp::Fd file(openat(fd.get(), "deep.txt", O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(mkfifoat(fd.get(), "deep-pipe", 0644), 0);

  PathList paths{dir, dir + "/missing"};
  // The pipe below excluded must not be told either, since what the user left out is no loss.
  PathList exclusions{dir + "/excluded/*"};
  std::set<std::string> told;
  GSList *entries = kp_vfs_utils_get_file_entries_checked(
      paths.list, exclusions.list,
      [&](const char *path, const char *reason) {
        EXPECT_STRNE(reason, "");
        told.insert(path);
      });
  EXPECT_EQ(entry_paths(entries), (std::set<std::string>{dir + "/a.txt", deep + "/deep.txt"}));
  EXPECT_EQ(told, (std::set<std::string>{dir + "/pipe", dir + "/null", deep + "/deep-pipe"}));

  // The compact list a backup stores takes and tells the same.
  kp::FileList list;
  std::set<std::string> listed, told_by_list;
  kp_vfs_utils_list_files_filtered(paths.list, exclusions.list, list,
                                   [&](const char *path, const char *) {
                                     told_by_list.insert(path);
                                   });
  for (size_t i = 0; i < list.size(); i++)
    listed.insert(list[i].path);
  // And the links within the path, kept as links.
  std::set<std::string> files_and_links = entry_paths(entries);
  // The compact list differs from the entries only here: the dangling link and the link to itself
  // are listed as links, while the entries leave them out.
  files_and_links.insert({dir + "/dangling", dir + "/loop"});
  EXPECT_EQ(listed, files_and_links);
  EXPECT_EQ(told_by_list, told);
  kp_file_entry_free_list(entries);
}

struct ExclusionCase {
  const char *what;
  std::vector<std::string> patterns;  // "@" stands for the tree's root
  std::vector<std::string> kept;      // relative to the root
};

const ExclusionCase kExclusionCases[] = {
    {"none", {}, {"a.txt", "b.dat", ".hidden", "sub/c.txt", "sub/deeper/d.jpg"}},
    {"directory without wildcard", {"@/sub"}, {"a.txt", "b.dat", ".hidden", "sub/c.txt", "sub/deeper/d.jpg"}},
    {"directory with /*", {"@/sub/*"}, {"a.txt", "b.dat", ".hidden"}},
    {"star crosses slashes", {"*.txt"}, {"b.dat", ".hidden", "sub/deeper/d.jpg"}},
    {"one file", {"@/b.dat"}, {"a.txt", ".hidden", "sub/c.txt", "sub/deeper/d.jpg"}},
    {"question mark is one character", {"@/?.txt", "@/sub/?.txt"}, {"b.dat", ".hidden", "sub/deeper/d.jpg"}},
    {"question mark is not two", {"@/??.txt"}, {"a.txt", "b.dat", ".hidden", "sub/c.txt", "sub/deeper/d.jpg"}},
    {"several patterns", {"@/.*", "*/deeper/*"}, {"a.txt", "b.dat", "sub/c.txt"}},
    {"everything", {"*"}, {}},
};

void PrintTo(const ExclusionCase &c, std::ostream *os)
{
  *os << c.what;
}

class ExclusionTest : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(ExclusionTest, Filtered)
{
  const ExclusionCase &c = GetParam();
  Tree tree("x");
  GList *patterns = nullptr;
  // Taken by value, because the "@" is replaced in the copy while the shared table of cases stays
  // as it is.
  for (std::string p : c.patterns) {
    if (p[0] == '@')
      p = tree.root + p.substr(1);
    patterns = g_list_append(patterns, g_strdup(p.c_str()));
  }
  std::set<std::string> expected;
  for (const auto &k : c.kept)
    expected.insert(tree.root + "/" + k);
  PathList paths{tree.root};
  GSList *entries = kp_vfs_utils_get_file_entries_filtered(paths.list, patterns);
  EXPECT_EQ(entry_paths(entries), expected) << c.what;
  // The set above would hide a file listed twice; the length shows it.
  EXPECT_EQ(g_slist_length(entries), expected.size());
  kp_file_entry_free_list(entries);
  g_list_free_full(patterns, g_free);
}

INSTANTIATE_TEST_SUITE_P(Patterns, ExclusionTest, ::testing::ValuesIn(kExclusionCases));

// The backup stores the compact list in its order: it must be the entries'
// order, with the same sizes, modes and times, whatever overlaps, links and
// exclusions do to the table (enough files for the paths to fill several
// blocks and the table to grow many times).
TEST(VfsUtilsEntries, CompactListHasTheEntriesInTheirOrder)
{
  std::string dir = scratch_dir("l");
  std::string outside = scratch_dir("outside");
  // 3000 files over 23 directories with sizes from 0 to 6 bytes: file 5 lands in d5, file 25 in
  // d2. The changing sizes make an entry paired with the wrong path likely to be noticed.
  for (int i = 0; i < 3000; i++)
    write_file(dir + "/d" + std::to_string(i % 23) + "/file-with-a-longer-name-" +
                   std::to_string(i) + ".txt",
               std::string(static_cast<size_t>(i % 7), 'x'));
  write_file(outside + "/linked-in.txt", "abc");
  make_link(outside, dir + "/d3/linked");
  ASSERT_EQ(chmod((dir + "/d5/file-with-a-longer-name-5.txt").c_str(), 0600), 0);
  // The paths overlap on purpose: d4 and file 7 are already below dir, and outside is reached both
  // through the link in d3 and directly.
  PathList paths{dir, dir + "/d4", dir + "/d7/file-with-a-longer-name-7.txt", outside};
  // The first pattern drops all of d1. The second needs one more character after the 2, so in d2
  // it matches file 25 but not file 2.
  PathList patterns{"*/d1/*", dir + "/d2/file-with-a-longer-name-2?.txt"};

  GSList *entries = kp_vfs_utils_get_file_entries_filtered(paths.list, patterns.list);
  kp::FileList list;
  // An item is already in the list, so the walk must append and leave it alone. It is why the
  // expected size is one more than the entries and why the comparison starts at index 1.
  list.add("/already/listed", 1, 0644, 2);
  kp_vfs_utils_list_files_filtered(paths.list, patterns.list, list);
  ASSERT_EQ(list.size(), g_slist_length(entries) + 1);
  EXPECT_STREQ(list[0].path, "/already/listed");
  size_t i = 1;
  for (GSList *l = entries; l != nullptr; l = l->next, i++) {
    auto entry = static_cast<KpFileEntry *>(l->data);
    GFileInfo *info = kp_file_entry_get_file_info(entry);
    // Stops at the first path that differs, since every later comparison would be out of step.
    ASSERT_EQ(list[i].path, path_of(kp_file_entry_get_uri(entry))) << i;
    EXPECT_EQ(list[i].size, static_cast<guint64>(g_file_info_get_size(info))) << i;
    EXPECT_EQ(list[i].mode, g_file_info_get_attribute_uint32(info, G_FILE_ATTRIBUTE_UNIX_MODE));
    EXPECT_EQ(list[i].mtime,
              g_file_info_get_attribute_uint64(info, G_FILE_ATTRIBUTE_TIME_MODIFIED));
  }
  kp_file_entry_free_list(entries);
}

// --- removing a tree -----------------------------------------------------------------

TEST(VfsUtilsRemove, WholeTreeGoes)
{
  Tree tree("r");
  ASSERT_EQ(chmod((tree.root + "/sub/deeper").c_str(), 0500), 0);
  kp::Error error;
  EXPECT_TRUE(kp_vfs_utils_remove_directory(file(tree.root).get(), nullptr, nullptr, error.out()))
      << error.message();
  EXPECT_FALSE(exists(tree.root));
}

TEST(VfsUtilsRemove, LinksGoButNotWhatTheyPointAt)
{
  std::string dir = scratch_dir("r");
  std::string keep = scratch_dir("keep");
  write_file(keep + "/precious", "do not delete");
  write_file(dir + "/own", "x");
  make_link(keep, dir + "/to-dir");
  make_link(keep + "/precious", dir + "/to-file");
  // The links are deleted as entries of the directory. Following them would have deleted the
  // precious file, which is read back below.
  ASSERT_TRUE(kp_vfs_utils_remove_directory(file(dir).get(), nullptr, nullptr, nullptr));
  EXPECT_FALSE(exists(dir));
  EXPECT_EQ(kp::test::read_file(keep + "/precious"), "do not delete");
}

TEST(VfsUtilsRemove, CallbackSeesEachStepAndCanStop)
{
  Tree tree("r");
  struct Progress {
    int calls = 0;
    int stop_at = 0;
  } progress;
  auto callback = [](gpointer data) -> gboolean {
    auto p = static_cast<Progress *>(data);
    // Counts first, then compares: the callback asks to stop on exactly the call numbered stop_at.
    // The count is at least 1 by then, so a stop_at of 0 lets the whole delete run.
    return ++p->calls != p->stop_at;
  };
  progress.stop_at = 3;
  kp::Error error;
  EXPECT_FALSE(kp_vfs_utils_remove_directory(file(tree.root).get(), callback, &progress, error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_CANCELLED)) << error.message();
  // The third call refuses, so two items were already gone when the delete ended, which the second
  // run's count takes into account.
  EXPECT_EQ(progress.calls, 3);
  EXPECT_TRUE(exists(tree.root));

  progress = {};
  EXPECT_TRUE(kp_vfs_utils_remove_directory(file(tree.root).get(), callback, &progress, nullptr));
  EXPECT_FALSE(exists(tree.root));
  // Five files, two directories below the root and the root; two were gone already.
  EXPECT_EQ(progress.calls, 8 - 2);
}

TEST(VfsUtilsRemove, MissingDirectoryFails)
{
  kp::Error error;
  EXPECT_FALSE(kp_vfs_utils_remove_directory(file(scratch_dir("r") + "/missing").get(), nullptr,
                                             nullptr, error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error.message();
}

TEST(VfsUtilsRemove, FirstErrorEndsTheDelete)
{
  if (!kp::test::private_ns())
    GTEST_SKIP() << "needs root to give the delete to the user nobody in a fresh namespace";
  std::string dir = scratch_dir("r");
  write_file(dir + "/locked/file", "x");
  // Deleting a file needs write permission on its directory, and 0555 grants none. The directories
  // are given to nobody so that this missing permission is the one thing in the way.
  ASSERT_EQ(chmod((dir + "/locked").c_str(), 0555), 0);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown((dir + "/locked").c_str(), 65534, 65534), 0);
  int status = run_as_nobody([&] {
    kp::Error error;
    bool removed = kp_vfs_utils_remove_directory(file(dir).get(), nullptr, nullptr, error.out());
    // The child turns its result into an exit status, 0 for the expected refusal, because its own
    // objects and checks are lost when it ends.
    return !removed && error.matches(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(exists(dir + "/locked/file"));
}

// --- writing ---------------------------------------------------------------------------

TEST(VfsUtilsWrite, NothingToWrite)
{
  kp::Ref<GOutputStream> stream(g_memory_output_stream_new_resizable());
  // A length of 0 is a success that leaves the stream untouched.
  EXPECT_TRUE(kp_vfs_utils_write(stream.get(), "", 0, nullptr));
  EXPECT_EQ(g_memory_output_stream_get_data_size(G_MEMORY_OUTPUT_STREAM(stream.get())), 0u);
}

TEST(VfsUtilsWrite, ErrorOfTheStreamIsReturned)
{
  kp::Ref<GOutputStream> stream(g_memory_output_stream_new_resizable());
  // Closing the stream first makes the write fail inside GIO, and that error must be passed on
  // unchanged.
  ASSERT_TRUE(g_output_stream_close(stream.get(), nullptr, nullptr));
  kp::Error error;
  EXPECT_FALSE(kp_vfs_utils_write(stream.get(), "abc", 3, error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_CLOSED)) << error.message();
}

TEST(VfsUtilsWrite, FullCardFails)
{
  KP_REQUIRE_PRIVATE_NS();
  std::string card = kp::test::mount_card("card", "64k");
  GOutputStream *stream = nullptr;
  GFile *made = nullptr;
  // Creating the file still works on the small card; it is the 256 KiB written to 64 KiB of room
  // that must fail.
  ASSERT_TRUE(kp_vfs_utils_create_temp_file(&stream, file(card).get(), 0644, &made, nullptr));
  kp::Ref<GOutputStream> s(stream);
  kp::Ref<GFile> f(made);
  std::string big(256 * 1024, 'z');
  kp::Error error;
  EXPECT_FALSE(kp_vfs_utils_write(stream, big.data(), big.size(), error.out()));
  EXPECT_TRUE(error.matches(G_IO_ERROR, G_IO_ERROR_NO_SPACE)) << error.message();
}

// --- argument checks ---------------------------------------------------------------------

struct ArgumentCase {
  // The function's name and the failed condition must both appear in the critical message, which
  // ties each warning to the check that raised it.
  const char *function;
  const char *expression;
  GIOErrorEnum code;
  std::function<gboolean(GError **)> call;
};

TEST(VfsUtilsArguments, ChecksWarnAndFail)
{
  auto some = file(scratch_dir("a") + "/x");
  GFile *f = some.get();
  kp::Ref<GOutputStream> mem(g_memory_output_stream_new_resizable());
  GOutputStream *stream = nullptr;
  GFile *out = nullptr;
  // Each case passes valid arguments up to the one it tests. create_temp_file, for instance,
  // checks handle, then dir_uri, then file_uri, so the later cases fill in the earlier arguments.
  // move_to_unique_uri reports FAILED where the others report INVALID_ARGUMENT.
  const ArgumentCase cases[] = {
      {"kp_vfs_utils_uri_get_timestamp", "uri != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [](GError **e) { return kp_vfs_utils_uri_get_timestamp(nullptr, nullptr, e); }},
      {"kp_vfs_utils_uri_get_file_type", "uri != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [](GError **e) { return kp_vfs_utils_uri_get_file_type(nullptr, nullptr, e); }},
      {"kp_vfs_utils_uri_set_timestamp", "uri != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [](GError **e) { return kp_vfs_utils_uri_set_timestamp(nullptr, 0, e); }},
      {"kp_vfs_utils_uri_set_mode", "uri != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [](GError **e) { return kp_vfs_utils_uri_set_mode(nullptr, 0, e); }},
      {"kp_vfs_utils_uri_set_timestamp_and_mode", "uri != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [](GError **e) { return kp_vfs_utils_uri_set_timestamp_and_mode(nullptr, 0, 0, e); }},
      {"kp_vfs_utils_move_to_unique_uri", "src_uri != NULL", G_IO_ERROR_FAILED,
       [f](GError **e) { return kp_vfs_utils_move_to_unique_uri(nullptr, f, nullptr, e); }},
      {"kp_vfs_utils_move_to_unique_uri", "base_uri != NULL", G_IO_ERROR_FAILED,
       [f](GError **e) { return kp_vfs_utils_move_to_unique_uri(f, nullptr, nullptr, e); }},
      {"kp_vfs_utils_create_temp_file", "handle != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [&](GError **e) { return kp_vfs_utils_create_temp_file(nullptr, nullptr, 0, nullptr, e); }},
      {"kp_vfs_utils_create_temp_file", "dir_uri != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [&](GError **e) { return kp_vfs_utils_create_temp_file(&stream, nullptr, 0, nullptr, e); }},
      {"kp_vfs_utils_create_temp_file", "file_uri != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [&](GError **e) { return kp_vfs_utils_create_temp_file(&stream, f, 0, nullptr, e); }},
      {"kp_vfs_utils_remove_directory", "uri != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [](GError **e) { return kp_vfs_utils_remove_directory(nullptr, nullptr, nullptr, e); }},
      {"kp_vfs_utils_write", "handle != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [](GError **e) { return kp_vfs_utils_write(nullptr, nullptr, 1, e); }},
      {"kp_vfs_utils_write", "buffer != NULL", G_IO_ERROR_INVALID_ARGUMENT,
       [&](GError **e) { return kp_vfs_utils_write(mem.get(), nullptr, 1, e); }},
  };
  for (const auto &c : cases) {
    // A new catcher for each case makes the count exact: one failed check must give one warning,
    // not a chain of them.
    CriticalCatcher catcher;
    kp::Error error;
    EXPECT_FALSE(c.call(error.out())) << c.function;
    EXPECT_TRUE(error.matches(G_IO_ERROR, c.code)) << c.function << " " << c.expression;
    ASSERT_EQ(catcher.messages().size(), 1u) << c.function << " " << c.expression;
    EXPECT_NE(catcher.messages()[0].find(c.function), std::string::npos) << catcher.messages()[0];
    EXPECT_NE(catcher.messages()[0].find(c.expression), std::string::npos) << catcher.messages()[0];
  }
  EXPECT_EQ(out, nullptr);
}

TEST(VfsUtilsArguments, UriFunctionsReturnNull)
{
  auto some = file(scratch_dir("a") + "/x");
  // Starts as junk so that the last check shows create_unique_file clearing the stream even when
  // the uri argument is refused.
  GOutputStream *stream = reinterpret_cast<GOutputStream *>(&some);
  struct Case {
    const char *function;
    const char *expression;
    std::function<GFile *()> call;
  } cases[] = {
      {"kp_vfs_utils_create_unique_dir", "uri != NULL",
       [] { return kp_vfs_utils_create_unique_dir(nullptr, 0755); }},
      {"kp_vfs_utils_create_unique_file", "handle != NULL",
       [] { return kp_vfs_utils_create_unique_file(nullptr, nullptr, 0644); }},
      {"kp_vfs_utils_create_unique_file", "uri != NULL",
       [&] { return kp_vfs_utils_create_unique_file(&stream, nullptr, 0644); }},
  };
  for (const auto &c : cases) {
    CriticalCatcher catcher;
    // These functions have no error parameter, so the null result and the warning are the only
    // signs of a refused argument.
    EXPECT_EQ(c.call(), nullptr) << c.function;
    ASSERT_EQ(catcher.messages().size(), 1u) << c.function;
    EXPECT_NE(catcher.messages()[0].find(c.function), std::string::npos) << catcher.messages()[0];
    EXPECT_NE(catcher.messages()[0].find(c.expression), std::string::npos) << catcher.messages()[0];
  }
  EXPECT_EQ(stream, nullptr);
}

}  // namespace
