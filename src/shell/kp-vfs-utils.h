// Stateless file utilities over GIO: time and mode of a file, numbered names
// that do not exist yet, temporary files, counting and collecting the regular
// files below a set of paths, deleting a tree, writing a whole buffer.
// Called from the UI thread and from the archiver's threads, several at once
// on files of their own.
//
// Failures are FALSE plus a GError in G_IO_ERROR; a taken name is
// G_IO_ERROR_EXISTS or G_IO_ERROR_IS_DIRECTORY, bad arguments
// G_IO_ERROR_INVALID_ARGUMENT. File information is queried following
// symbolic links. Returned GFiles are new references; arguments are borrowed.
#pragma once

#include "kp-file-entry.h"

#include <gio/gio.h>
#include <time.h>

G_BEGIN_DECLS

// The modification time (0 when the query failed); timestamp may be NULL.
gboolean kp_vfs_utils_uri_get_timestamp(GFile *uri, time_t *timestamp, GError **error);
// The file type (G_FILE_TYPE_UNKNOWN when the query failed); type may be NULL.
gboolean kp_vfs_utils_uri_get_file_type(GFile *uri, GFileType *type, GError **error);
// A negative time is stored as 0. Only the named fields are changed.
gboolean kp_vfs_utils_uri_set_timestamp(GFile *uri, time_t timestamp, GError **error);
gboolean kp_vfs_utils_uri_set_mode(GFile *uri, guint32 mode, GError **error);
gboolean kp_vfs_utils_uri_set_timestamp_and_mode(GFile *uri, time_t timestamp, guint32 mode,
                                                 GError **error);

// Creates "<path>(N)" for the first N in 1..99 whose name is free; never the
// path itself. NULL on any other error or when all 99 are taken.
GFile *kp_vfs_utils_create_unique_dir(GFile *uri, guint32 mode);
// The same in the directory open as dir_fd, for a plain name: the new name
// (a new string), or NULL.
char *kp_vfs_utils_create_unique_dir_at(int dir_fd, const char *name, guint32 mode);
// Creates the first free numbered name of uri ("report(1).txt", the number
// before the suffix of the name's MIME pattern), N in 1..99, exclusively with
// the mode; *handle receives the stream open for writing. NULL on failure.
GFile *kp_vfs_utils_create_unique_file(GOutputStream **handle, GFile *uri, guint32 mode);
// Moves src_uri, without replacing, to the first numbered name of base_uri
// (N in 1..999) that the move succeeds for. *new_uri (may be NULL) receives
// the new location, or NULL; on failure error holds the last move's error
// (G_IO_ERROR_FAILED for a missing argument).
gboolean kp_vfs_utils_move_to_unique_uri(GFile *src_uri, GFile *base_uri, GFile **new_uri,
                                         GError **error);

// How a move that crosses file systems names the temporary copy it makes in
// the destination's directory (prefix, then 8 random ASCII letters; the
// prefix holds no '/'), and whom it tells first: before_copy (may be NULL)
// is called with that directory before the copy is created there, and FALSE
// from it stops the move.
typedef struct {
  const char *prefix;
  gboolean (*before_copy)(GFile *dir, gpointer user_data);
  gpointer user_data;
} KpVfsUtilsCopies;

// Moves the regular file src_uri to dest_uri, replacing a file there when
// replace is TRUE (never a directory: G_IO_ERROR_IS_DIRECTORY), else failing
// with G_IO_ERROR_EXISTS when the name is taken. dest_uri never holds part of
// the file: on one file system this is a rename; across file systems the
// file is copied to a temporary name beside dest_uri, given src_uri's mode
// and times, flushed to storage and renamed into place, and src_uri is
// removed. On failure the copy is gone and dest_uri is as it was; a full
// file system or quota is G_IO_ERROR_NO_SPACE.
gboolean kp_vfs_utils_move_whole(GFile *src_uri, GFile *dest_uri, gboolean replace,
                                 const KpVfsUtilsCopies *copies, GError **error);
// The same for the file from_name in the directory open as from_dir_fd
// (AT_FDCWD for a path; from_path is its path, for the messages), into the
// directory open as dir_fd (its path dir_path, for the messages and
// before_copy) under name, a plain name (no '/', not "." or ".."): a symbolic
// link of that name is replaced, never followed, and the copy across file
// systems is made in that directory, so nothing is written through a link
// planted on the way to it.
gboolean kp_vfs_utils_move_whole_from(int from_dir_fd, const char *from_name,
                                      const char *from_path, int dir_fd, const char *dir_path,
                                      const char *name, gboolean replace,
                                      const KpVfsUtilsCopies *copies, GError **error);
