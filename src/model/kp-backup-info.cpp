#include "kp-backup-info.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixoutputstream.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kp-holders.h"
#include "kp-xml.h"
#include "kp-utils.h"
#include "kp-vfs-utils.h"

struct _KpBackupInfo {
  int ref_count;
  GFile *uri;
  char *name;
  time_t timestamp;
  gboolean is_protected;
  char *password;
  char *device_version;
  KpCategory categories;
  gint num_files[KP_CATEGORY_COUNT];
  guint64 size[KP_CATEGORY_COUNT];
  // What the metadata held out of range or not as a number: read as 0.
  gboolean timestamp_unknown;
  KpCategory size_unknown;
  KpCategory num_files_unknown;
  // Made by the automatic backup, which may remove it again; a backup made
  // by a person never is.
  gboolean is_automatic;
  // The directory holds no metadata that reads: what it holds was found
  // from its archives.
  gboolean damaged;
};

namespace {

constexpr char kMetadataName[] = "backup.metadata";
// Metadata that we write is well below a kilobyte; a larger file on a card is
// not ours and is not read into memory.
constexpr goffset kMetadataMaxSize = 1024 * 1024;
// The vector and one encrypted block: what a password is tested against.
constexpr off_t kSmallestProtectedArchive = 32;

// The element's own text. Entity references are not expanded: the writer
// never makes any but the predefined ones, which arrive as text, and a card
// may hold a file whose entities expand without bound.
std::string node_text(const xmlNode *node)
{
  std::string text;
  for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr)
      text += reinterpret_cast<const char *>(child->content);
  }
  return text;
}

// A decimal integer as the metadata holds it: leading white space, an
// optional sign, digits and nothing after them; empty text is 0. The value
// read up to the first stray character is kept even when the text is invalid.
// A value outside [-min_magnitude, max] is invalid and reads as 0.
bool parse_decimal(const std::string &text, guint64 min_magnitude, guint64 max,
                   guint64 *magnitude, bool *negative)
{
  size_t i = 0;
  while (i < text.size() && g_ascii_isspace(text[i]))
    i++;
  *negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    *negative = text[i++] == '-';
  guint64 limit = *negative ? min_magnitude : max;
  guint64 value = 0;
  for (; i < text.size() && g_ascii_isdigit(text[i]); i++) {
    guint digit = static_cast<guint>(text[i] - '0');
    if (digit > limit || value > (limit - digit) / 10) {
      *magnitude = 0;
      *negative = false;
      return false;
    }
    value = value * 10 + digit;
  }
  *magnitude = value;
  return i == text.size();
}

bool parse_unsigned(const std::string &text, guint64 max, guint64 *value)
{
  bool negative;
  return parse_decimal(text, 0, max, value, &negative);
}

bool parse_signed(const std::string &text, gint64 *value)
{
  guint64 magnitude;
  bool negative;
  bool ok = parse_decimal(text, static_cast<guint64>(G_MAXINT64) + 1, G_MAXINT64, &magnitude,
                          &negative);
  if (!negative)
    *value = static_cast<gint64>(magnitude);
  else if (magnitude == static_cast<guint64>(G_MAXINT64) + 1)
    *value = G_MININT64;
  else
    *value = -static_cast<gint64>(magnitude);
  return ok;
}

// Text for element content: markup characters escaped, and characters that
// XML 1.0 cannot carry at all replaced, so the file always parses back.
std::string xml_escape(const char *text)
{
  kp::CharPtr valid(g_utf8_make_valid(text, -1));
  std::string out;
  for (const char *p = valid.get(); *p != '\0'; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '\r')
      out += "&#13;";
    else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0xfffe || c == 0xffff)
      out += '?';
    else
      out.append(p, g_utf8_next_char(p) - p);
  }
  return out;
}

// Whether the time falls on a calendar date (years 1 to 9999).
bool has_date(gint64 timestamp)
{
  kp::Unique<GDateTime, g_date_time_unref> date(g_date_time_new_from_unix_utc(timestamp));
  return date != nullptr;
}

gint clamp_files(gint64 sum)
{
  return sum > G_MAXINT ? G_MAXINT : static_cast<gint>(sum);
}

guint64 add_size(guint64 a, guint64 b)
{
  return b > G_MAXUINT64 - a ? G_MAXUINT64 : a + b;
}

// Flushes a directory entry to storage, so a new file in it survives a crash.
void sync_directory(const char *path)
{
  kp::Fd dir(g_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir)
    fsync(dir.get());
}

bool has_metadata_file(GFile *dir)
{
  bool found = false;
  kp_vfs_utils_for_each_child(dir, [&](GFileInfo *info) {
    found = g_file_info_get_file_type(info) == G_FILE_TYPE_REGULAR &&
            std::strcmp(g_file_info_get_name(info), kMetadataName) == 0;
    return !found;
  });
  return found;
}

