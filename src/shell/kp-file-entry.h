// One file's location with the file information read for it. Lists of entries
// (GSList, owning their entries) are what the archive writer walks.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

// A plain record, not reference counted. Duplicates share the GFile and the
// GFileInfo (one more reference each); nobody changes the information after
// the entry is made.
typedef struct _KpFileEntry KpFileEntry;
struct _KpFileEntry {
  GFile *uri;
  GFileInfo *file_info;
};

KpFileEntry *kp_file_entry_new(GFile *uri, GFileInfo *file_info);
KpFileEntry *kp_file_entry_dup(const KpFileEntry *entry);
void kp_file_entry_free(KpFileEntry *entry);
void kp_file_entry_free_list(GSList *list);
GFile *kp_file_entry_get_uri(const KpFileEntry *entry);
GFileInfo *kp_file_entry_get_file_info(const KpFileEntry *entry);
// Debugging aid: " <directory>/<name> (<MIME type>)" on standard output.
void kp_file_entry_print(const KpFileEntry *entry);

G_END_DECLS

#include <cstring>
#include <memory>
#include <vector>

namespace kp {

// The entries a backup stores, in order, with what the archive keeps of
// each: path, size, mode (its type and permission bits) and modification
// time. Most are regular files; a symbolic link kept as one (S_ISLNK, its
// size its target's length) and an empty folder (S_ISDIR) are entries too. A
// category may hold a hundred thousand files, so there is no GFile or
// GFileInfo per file: the paths lie in blocks of text that never move and
// each file is one small record.
class FileList {
 public:
  struct File {
    const char *path;  // stays valid while the list lives
    guint64 size;
    guint64 mtime;
    guint32 mode;
  };

  FileList() = default;
  FileList(const FileList &) = delete;
  FileList &operator=(const FileList &) = delete;

  // Appends an entry, a link with its target (kept beside the path);
  // returns where its path was copied to.
  const char *add(const char *path, guint64 size, guint32 mode, guint64 mtime,
                  const char *target = nullptr);
  // The target of a link entry.
  static const char *target(const File &file) { return file.path + std::strlen(file.path) + 1; }
  // Keeps of the files from index from on only those named by order (their
  // indexes), in that order.
  void reorder(size_t from, const std::vector<guint32> &order);
  size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const File &operator[](size_t index) const { return files_[index]; }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_size_ = 0;
  size_t block_used_ = 0;
  std::vector<File> files_;
};

}  // namespace kp