// kp_vfs_utils_move_to_unique_uri through kp_vfs_utils_move_whole; a lack of
// space ends it at once, since no other name would have room.
gboolean kp_vfs_utils_move_to_unique_uri_full(GFile *src_uri, GFile *base_uri,
                                              const KpVfsUtilsCopies *copies, GFile **new_uri,
                                              GError **error);
// The same from and into directories open as for
// kp_vfs_utils_move_whole_from, with the numbered names of the plain name;
// *new_name (may be NULL) receives the name taken (a new string).
gboolean kp_vfs_utils_move_to_unique_from(int from_dir_fd, const char *from_name,
                                          const char *from_path, int dir_fd,
                                          const char *dir_path, const char *name,
                                          const KpVfsUtilsCopies *copies, char **new_name,
                                          GError **error);
// Makes name (a plain name) in the directory open as dir_fd (its path
// dir_path) a symbolic link to target: made under a copy's name (see
// KpVfsUtilsCopies, its directory told first) and renamed onto name, so that
// name only ever holds what it held or the link. A file or link there is
// replaced when replace is TRUE, never a directory (G_IO_ERROR_IS_DIRECTORY);
// else a taken name is G_IO_ERROR_EXISTS. copies may be NULL.
gboolean kp_vfs_utils_link_at(int dir_fd, const char *dir_path, const char *name,
                              const char *target, gboolean replace, const KpVfsUtilsCopies *copies,
                              GError **error);
// Removes from dir the copies that moves with this prefix left when they were
// stopped: regular files and links of this user named the prefix and 8
// ASCII letters, nothing else. TRUE when none is left (also when dir is gone).
gboolean kp_vfs_utils_remove_copies(GFile *dir, const char *prefix);
// Creates a file with a random name of 8 ASCII letters in dir_uri, exclusively
// with the mode (at most 100 names are tried); *handle and *file_uri receive
// the open stream and the file, both NULL on failure.
gboolean kp_vfs_utils_create_temp_file(GOutputStream **handle, GFile *dir_uri, guint32 mode,
                                       GFile **file_uri, GError **error);
// paths: GList of local paths or URIs (char *). Regular files count with their
// size, directories are walked (links that lead out of a path followed, those
// within it counted as links, with their target's length), empty folders
// count as entries of no size, what cannot be read counts nothing. count and
// size may be NULL.
//
// No walk here enters a memory card: the directories at the card mount
// points ($INTERNAL_MMC_MOUNTPOINT, $MMC_MOUNTPOINT), whatever is on a card
// mounted there and the cards' "backups" directories are passed over
// wherever a walk reaches them, without being told as left out. A walk that
// starts on a card (the documents folder on the internal card) takes that
// card, never its backups directory or another card, and one that starts in
// a backups directory takes nothing.
void kp_vfs_utils_count_files(GList *paths, int *count, guint64 *size);
// New table GFile -> KpFileEntry (g_file_hash / g_file_equal) owning keys and
// values, of every regular file at or below the paths (links within a path
// and empty folders are no files here). Never NULL.
GHashTable *kp_vfs_utils_get_file_entries(GList *paths);
// The entries of the paths minus those whose local path matches one of the
// glob patterns (GList of char *, g_pattern_match_simple syntax: '*' matches
// '/' too). New list of KpFileEntry in no defined order; free it with
// kp_file_entry_free_list.
GSList *kp_vfs_utils_get_file_entries_filtered(GList *paths, GList *exclusions);

// Called at each step of a delete; returns TRUE to go on, FALSE to stop.
typedef gboolean (*KpVfsUtilsProgressFunc)(gpointer user_data);
// Deletes uri with everything below it; the first error ends the delete.
// callback may be NULL.
gboolean kp_vfs_utils_remove_directory(GFile *uri, KpVfsUtilsProgressFunc callback,
                                       gpointer user_data, GError **error);

// Writes all of buffer; a length of 0 writes nothing and succeeds.
gboolean kp_vfs_utils_write(GOutputStream *handle, gconstpointer buffer, guint64 length,
                            GError **error);

G_END_DECLS

#include "kp-holders.h"

#include <functional>
#include <string>
#include <sys/stat.h>

// An entry as a walk meets it: its local path, its name (the path's last
// part), what stat(2) says of it, and for a link its target. No object is
// made for it: a walk may meet a hundred thousand. It is a regular file
// (links followed where the walk follows them), a symbolic link kept as one
// (S_ISLNK, what lstat(2) says, target its text: one whose target, read from
// the link's own folder, lies within the path the walk started at, which is
// never followed), or an empty folder below the start (S_ISDIR), so that a
// backup gives back the tree as it was. target is NULL but for a link.
using KpVfsUtilsVisit = std::function<void(const char *path, const char *name,
                                           const struct stat &st, const char *target)>;
// path and why it was left out, an English text for the log.
using KpVfsUtilsLeftOut = std::function<void(const char *path, const char *reason)>;