kp::XmlDoc read_metadata_document(GFile *dir)
{
  kp::Ref<GFile> file(g_file_get_child(dir, kMetadataName));
  kp::Ref<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_SIZE,
                                            G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr,
                                            nullptr));
  if (!info || g_file_info_get_size(info.get()) > kMetadataMaxSize)
    return nullptr;
  char *contents = nullptr;
  gsize length = 0;
  if (!g_file_load_contents(file.get(), nullptr, &contents, &length, nullptr, nullptr))
    return nullptr;
  kp::CharPtr holder(contents);
  if (length > static_cast<gsize>(kMetadataMaxSize))
    return nullptr;
  return kp::XmlDoc(xmlReadMemory(contents, static_cast<int>(length), kMetadataName, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

void read_category_amounts(KpBackupInfo *info, const xmlNode *categories)
{
  for (const xmlNode *node = categories->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    KpCategory category = 0;
    for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
      KpCategory candidate = kp_category_from_index(index);
      if (kp::xml_is_element(node, kp_category_to_non_translated_string(candidate)))
        category = candidate;
    }
    if (category == 0)
      continue;
    guint64 size = 0;
    guint64 num_files = 0;
    bool size_known = true, num_files_known = true;
    // A number that does not read is unknown, not some part of it, and
    // leaves the other one of the category as it reads.
    for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
      if (kp::xml_is_element(child, "size")) {
        size_known = parse_unsigned(node_text(child), G_MAXUINT64, &size);
        if (!size_known) {
          g_warning("Invalid size in metadata.");
          size = 0;
        }
      } else if (kp::xml_is_element(child, "number-of-files")) {
        num_files_known = parse_unsigned(node_text(child), G_MAXINT, &num_files);
        if (!num_files_known) {
          g_warning("Invalid number of files in metadata.");
          num_files = 0;
        }
      }
    }
    kp_backup_info_set_data_amount(info, category, size, static_cast<gint>(num_files));
    if (!size_known)
      info->size_unknown |= category;
    if (!num_files_known)
      info->num_files_unknown |= category;
  }
}

KpBackupInfo *load_metadata(GFile *dir)
{
  if (!has_metadata_file(dir))
    return nullptr;
  kp::XmlDoc doc = read_metadata_document(dir);
  if (!doc)
    return nullptr;
  const xmlNode *root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !kp::xml_is_element(root, "backup-metadata"))
    return nullptr;

  gint64 timestamp = 0;
  bool timestamp_known = true;
  gboolean is_protected = FALSE;
  std::string device_version;
  bool have_device_version = false;
  KpCategory categories = 0;
  const xmlNode *categories_node = nullptr;
  gboolean is_automatic = FALSE;
  // A number that does not read leaves the backup listed and restorable:
  // the totals are not used, and the time becomes unknown. So does a time
  // that no calendar date can show.
  for (const xmlNode *node = root->children; node != nullptr; node = node->next) {
    guint64 unused;
    if (kp::xml_is_element(node, "size")) {
      if (!parse_unsigned(node_text(node), G_MAXUINT64, &unused))
        g_warning("Invalid size in metadata.");
    } else if (kp::xml_is_element(node, "number-of-files")) {
      if (!parse_unsigned(node_text(node), G_MAXINT, &unused))
        g_warning("Invalid number of files in metadata.");
    } else if (kp::xml_is_element(node, "timestamp")) {
      timestamp_known = parse_signed(node_text(node), &timestamp) && has_date(timestamp);
      if (!timestamp_known) {
        g_warning("Invalid timestamp in metadata.");
        timestamp = 0;
      }
    } else if (kp::xml_is_element(node, "protected")) {
      std::string text = node_text(node);
      if (text == "true") {
        is_protected = TRUE;
      } else if (text == "false") {
        is_protected = FALSE;
      } else {
        g_warning("Invalid is-protected in metadata.");
        return nullptr;
      }
    } else if (kp::xml_is_element(node, "device-version")) {
      device_version = node_text(node);
      have_device_version = true;
    } else if (kp::xml_is_element(node, "automatic")) {
      // Anything but "true" is a person's backup: a doubtful mark must not
      // let the automatic backup remove it.
      is_automatic = node_text(node) == "true";
    } else if (kp::xml_is_element(node, "categories")) {
      categories = 0;
      categories_node = node;
      for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
          categories |= kp_category_from_string(reinterpret_cast<const char *>(child->name));
      }
    }
  }

  KpBackupInfo *info = kp_backup_info_new(
      dir, static_cast<time_t>(timestamp), is_protected, nullptr,
      have_device_version ? device_version.c_str() : nullptr, categories);
  info->timestamp_unknown = !timestamp_known;
  info->is_automatic = is_automatic;
  if (categories_node != nullptr)
    read_category_amounts(info, categories_node);
  return info;
}

gint compare_newest_first(gconstpointer a, gconstpointer b)
{
  time_t ta = static_cast<const KpBackupInfo *>(a)->timestamp;
  time_t tb = static_cast<const KpBackupInfo *>(b)->timestamp;
  return ta > tb ? -1 : (ta < tb ? 1 : 0);
}

void set_error_from_errno(GError **error, int saved_errno, const char *what, const char *path)
{
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved_errno), "%s %s: %s", what, path,
              g_strerror(saved_errno));
}

