/*
 * Holds files in two forms. A KpFileEntry is a small record with its own references to a GFile and
 * its GFileInfo, released by kp_file_entry_free. FileList is the compact form: add copies each
 * path, and a link's target, into large text blocks and appends a small record pointing there, and
 * reorder rearranges those records without touching the text.
 */
#include "kp-file-entry.h"

#include "kp-holders.h"

#include <algorithm>
#include <cstring>

KpFileEntry *kp_file_entry_new(GFile *uri, GFileInfo *file_info)
{
  g_return_val_if_fail(uri != NULL, NULL);
  g_return_val_if_fail(file_info != NULL, NULL);
  KpFileEntry *entry = g_new0(KpFileEntry, 1);
  entry->uri = G_FILE(g_object_ref(uri));
  entry->file_info = G_FILE_INFO(g_object_ref(file_info));
  return entry;
}

KpFileEntry *kp_file_entry_dup(const KpFileEntry *entry)
{
  g_return_val_if_fail(entry != NULL, NULL);
  return kp_file_entry_new(entry->uri, entry->file_info);
}

void kp_file_entry_free(KpFileEntry *entry)
{
  g_return_if_fail(entry != NULL);
  g_object_unref(entry->uri);
  g_object_unref(entry->file_info);
  g_free(entry);
}

void kp_file_entry_free_list(GSList *list)
{
  g_slist_free_full(list, [](gpointer entry) { kp_file_entry_free(static_cast<KpFileEntry *>(entry)); });
}

GFile *kp_file_entry_get_uri(const KpFileEntry *entry)
{
  g_return_val_if_fail(entry != NULL, NULL);
  return entry->uri;
}

GFileInfo *kp_file_entry_get_file_info(const KpFileEntry *entry)
{
  g_return_val_if_fail(entry != NULL, NULL);
  return entry->file_info;
}

void kp_file_entry_print(const KpFileEntry *entry)
{
  g_return_if_fail(entry != NULL);
  // A location without a local path is printed by its URI instead.
  kp::CharPtr path(g_file_get_path(entry->uri));
  if (!path)
    path.reset(g_file_get_uri(entry->uri));
  kp::CharPtr dir(g_path_get_dirname(path.get()));
  const char *type = g_file_info_get_attribute_string(entry->file_info,
                                                      G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE);
  // The scan may have asked for only one of the two type attributes, so the second is tried when
  // the first is not set.
  if (type == nullptr)
    type = g_file_info_get_attribute_string(entry->file_info,
                                            G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE);
  const char *name = g_file_info_get_attribute_byte_string(entry->file_info,
                                                           G_FILE_ATTRIBUTE_STANDARD_NAME);
  g_print(" %s/%s (%s)\n", dir.get(), name != nullptr ? name : "(null)",
          type != nullptr ? type : "(null)");
}

namespace kp {

namespace {

constexpr size_t kPathBlockSize = 64 * 1024;

}  // namespace

const char *FileList::add(const char *path, guint64 size, guint32 mode, guint64 mtime,
                          const char *target)
{
  size_t length = std::strlen(path) + 1;
  size_t target_length = target != nullptr ? std::strlen(target) + 1 : 0;
  // Path and target must share a block, as target() looks for the target right after the path's
  // terminator: "/a/b" takes 5 bytes, so its target starts at copy + 5. The rest of a block that
  // is too short is left unused.
  if (blocks_.empty() || block_size_ - block_used_ < length + target_length) {
    // Text longer than the usual block gets one of exactly its own size.
    block_size_ = std::max(kPathBlockSize, length + target_length);
    // When blocks_ grows, only the owning pointers move, not the text, so paths handed out earlier
    // stay valid.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_used_ = 0;
  }
  char *copy = blocks_.back().get() + block_used_;
  std::memcpy(copy, path, length);
  if (target != nullptr)
    std::memcpy(copy + length, target, target_length);
  block_used_ += length + target_length;
  files_.push_back(File{copy, size, mtime, mode});
  return copy;
}

// Needs from to be at most size(), and each index in order below it. With files 0 to 3, from 1 and
// order {3, 1}, the list becomes 0, 3, 1. The text of dropped files stays in its block until the
// list is destroyed.
void FileList::reorder(size_t from, const std::vector<guint32> &order)
{
  std::vector<File> kept;
  kept.reserve(from + order.size());
  kept.assign(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(from));
  for (guint32 index : order)
    kept.push_back(files_[index]);
  files_.swap(kept);
}

}  // namespace kp