// Creates a file named prefix and 8 random ASCII letters in the directory
// open as dir_fd (its path dir_path, for the message), exclusively with the
// mode (at most 100 names are tried), never through a link, so that
// kp_vfs_utils_remove_copies finds it with the same prefix; letters
// receives the 8 letters. The descriptor open for writing, or none with the
// error set.
kp::Fd kp_vfs_utils_create_temp_file_at(int dir_fd, const char *dir_path, const char *prefix,
                                        guint32 mode, char letters[8], GError **error);

// Writes all of data to the descriptor; false with errno set when a write
// fails or takes nothing (EIO).
bool kp_vfs_utils_write_all(int fd, const void *data, size_t length);
// Gives the open file the permission bits (unless mode is NULL) and the
// modification time (a negative one is 0; the access time stays as it is).
// True also where the file system keeps no mode or time (FAT refuses them);
// false with errno set when giving them failed otherwise.
bool kp_vfs_utils_give_mode_and_time(int fd, const guint32 *mode, time_t mtime);

// Where a symbolic link of that target in the directory dir_path leads, as
// its text reads: an absolute path with ".", ".." and doubled slashes worked
// out ("/a/b" and "../c" give "/a/c"; ".." at the top stays there), nothing
// on the way followed.
std::string kp_vfs_utils_link_destination(const char *dir_path, const char *target);

// What an entry of a walk stores: a file's bytes, a link's target (the
// length lstat(2) gives), nothing for a folder.
guint64 kp_vfs_utils_entry_size(const struct stat &st);

// What kp_vfs_utils_count_files counts, and the lengths of the files' local
// paths summed, which is what their names take in an archive.
struct KpVfsUtilsCount {
  gint64 files = 0;
  guint64 bytes = 0;
  guint64 path_bytes = 0;
};
// Adds what the paths hold to count.
void kp_vfs_utils_count(GList *paths, KpVfsUtilsCount &count);

// What a walk keeps of a file: type, name, size, unix::mode, time::modified,
// all that the archive stores of it.
kp::Ref<GFileInfo> kp_vfs_utils_info_from_stat(const char *name, const struct stat &st);

// As kp_vfs_utils_get_file_entries_filtered, and left_out (may be empty) is
// told of what the walk met below the paths but could not take: special
// files (pipes, sockets, devices), directories it could not open, entries it
// could not read, symbolic links that lead outside the path they were met
// below where the walk does not follow them, and those that lead nowhere
// (dangling, or round in a loop). What the patterns exclude is not told, nor
// paths given that do not exist.
GSList *kp_vfs_utils_get_file_entries_checked(GList *paths, GList *exclusions,
                                              const KpVfsUtilsLeftOut &left_out);

// Calls visit for each entry (see KpVfsUtilsVisit) at any depth below the
// local directory dir, reaching each directory from its parent's descriptor
// so that a tree deeper than the longest path the system opens is still
// walked. A link within dir is kept as a link; with follow_links one that
// leads elsewhere counts as what it points at (a link back to an ancestor is
// not walked again), without it is left out (dir itself may be a link). What
// cannot be taken (see kp_vfs_utils_get_file_entries_checked) goes to
// left_out, which may be empty.
void kp_vfs_utils_walk_directory(GFile *dir, bool follow_links, const KpVfsUtilsVisit &visit,
                                 const KpVfsUtilsLeftOut &left_out);

// Appends to list the files that kp_vfs_utils_get_file_entries_filtered
// gives for the same paths and exclusions, in the same order, without an
// object per file; left_out (may be empty) is told as by
// kp_vfs_utils_get_file_entries_checked.
void kp_vfs_utils_list_files_filtered(GList *paths, GList *exclusions, kp::FileList &list,
                                      const KpVfsUtilsLeftOut &left_out = {});

// Calls visit(info) with the name and type (links not followed) of each
// entry of a directory, in listing order, until visit returns false. An entry
// that cannot be read is passed over, and a listing that keeps failing is
// given up rather than retried for ever. FALSE when the directory cannot be
// opened.
template <typename Visit>
bool kp_vfs_utils_for_each_child(GFile *dir, Visit &&visit)
{
  constexpr int kMaxErrors = 1000;
  kp::Ref<GFileEnumerator> listing(g_file_enumerate_children(
      dir, G_FILE_ATTRIBUTE_STANDARD_NAME "," G_FILE_ATTRIBUTE_STANDARD_TYPE,
      G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr));
  if (!listing)
    return false;
  int errors = 0;
  for (;;) {
    kp::Error error;
    kp::Ref<GFileInfo> info(g_file_enumerator_next_file(listing.get(), nullptr, error.out()));
    if (!info) {
      if (error && ++errors < kMaxErrors)
        continue;
      return true;
    }
    if (!visit(info.get()))
      return true;
  }
}