// The directories of a swap, beside the backup they replace: the new backup
// while it is written, and the old one between the two renames where the
// file system cannot exchange two names at once.
constexpr char kSwapNewPrefix[] = ".kp-new-";
constexpr char kSwapOldPrefix[] = ".kp-old-";

std::string swap_name(const char *prefix, const char *name)
{
  std::string swap = prefix;
  swap += name;
  return swap;
}

// The part of a swap directory's name that names its backup, or NULL.
const char *swapped_name(const char *name)
{
  for (const char *prefix : {kSwapNewPrefix, kSwapOldPrefix})
    if (g_str_has_prefix(name, prefix))
      return name + std::strlen(prefix);
  return nullptr;
}

kp::Fd open_dir_at(int dir_fd, const char *name)
{
  return kp::Fd(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The entry is there, and is a directory (a link is not followed).
bool is_dir_at(int dir_fd, const char *name)
{
  struct stat st {};
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool has_metadata_at(int dir_fd)
{
  struct stat st {};
  return fstatat(dir_fd, kMetadataName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The names of the entries of a directory, "." and ".." left out.
std::vector<std::string> entry_names(int dir_fd)
{
  std::vector<std::string> names;
  int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR *dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0)
      close(copy);
    return names;
  }
  rewinddir(dir);
  while (const struct dirent *entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  closedir(dir);
  return names;
}

// Whether an archive begins as a zip archive does, which an encrypted one
// does not (it begins with its random vector); FALSE when it cannot tell.
bool begins_as_zip(int dir_fd, const char *name, bool *readable)
{
  kp::Fd fd(openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  unsigned char start[4] = {};
  struct stat st {};
  *readable = fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
              read(fd.get(), start, sizeof start) == static_cast<ssize_t>(sizeof start);
  return *readable && start[0] == 'P' && start[1] == 'K' &&
         ((start[2] == 3 && start[3] == 4) || (start[2] == 5 && start[3] == 6));
}

// A directory of the backups directory with content but no metadata that
// reads: a backup whose metadata was lost or damaged, since every backup is
// written elsewhere and takes its name only once its metadata is in. What it
// holds is what its archives tell: their categories, and whether they are
// encrypted. An empty directory holds nothing and is no backup.
KpBackupInfo *load_damaged(GFile *dir)
{
  kp::CharPtr path(g_file_get_path(dir));
  kp::Fd fd(path ? open(path.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!fd || entry_names(fd.get()).empty())
    return nullptr;
  KpCategory categories = 0;
  bool plain = false, encrypted = false;
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    KpCategory category = kp_category_from_index(index);
    std::string name = std::string(kp_category_to_non_translated_string(category)) + ".zip";
    struct stat st {};
    if (fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    categories |= category;
    bool readable = false;
    if (begins_as_zip(fd.get(), name.c_str(), &readable))
      plain = true;
    else if (readable)
      encrypted = true;
  }
  KpBackupInfo *info =
      kp_backup_info_new(dir, 0, encrypted && !plain, nullptr, nullptr, categories);
  info->damaged = TRUE;
  info->timestamp_unknown = TRUE;
  info->size_unknown = KP_CATEGORY_ALL;
  info->num_files_unknown = KP_CATEGORY_ALL;
  return info;
}

KpBackupInfo *load_backup(GFile *dir)
{
  KpBackupInfo *info = load_metadata(dir);
  return info != nullptr ? info : load_damaged(dir);
}

// The room that what a directory holds takes on its file system, links not
// followed.
guint64 disk_usage_at(int dir_fd)
{
  guint64 total = 0;
  for (const std::string &name : entry_names(dir_fd)) {
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    total += static_cast<guint64>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode))
      if (kp::Fd child = open_dir_at(dir_fd, name.c_str()))
        total += disk_usage_at(child.get());
  }
  return total;
}

// A directory below the backups directory that nothing holds, locked for its
// removal. A directory still empty may be one that its maker has not locked
// yet, and it holds nothing worth the room.
kp::Fd lock_unheld(int backups_fd, const char *name)
{
  kp::Fd fd = open_dir_at(backups_fd, name);
  if (!fd || entry_names(fd.get()).empty() || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return kp::Fd();
  return fd;
}

void remove_dir_at(GFile *backups, const char *name)
{
  kp::Ref<GFile> dir(g_file_get_child(backups, name));
  kp_vfs_utils_remove_directory(dir.get(), nullptr, nullptr, nullptr);
}

// The swap directories of one backup after a crash. Its name missing means
// the crash came between the two renames: the complete new backup goes into
// place, or else the old one goes back.
void settle_swap(GFile *backups, int backups_fd, const char *name)
{
  std::string fresh = swap_name(kSwapNewPrefix, name), old = swap_name(kSwapOldPrefix, name);
  bool have_fresh = is_dir_at(backups_fd, fresh.c_str());
  bool have_old = is_dir_at(backups_fd, old.c_str());
  kp::Fd fresh_lock = have_fresh ? lock_unheld(backups_fd, fresh.c_str()) : kp::Fd();
  kp::Fd old_lock = have_old ? lock_unheld(backups_fd, old.c_str()) : kp::Fd();
  if ((have_fresh && !fresh_lock) || (have_old && !old_lock))
    return;
  if (!is_dir_at(backups_fd, name)) {
    if (have_fresh && has_metadata_at(fresh_lock.get()) &&
        renameat(backups_fd, fresh.c_str(), backups_fd, name) == 0)
      have_fresh = false;
    else if (have_old && has_metadata_at(old_lock.get()) &&
             renameat(backups_fd, old.c_str(), backups_fd, name) == 0)
      have_old = false;
    fsync(backups_fd);
  }
  if (have_fresh)
    remove_dir_at(backups, fresh.c_str());
  if (have_old)
    remove_dir_at(backups, old.c_str());
}

}  // namespace

// The check of the operations that report through a GError.
#define KP_CHECK_INFO(info, error)                                                   \
  do {                                                                               \
    if ((info) == nullptr) {                                                         \
      g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, "info != NULL");             \
      g_set_error_literal((error), G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,          \
                          "Invalid argument");                                       \
      return FALSE;                                                                  \
    }                                                                                \
  } while (0)

GType kp_backup_info_get_type(void)
{
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    GType registered = g_boxed_type_register_static(
        "KpBackupInfoType", reinterpret_cast<GBoxedCopyFunc>(kp_backup_info_ref),
        reinterpret_cast<GBoxedFreeFunc>(kp_backup_info_unref));
    g_once_init_leave(&type, registered);
  }
  return static_cast<GType>(type);
}

KpBackupInfo *kp_backup_info_new(GFile *uri, time_t timestamp, gboolean is_protected,
                                 const char *password, const char *device_version,
                                 KpCategory categories)
{
  g_return_val_if_fail(uri != NULL, nullptr);

  KpBackupInfo *info = g_new0(KpBackupInfo, 1);
  info->ref_count = 1;
  info->uri = G_FILE(g_object_ref(uri));
  info->name = g_file_get_basename(uri);
  info->timestamp = timestamp;
  info->is_protected = is_protected;
  info->password = g_strdup(password);
  info->device_version = g_strdup(device_version);
  info->categories = categories;
  return info;
}

KpBackupInfo *kp_backup_info_dup(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, nullptr);

  KpBackupInfo *copy = kp_backup_info_new(info->uri, info->timestamp, info->is_protected,
                                          info->password, info->device_version,
                                          info->categories);
  std::memcpy(copy->num_files, info->num_files, sizeof copy->num_files);
  std::memcpy(copy->size, info->size, sizeof copy->size);
  copy->timestamp_unknown = info->timestamp_unknown;
  copy->size_unknown = info->size_unknown;
  copy->num_files_unknown = info->num_files_unknown;
  copy->is_automatic = info->is_automatic;
  copy->damaged = info->damaged;
  return copy;
}

KpBackupInfo *kp_backup_info_ref(KpBackupInfo *info)
{
  if (info != nullptr)
    info->ref_count++;
  return info;
}

void kp_backup_info_unref(KpBackupInfo *info)
{
  if (info == nullptr || --info->ref_count > 0)
    return;
  g_object_unref(info->uri);
  g_free(info->name);
  g_free(info->password);
  g_free(info->device_version);
  g_free(info);
}

void kp_backup_info_set_timestamp(KpBackupInfo *info, time_t timestamp)
{
  g_return_if_fail(info != NULL);
  info->timestamp = timestamp;
  info->timestamp_unknown = FALSE;
}

void kp_backup_info_set_categories(KpBackupInfo *info, KpCategory categories)
{
  g_return_if_fail(info != NULL);
  info->categories = categories;
}

void kp_backup_info_set_is_protected(KpBackupInfo *info, gboolean is_protected)
{
  g_return_if_fail(info != NULL);
  info->is_protected = is_protected;
}

void kp_backup_info_set_is_automatic(KpBackupInfo *info, gboolean is_automatic)
{
  g_return_if_fail(info != NULL);
  info->is_automatic = is_automatic ? TRUE : FALSE;
}

gboolean kp_backup_info_get_is_automatic(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, FALSE);
  return info->is_automatic;
}

