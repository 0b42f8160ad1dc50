// Stand-in for the maker's MIME category library: the category of a MIME type,
// and the file-name globs registered for a type in the shared-mime-info database.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef enum {
  KELTOR_MIME_CATEGORY_BOOKMARKS = 1 << 0,
  KELTOR_MIME_CATEGORY_CONTACTS = 1 << 1,
  KELTOR_MIME_CATEGORY_DOCUMENTS = 1 << 2,
  KELTOR_MIME_CATEGORY_EMAILS = 1 << 3,
  KELTOR_MIME_CATEGORY_IMAGES = 1 << 4,
  KELTOR_MIME_CATEGORY_AUDIO = 1 << 5,
  KELTOR_MIME_CATEGORY_VIDEO = 1 << 6,
  KELTOR_MIME_CATEGORY_OTHER = 1 << 7,
  KELTOR_MIME_CATEGORY_ALL = 0xff,
} KeltorMimeCategory;

KeltorMimeCategory keltor_mime_get_category_for_mime_type(const char *mime_type);

// A new list of new pattern strings ("*.txt"), or NULL; the caller frees both.
// The second argument is reserved and must be NULL.
GSList *keltor_mime_patterns_get_for_mime_type(const char *mime_type, gpointer reserved);

G_END_DECLS
