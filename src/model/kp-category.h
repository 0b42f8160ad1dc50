// The eight categories of user data: one bit each, a fixed index order 0..7
// for every per-category array and loop, and a keyword for files and archives.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef guint KpCategory;

enum : KpCategory {
  KP_CATEGORY_EMAILS = 1 << 0,
  KP_CATEGORY_CONTACTS = 1 << 1,
  KP_CATEGORY_DOCUMENTS = 1 << 2,
  KP_CATEGORY_MEDIA = 1 << 3,
  KP_CATEGORY_BOOKMARKS = 1 << 4,
  KP_CATEGORY_SETTINGS = 1 << 5,
  KP_CATEGORY_APPLICATIONS = 1 << 6,
  KP_CATEGORY_OTHER = 1 << 7,
  KP_CATEGORY_ALL = 0xff,
};

#define KP_CATEGORY_COUNT 8

KpCategory kp_category_from_index(guint index);
guint kp_category_to_index(KpCategory category);
const char *kp_category_to_string(KpCategory category);
const char *kp_category_to_non_translated_string(KpCategory category);
KpCategory kp_category_from_string(const char *keyword);
KpCategory kp_category_from_mime_type(const char *mime_type);
/* A set from its keywords separated by commas (blanks around each allowed),
 * or "all": FALSE, leaving *categories alone, for an unknown keyword or an
 * empty set. */
gboolean kp_category_set_from_keywords(const char *list, KpCategory *categories);
/* The keywords of a set in index order, separated by commas ("" for none). */
char *kp_category_set_to_keywords(KpCategory categories);

G_END_DECLS