void kp_backup_info_set_password(KpBackupInfo *info, const char *password)
{
  g_return_if_fail(info != NULL);
  char *copy = g_strdup(password);
  g_free(info->password);
  info->password = copy;
}

const char *kp_backup_info_get_name(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, nullptr);
  return info->name;
}

GFile *kp_backup_info_get_uri(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, nullptr);
  return info->uri;
}

time_t kp_backup_info_get_timestamp(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, 0);
  return info->timestamp;
}

const char *kp_backup_info_get_password(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, nullptr);
  return info->password;
}

const char *kp_backup_info_get_device_version(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, nullptr);
  return info->device_version;
}

KpCategory kp_backup_info_get_categories(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, 0);
  return info->categories;
}

gboolean kp_backup_info_get_is_protected(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, FALSE);
  return info->is_protected;
}

void kp_backup_info_set_data_amount(KpBackupInfo *info, KpCategory category, guint64 size,
                                    gint num_files)
{
  g_return_if_fail(info != NULL);
  g_return_if_fail(category != KP_CATEGORY_ALL);
  guint index = kp_category_to_index(category);
  info->size[index] = size;
  info->num_files[index] = num_files;
  info->size_unknown &= ~category;
  info->num_files_unknown &= ~category;
}

void kp_backup_info_get_data_amount(KpBackupInfo *info, KpCategory category, guint64 *size,
                                    gint *num_files)
{
  g_return_if_fail(info != NULL);
  g_return_if_fail(category != KP_CATEGORY_ALL);
  guint index = kp_category_to_index(category);
  if (size != nullptr)
    *size = info->size[index];
  if (num_files != nullptr)
    *num_files = info->num_files[index];
}

guint64 kp_backup_info_get_size_for_categories(KpBackupInfo *info, KpCategory categories)
{
  g_return_val_if_fail(info != NULL, 0);
  guint64 total = 0;
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    if (categories & kp_category_from_index(index))
      total = add_size(total, info->size[index]);
  }
  return total;
}

guint64 kp_backup_info_get_size(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, 0);
  return kp_backup_info_get_size_for_categories(info, KP_CATEGORY_ALL);
}

gint kp_backup_info_get_num_files_for_categories(KpBackupInfo *info, KpCategory categories)
{
  g_return_val_if_fail(info != NULL, 0);
  gint64 total = 0;
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    if (categories & kp_category_from_index(index))
      total += info->num_files[index];
  }
  return clamp_files(total);
}

gint kp_backup_info_get_num_files(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, 0);
  return kp_backup_info_get_num_files_for_categories(info, KP_CATEGORY_ALL);
}

void kp_backup_info_reset_categories(KpBackupInfo *info, KpCategory categories)
{
  g_return_if_fail(info != NULL);
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    if (categories & kp_category_from_index(index)) {
      info->size[index] = 0;
      info->num_files[index] = 0;
    }
  }
  info->size_unknown &= ~categories;
  info->num_files_unknown &= ~categories;
}

gboolean kp_backup_info_get_timestamp_is_known(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, FALSE);
  return !info->timestamp_unknown;
}

gboolean kp_backup_info_get_size_is_known(KpBackupInfo *info, KpCategory categories)
{
  g_return_val_if_fail(info != NULL, FALSE);
  return (info->size_unknown & categories) == 0;
}

gboolean kp_backup_info_get_num_files_is_known(KpBackupInfo *info, KpCategory categories)
{
  g_return_val_if_fail(info != NULL, FALSE);
  return (info->num_files_unknown & categories) == 0;
}

void kp_backup_info_print(KpBackupInfo *info)
{
  if (info == nullptr)
    return;
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    KpCategory category = kp_category_from_index(index);
    if (info->categories & category)
      std::printf("%9s: %2d files\n", kp_category_to_non_translated_string(category),
                  info->num_files[index]);
  }
}

char *kp_backup_info_get_category_archive_path(KpBackupInfo *info, KpCategory category)
{
  const char *keyword = kp_category_to_non_translated_string(category);
  if (info == nullptr || keyword == nullptr)
    return nullptr;
  kp::CharPtr dir(g_file_get_path(info->uri));
  if (!dir)
    return nullptr;
  kp::CharPtr file_name(g_strdup_printf("%s.zip", keyword));
  return g_build_filename(dir.get(), file_name.get(), nullptr);
}

gboolean kp_backup_info_create_dir(KpBackupInfo *info, GError **error)
{
  KP_CHECK_INFO(info, error);
  kp::CharPtr path(g_file_get_path(info->uri));
  if (!path) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "The backup directory is not a local directory");
    return FALSE;
  }
  if (g_mkdir(path.get(), 0700) == 0)
    return TRUE;
  int saved_errno = errno;
  GStatBuf st;
  if (saved_errno == EEXIST && g_stat(path.get(), &st) == 0 && S_ISDIR(st.st_mode))
    return TRUE;
  set_error_from_errno(error, saved_errno, "Could not create directory", path.get());
  return FALSE;
}

gboolean kp_backup_info_remove_dir(KpBackupInfo *info, GError **error)
{
  KP_CHECK_INFO(info, error);
  gboolean removed = kp_vfs_utils_remove_directory(info->uri, nullptr, nullptr, error);
  kp::Ref<GFile> parent(g_file_get_parent(info->uri));
  if (parent)
    g_file_delete(parent.get(), nullptr, nullptr);
  return removed;
}

int kp_backup_info_lock(KpBackupInfo *info, gboolean create, GError **error)
{
  g_return_val_if_fail(info != NULL, -1);
  g_return_val_if_fail(error == NULL || *error == NULL, -1);
  if (create && !kp_backup_info_create_dir(info, error))
    return -1;
  kp::CharPtr path(g_file_get_path(info->uri));
  if (!path) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "The backup directory is not a local directory");
    return -1;
  }
  // The holder may remove the directory before it lets go, so the lock counts
  // only while the name still leads to the directory it was taken on.
  for (int attempt = 0; attempt < 3; attempt++) {
    kp::Fd fd(open(path.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      set_error_from_errno(error, errno, "Could not open directory", path.get());
      return -1;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      int saved_errno = errno;
      if (saved_errno == EWOULDBLOCK)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_BUSY, "The backup '%s' is in use", path.get());
      else
        set_error_from_errno(error, saved_errno, "Could not lock directory", path.get());
      return -1;
    }
    struct stat locked {}, named {};
    if (fstat(fd.get(), &locked) == 0 && lstat(path.get(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
      return fd.release();
    if (create && !kp_backup_info_create_dir(info, error))
      return -1;
  }
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_BUSY, "The backup '%s' is in use", path.get());
  return -1;
}

gboolean kp_backup_info_write_metadata(KpBackupInfo *info, GError **error)
{
  KP_CHECK_INFO(info, error);

  std::string blocks;
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    KpCategory category = kp_category_from_index(index);
    if (!(info->categories & category) || info->num_files[index] == 0)
      continue;
    const char *keyword = kp_category_to_non_translated_string(category);
    kp::CharPtr block(g_strdup_printf("    <%s>\n      <size>%" G_GUINT64_FORMAT
                                      "</size>\n      <number-of-files>%d</number-of-files>\n"
                                      "    </%s>\n",
                                      keyword, info->size[index], info->num_files[index],
                                      keyword));
    blocks += block.get();
  }
  std::string device_version =
      info->device_version != nullptr ? xml_escape(info->device_version) : std::string();
  kp::CharPtr text(g_strdup_printf(
      "<backup-metadata>\n  <size>%" G_GUINT64_FORMAT "</size>\n"
      "  <number-of-files>%d</number-of-files>\n  <timestamp>%" G_GINT64_FORMAT "</timestamp>\n"
      "  <protected>%s</protected>\n  <device-version>%s</device-version>\n%s"
      "  <categories>\n%s  </categories>\n</backup-metadata>\n",
      kp_backup_info_get_size(info), kp_backup_info_get_num_files(info),
      static_cast<gint64>(info->timestamp), info->is_protected ? "true" : "false",
      device_version.c_str(), info->is_automatic ? "  <automatic>true</automatic>\n" : "",
      blocks.c_str()));

  kp::CharPtr dir(g_file_get_path(info->uri));
  if (!dir) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "The backup directory is not a local directory");
    return FALSE;
  }
  kp::CharPtr path(g_build_filename(dir.get(), kMetadataName, nullptr));
  kp::Fd fd(g_open(path.get(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    set_error_from_errno(error, errno, "Could not create", path.get());
    return FALSE;
  }
  if (fchmod(fd.get(), 0600) != 0) {
    set_error_from_errno(error, errno, "Could not set the permissions of", path.get());
    return FALSE;
  }
  kp::Ref<GOutputStream> stream(g_unix_output_stream_new(fd.get(), FALSE));
  if (!kp_vfs_utils_write(stream.get(), text.get(), std::strlen(text.get()), error))
    return FALSE;
  if (fsync(fd.get()) != 0) {
    set_error_from_errno(error, errno, "Could not write", path.get());
    return FALSE;
  }
  if (close(fd.release()) != 0) {
    set_error_from_errno(error, errno, "Could not close", path.get());
    return FALSE;
  }
  sync_directory(dir.get());
  return TRUE;
}

gboolean kp_backup_info_get_is_damaged(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, FALSE);
  return info->damaged;
}

guint64 kp_backup_info_get_disk_usage(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, 0);
  kp::CharPtr path(g_file_get_path(info->uri));
  kp::Fd dir(path ? open(path.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  struct stat st {};
  if (!dir || fstat(dir.get(), &st) != 0)
    return 0;
  return static_cast<guint64>(st.st_blocks) * 512 + disk_usage_at(dir.get());
}

gboolean kp_backup_info_has_metadata(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, FALSE);
  return has_metadata_file(info->uri);
}

gboolean kp_backup_info_clear_dir(KpBackupInfo *info, GError **error)
{
  KP_CHECK_INFO(info, error);
  kp::CharPtr path(g_file_get_path(info->uri));
  kp::Fd dir(path ? open(path.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!dir) {
    set_error_from_errno(error, path ? errno : ENOTDIR, "Could not open directory",
                         path ? path.get() : "");
    return FALSE;
  }
  if (unlinkat(dir.get(), kMetadataName, 0) != 0 && errno != ENOENT) {
    set_error_from_errno(error, errno, "Could not remove the metadata of", path.get());
    return FALSE;
  }
  fsync(dir.get());
  for (const std::string &name : entry_names(dir.get())) {
    kp::Ref<GFile> child(g_file_get_child(info->uri, name.c_str()));
    gboolean removed = is_dir_at(dir.get(), name.c_str())
                           ? kp_vfs_utils_remove_directory(child.get(), nullptr, nullptr, error)
                           : g_file_delete(child.get(), nullptr, error);
    if (!removed)
      return FALSE;
  }
  return TRUE;
}

namespace {

// The staging directory of a backup, beside it in the backups directory.
struct Staging {
  kp::Ref<GFile> backups;
  kp::CharPtr backups_path;
  kp::Fd backups_fd;
  std::string name;
};

// A backup about to be written makes the card's backups directory when it
// went since the card was prepared (its last backup deleted meanwhile).
bool open_staging(KpBackupInfo *info, Staging *staging, GError **error, bool make = false)
{
  staging->backups.reset(g_file_get_parent(info->uri));
  staging->backups_path.reset(staging->backups ? g_file_get_path(staging->backups.get())
                                               : nullptr);
  if (!staging->backups_path) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED,
                        "The backup directory is not a local directory");
    return false;
  }
  const char *backups_path = staging->backups_path.get();
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  staging->backups_fd = kp::Fd(open(backups_path, flags));
  if (!staging->backups_fd && errno == ENOENT && make && mkdir(backups_path, 0700) == 0)
    staging->backups_fd = kp::Fd(open(backups_path, flags));
  if (!staging->backups_fd) {
    set_error_from_errno(error, errno, "Could not open directory", staging->backups_path.get());
    return false;
  }
  staging->name = swap_name(kSwapNewPrefix, info->name);
  return true;
}

// The lock of a directory that may not be there; -1 without an error when
// nobody holds it or it is not there.
int try_lock_at(int dir_fd, const char *name, GError **error)
{
  kp::Fd fd = open_dir_at(dir_fd, name);
  if (!fd)
    return -1;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_BUSY, "The backup '%s' is in use", name);
    return -1;
  }
  return fd.release();
}

}  // namespace

int kp_backup_info_lock_staging(KpBackupInfo *info, GError **error)
{
  g_return_val_if_fail(info != NULL, -1);
  g_return_val_if_fail(error == NULL || *error == NULL, -1);
  Staging staging;
  if (!open_staging(info, &staging, error, true))
    return -1;
  const char *name = staging.name.c_str();
  // The tidying before a backup may remove the directory between its making
  // and its locking: the lock counts only on the directory the name leads to.
  for (int attempt = 0; attempt < 3; attempt++) {
    if (mkdirat(staging.backups_fd.get(), name, 0700) != 0 && errno != EEXIST) {
      set_error_from_errno(error, errno, "Could not create directory", name);
      return -1;
    }
    kp::Fd fd = open_dir_at(staging.backups_fd.get(), name);
    if (!fd) {
      set_error_from_errno(error, errno, "Could not open directory", name);
      return -1;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK)
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_BUSY, "The backup '%s' is in use", name);
      else
        set_error_from_errno(error, errno, "Could not lock directory", name);
      return -1;
    }
    struct stat locked {}, named {};
    if (fstat(fd.get(), &locked) == 0 &&
        fstatat(staging.backups_fd.get(), name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
      return fd.release();
  }
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_BUSY, "The backup '%s' is in use", name);
  return -1;
}

gboolean kp_backup_info_is_in_use(KpBackupInfo *info)
{
  g_return_val_if_fail(info != NULL, FALSE);
  Staging staging;
  if (!open_staging(info, &staging, nullptr))
    return FALSE;
  for (const char *name : {static_cast<const char *>(info->name), staging.name.c_str()}) {
    kp::Error busy;
    kp::Fd lock(try_lock_at(staging.backups_fd.get(), name, busy.out()));
    if (busy)
      return TRUE;
  }
  return FALSE;
}

gboolean kp_backup_info_begin_staging(KpBackupInfo *info, KpBackupInfo **staged, GError **error)
{
  KP_CHECK_INFO(info, error);
  g_return_val_if_fail(staged != NULL, FALSE);
  Staging staging;
  if (!open_staging(info, &staging, error, true))
    return FALSE;
  const char *name = staging.name.c_str();
  if (mkdirat(staging.backups_fd.get(), name, 0700) != 0 && errno != EEXIST) {
    set_error_from_errno(error, errno, "Could not create directory", name);
    return FALSE;
  }
  kp::Ref<GFile> dir(g_file_get_child(staging.backups.get(), name));
  kp::Unique<KpBackupInfo, kp_backup_info_unref> record(
      kp_backup_info_new(dir.get(), info->timestamp, info->is_protected, info->password,
                         info->device_version, info->categories));
  record->is_automatic = info->is_automatic;
  // What a crash left there: the caller holds the directory, so no running
  // operation owns it.
  if (!kp_backup_info_clear_dir(record.get(), error))
    return FALSE;
  *staged = record.release();
  return TRUE;
}

gboolean kp_backup_info_end_staging(KpBackupInfo *info, KpBackupInfo *staged, GError **error)
{
  KP_CHECK_INFO(info, error);
  KP_CHECK_INFO(staged, error);
  Staging staging;
  if (!open_staging(info, &staging, error))
    return FALSE;
  int backups_fd = staging.backups_fd.get();
  const char *name = info->name;
  const char *fresh = staging.name.c_str();
  std::string aside;
  if (!is_dir_at(backups_fd, name)) {
    // A name that something else took meanwhile is not taken over.
    if (renameat2(backups_fd, fresh, backups_fd, name, RENAME_NOREPLACE) != 0) {
      int saved_errno = errno;
      if (saved_errno == EINVAL || saved_errno == ENOSYS || saved_errno == ENOTSUP) {
        if (faccessat(backups_fd, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0)
          saved_errno = EEXIST;
        else
          saved_errno = renameat(backups_fd, fresh, backups_fd, name) == 0 ? 0 : errno;
      }
      if (saved_errno != 0) {
        set_error_from_errno(error, saved_errno, "Could not rename", fresh);
        return FALSE;
      }
    }
    fsync(backups_fd);
    return TRUE;
  }
  // One atomic exchange where the file system can: the name always leads to
  // a complete backup. Elsewhere the old one is renamed aside first, and a
  // crash between the two renames is settled by the next backup.
  if (renameat2(backups_fd, fresh, backups_fd, name, RENAME_EXCHANGE) == 0) {
    aside = fresh;
  } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    aside = swap_name(kSwapOldPrefix, name);
    if (is_dir_at(backups_fd, aside.c_str()))
      remove_dir_at(staging.backups.get(), aside.c_str());
    if (renameat(backups_fd, name, backups_fd, aside.c_str()) != 0) {
      set_error_from_errno(error, errno, "Could not rename", name);
      return FALSE;
    }
    if (renameat(backups_fd, fresh, backups_fd, name) != 0) {
      int saved_errno = errno;
      renameat(backups_fd, aside.c_str(), backups_fd, name);
      fsync(backups_fd);
      set_error_from_errno(error, saved_errno, "Could not rename", fresh);
      return FALSE;
    }
  } else {
    set_error_from_errno(error, errno, "Could not exchange", name);
    return FALSE;
  }
  fsync(backups_fd);
  // The replaced backup is no longer listed; what a failure here leaves is
  // removed before the next backup.
  remove_dir_at(staging.backups.get(), aside.c_str());
  fsync(backups_fd);
  return TRUE;
}

gboolean kp_backup_info_is_reserved_name(const char *name)
{
  g_return_val_if_fail(name != NULL, FALSE);
  return swapped_name(name) != nullptr;
}

void kp_backup_info_remove_leftovers(GFile *backups_uri)
{
  g_return_if_fail(backups_uri != NULL);
  kp::CharPtr path(g_file_get_path(backups_uri));
  kp::Fd backups_fd(path ? open(path.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                         : -1);
  if (!backups_fd)
    return;
  std::set<std::string> swapped;
  for (const std::string &name : entry_names(backups_fd.get())) {
    if (!is_dir_at(backups_fd.get(), name.c_str()))
      continue;
    // A backup is written in its staging directory and takes its name only
    // once complete, so any other directory is a backup, if a damaged one,
    // and stays.
    if (const char *backup = swapped_name(name.c_str()))
      swapped.insert(backup);
  }
  for (const std::string &name : swapped)
    settle_swap(backups_uri, backups_fd.get(), name.c_str());
}

gboolean kp_backup_info_check_password(KpBackupInfo *info, const char *password)
{
  if (info == nullptr)
    return FALSE;
  if (!info->is_protected)
    return TRUE;
  for (guint index = 0; index < KP_CATEGORY_COUNT; index++) {
    KpCategory category = kp_category_from_index(index);
    if (!(info->categories & category))
      continue;
    kp::CharPtr path(kp_backup_info_get_category_archive_path(info, category));
    // An archive shorter than the vector and one block cannot tell: it is
    // damaged whatever the password, which its restore reports.
    GStatBuf st;
    if (path && g_stat(path.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size >= kSmallestProtectedArchive && !kp_utils_check_password(path.get(), password))
      return FALSE;
  }
  return TRUE;
}

GList *kp_backup_info_list_get(GFile *uri)
{
  g_return_val_if_fail(uri != NULL, nullptr);

  GList *backups = nullptr;
  kp_vfs_utils_for_each_child(uri, [&](GFileInfo *info) {
    if (g_file_info_get_file_type(info) == G_FILE_TYPE_DIRECTORY &&
        swapped_name(g_file_info_get_name(info)) == nullptr) {
      kp::Ref<GFile> dir(g_file_get_child(uri, g_file_info_get_name(info)));
      if (KpBackupInfo *backup = load_backup(dir.get()))
        backups = g_list_prepend(backups, backup);
    }
    return true;
  });
  return g_list_sort(backups, compare_newest_first);
}

void kp_backup_info_list_free(GList *list)
{
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(kp_backup_info_unref));
}

KpBackupInfo *kp_backup_info_list_get_by_name(GFile *root_uri, const char *name)
{
  g_return_val_if_fail(root_uri != NULL, nullptr);
  g_return_val_if_fail(name != NULL, nullptr);
  if (swapped_name(name) != nullptr)
    return nullptr;

  kp::Ref<GFile> dir(g_file_get_child(root_uri, name));
  return load_backup(dir.get());
}
