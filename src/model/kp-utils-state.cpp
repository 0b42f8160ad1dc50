// The state files that survive a run or a reboot: the last backup, the outcome
// of a restore that ended in a reboot, and the flags for the first-boot offer.

#include "kp-holders.h"
#include "kp-log.h"
#include "kp-xml.h"
#include "kp-restore-failure.h"
#include "kp-utils.h"
#include "kp-utils-state.h"

#include <glib/gstdio.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char *kStateDirName = ".vesk-backup";
constexpr const char *kLastBackupFile = "last-backup.xml";
constexpr const char *kLastRestoreFile = "last-restore.xml";
constexpr const char *kPlaceholderFile = "last-restore.placeholder";
// The placeholder is filled with this many bytes because an empty file would take up no data space
// and so reserve nothing.
constexpr size_t kPlaceholderSize = 256;
constexpr const char *kRestoredFlagFile = "startup-restored-flag";
constexpr const char *kRestoredFlagText = "This file is generated automatically, do not delete it.";

// Drops the holder's reference. kp_utils_get_last_restore gives the record up with release() once
// the file is read, and from then on the reference is its caller's.
struct FailureDeleter {
  void operator()(KpRestoreFailure *failure) const { kp_restore_failure_unref(failure); }
};
using FailurePtr = std::unique_ptr<KpRestoreFailure, FailureDeleter>;

// Turns a null text into "", so the callers can parse or copy the result without a check. The
// pointer is borrowed: the XmlText must outlive its use.
const char *text_of(const kp::XmlText &text)
{
  return text ? reinterpret_cast<const char *>(text.get()) : "";
}

std::string state_path(const char *name)
{
  kp::CharPtr dir(kp_utils_get_state_dir());
  kp::CharPtr path(g_build_filename(dir.get(), name, nullptr));
  return path.get();
}

// A failure is only logged here. Opening a file in the directory then fails too, and
// write_state_file returns false.
void make_state_dir()
{
  kp::CharPtr dir(kp_utils_get_state_dir());
  if (g_mkdir_with_parents(dir.get(), 0755) != 0)
    kp_log_warning("Couldn't create backup directory: %s", dir.get());
}

// write may take fewer bytes than it was given, so the loop goes on from where it stopped: of 256
// bytes with 100 taken, the next round offers the remaining 156.
bool write_all(int fd, const char *data, size_t length)
{
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    // An interrupted call has written nothing, so the same bytes are offered again.
    if (written < 0 && errno == EINTR)
      continue;
    // A result of 0 counts as a failure as well; otherwise the loop could spin without making
    // progress.
    if (written <= 0)
      return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Replaces the file's content and flushes it, and the directory entry of a new
// file, to storage: a reboot may follow at once.
bool write_state_file(const std::string &path, const std::string &content)
{
  // O_TRUNC lets a caller try again on the same path: the second attempt of
  // kp_utils_set_last_restore starts from an empty file, not from the remains of the first.
  kp::Fd fd(g_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd)
    return false;
  // write may only have reached the system's cache. A device error or a lack of room can first
  // show up in fsync, so its result decides too.
  if (!write_all(fd.get(), content.data(), content.size()) || fsync(fd.get()) != 0)
    return false;
  // release() takes the descriptor from the holder first, so that its destructor doesn't close the
  // same number a second time. The result is checked because close can report a late write error.
  if (close(fd.release()) != 0)
    return false;
  kp::CharPtr dir(g_path_get_dirname(path.c_str()));
  // Best effort: the content is already flushed, so a directory that cannot be opened or flushed
  // does not turn the result into a failure.
  kp::Fd dir_fd(g_open(dir.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir_fd)
    fsync(dir_fd.get());
  return true;
}

// Quotes are escaped along with the ampersand and the angle brackets, so the result fits both
// element text and the quoted attribute values of details_of.
std::string escaped(const char *text)
{
  kp::CharPtr escaped_text(g_markup_escape_text(text, -1));
  return escaped_text.get();
}

// The document's root element when the file is a regular file that parses and
// its root has the given name.
xmlNode *read_root(const std::string &path, const char *root_name, kp::XmlDoc &doc)
{
  if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR))
    return nullptr;
  // The tree goes into the caller's holder because the returned node points into it: doc must live
  // as long as the nodes are walked. The flags keep the parser off the network and silent, so a
  // damaged file simply gives null.
  doc.reset(xmlReadFile(path.c_str(), nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc)
    return nullptr;
  xmlNode *root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !kp::xml_is_element(root, root_name))
    return nullptr;
  return root;
}

}  // namespace

// Returns a new string on each call; the caller frees it with g_free.
char *kp_utils_get_state_dir(void) { return g_build_filename(g_get_home_dir(), kStateDirName, nullptr); }

// The copy is needed because the std::string dies with this statement. The path is returned
// whether or not the file exists; the caller frees it.
char *kp_utils_get_last_backup_path(void) { return g_strdup(state_path(kLastBackupFile).c_str()); }

// On FALSE the caller's variables are left untouched. TRUE only means that the file has the right
// root: a string whose element is absent comes back as NULL, a timestamp as 0. Each of the three
// pointers may be NULL; the caller frees the strings it gets.
gboolean kp_utils_get_last_backup(char **name, char **target_name, glong *timestamp)
{
  kp::XmlDoc doc;
  xmlNode *root = read_root(state_path(kLastBackupFile), "last-backup", doc);
  if (root == nullptr)
    return FALSE;

  kp::CharPtr read_name;
  kp::CharPtr read_target;
  glong read_timestamp = 0;
  for (xmlNode *node = root->children; node != nullptr; node = node->next) {
    // The indentation between the elements arrives as text nodes, which are passed over here.
    if (node->type != XML_ELEMENT_NODE)
      continue;
    if (kp::xml_is_element(node, "name")) {
      kp::XmlText text(xmlNodeGetContent(node));
      read_name.reset(g_strdup(text_of(text)));
    } else if (kp::xml_is_element(node, "target") || kp::xml_is_element(node, "memory-card")) {
      // Both element names fill the same value, although kp_utils_set_last_backup writes only
      // "target". If several are present, the last one wins and reset frees the earlier text.
      kp::XmlText text(xmlNodeGetContent(node));
      read_target.reset(g_strdup(text_of(text)));
    } else if (kp::xml_is_element(node, "timestamp")) {
      kp::XmlText text(xmlNodeGetContent(node));
      char *end = nullptr;
      // Parsing stops at the first character that is no digit: "12ab" stores 12 and warns below.
      // Empty text gives 0 without a warning, as end then points at the terminator.
      read_timestamp = static_cast<glong>(g_ascii_strtoll(text_of(text), &end, 10));
      if (*end != '\0')
        g_warning("Invalid timestamp in last backup info.");
    }
  }

  // A string nobody asked for stays in its holder and is freed on return.
  if (name != nullptr)
    *name = read_name.release();
  if (target_name != nullptr)
    *target_name = read_target.release();
  if (timestamp != nullptr)
    *timestamp = read_timestamp;
  return TRUE;
}

gboolean kp_utils_set_last_backup(const char *name, const char *target_name, glong timestamp)
{
  g_return_val_if_fail(name != NULL, FALSE);
  g_return_val_if_fail(target_name != NULL, FALSE);

  // Has to come before the write: O_CREAT creates the file but not the directory above it.
  make_state_dir();
  kp::CharPtr timestamp_text(g_strdup_printf("%ld", timestamp));
  std::string content = "<last-backup>\n  <name>" + escaped(name) + "</name>\n  <target>" +
                        escaped(target_name) + "</target>\n  <timestamp>" +
                        timestamp_text.get() + "</timestamp>\n</last-backup>\n";
  return write_state_file(state_path(kLastBackupFile), content);
}

namespace {

// Where a category's failure was met and the figures of its space, as
// attributes of its element (older readers take only its text).
std::string details_of(KpRestoreFailure *failure, KpCategory category)
{
  std::string attributes;
  if (const char *detail = kp_restore_failure_get_category_detail(failure, category))
    attributes += " detail=\"" + escaped(detail) + "\"";
  guint64 free_space = 0, needed = 0;
  // The two figures are written together or not at all, as read_details ignores one without the
  // other.
  if (kp_restore_failure_get_category_space(failure, category, &free_space, &needed))
    attributes += " free=\"" + std::to_string(free_space) + "\" needed=\"" +
                  std::to_string(needed) + "\"";
  return attributes;
}

// The counterpart of details_of. Absent attributes leave the failure as it is, so elements that
// hold only text are read as well.
void read_details(xmlNode *node, KpRestoreFailure *failure, KpCategory category)
{
  // xmlGetProp returns a copy, or null when the attribute is absent; the holder frees it.
  auto attribute = [node](const char *name) {
    return kp::XmlText(xmlGetProp(node, reinterpret_cast<const xmlChar *>(name)));
  };
  kp::XmlText detail = attribute("detail");
  if (detail)
    kp_restore_failure_set_category_detail(failure, category, text_of(detail));
  kp::XmlText free_text = attribute("free"), needed_text = attribute("needed");
  char *free_end = nullptr, *needed_end = nullptr;
  if (free_text && needed_text) {
    guint64 free_space = g_ascii_strtoull(text_of(free_text), &free_end, 10);
    guint64 needed = g_ascii_strtoull(text_of(needed_text), &needed_end, 10);
    // Both texts must be numbers to their end. The first two tests reject trailing text such as
    // "12k"; the last two reject empty text, where nothing was parsed although the end pointer is
    // at the terminator. One bad figure discards both.
    if (*free_end == '\0' && *needed_end == '\0' && free_end != text_of(free_text) &&
        needed_end != text_of(needed_text))
      kp_restore_failure_set_category_space(failure, category, free_space, needed);
  }
}

}  // namespace

// The results are cleared first, so they are defined on FALSE too. On TRUE, *failure is still NULL
// when no known category was incomplete; otherwise the caller owns a reference to it.
gboolean kp_utils_get_last_restore(KpRestoreFailure **failure, KpCategory *written_categories,
                                   guint64 *size)
{
  g_return_val_if_fail(failure != NULL, FALSE);
  g_return_val_if_fail(written_categories != NULL, FALSE);
  g_return_val_if_fail(size != NULL, FALSE);
  *failure = nullptr;
  *written_categories = 0;
  *size = 0;

  kp::XmlDoc doc;
  xmlNode *root = read_root(state_path(kLastRestoreFile), "last-restore", doc);
  if (root == nullptr)
    return FALSE;

  FailurePtr read_failure;
  KpCategory read_written = 0;
  guint64 read_size = 0;
  for (xmlNode *node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    if (kp::xml_is_element(node, "size")) {
      kp::XmlText text(xmlNodeGetContent(node));
      const char *digits = text_of(text);
      // White space is skipped by hand so that the test for a sign sees the first real character.
      // For example, "-1294967296" becomes 3000000000 (4294967296 less 1294967296), the same as
      // the text "3000000000" read by the unsigned branch.
      while (g_ascii_isspace(*digits))
        digits++;
      char *end = nullptr;
      // Older files held the low 32 bits as a signed number; a negative value
      // can only come from them, and its low 32 bits are what was known.
      if (*digits == '-')
        read_size = static_cast<guint32>(g_ascii_strtoll(digits, &end, 10));
      else
        read_size = g_ascii_strtoull(digits, &end, 10);
      if (*end != '\0')
        g_warning("Invalid size in last restore info.");
    } else if (kp::xml_is_element(node, "incomplete-categories")) {
      for (xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
          continue;
        // An element whose name gives no category is ignored, so it cannot create a failure record
        // by itself.
        KpCategory category = kp_category_from_string(reinterpret_cast<const char *>(child->name));
        if (category == 0)
          continue;
        kp::XmlText text(xmlNodeGetContent(child));
        // Created with the first known category, so that an empty list leaves the failure NULL
        // instead of giving a record without categories.
        if (!read_failure)
          read_failure.reset(kp_restore_failure_new());
        kp_restore_failure_set_category_reason(read_failure.get(), category,
                                               kp_restore_failure_reason_from_string(text_of(text)));
        read_details(child, read_failure.get(), category);
      }
    } else if (kp::xml_is_element(node, "written-categories")) {
      // A name that gives 0 adds no bit, so unknown names need no check here.
      for (xmlNode *child = node->children; child != nullptr; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
          read_written |= kp_category_from_string(reinterpret_cast<const char *>(child->name));
    }
  }

  *failure = read_failure.release();
  *written_categories = read_written;
  *size = read_size;
  return TRUE;
}

gboolean kp_utils_set_last_restore(KpRestoreFailure *failure, KpCategory written_categories,
                                   guint64 size)
{
  make_state_dir();
  // The placeholder must go before the write, since its room is what the new file may need on a
  // full device.
  g_unlink(state_path(kPlaceholderFile).c_str());

  // With details, and where a full device has no room for them (the
  // placeholder reserved a block), without.
  for (bool with_details : {true, false}) {
    std::string incomplete;
    std::string written;
    for (guint i = 0; i < KP_CATEGORY_COUNT; i++) {
      KpCategory category = kp_category_from_index(i);
      // The keyword serves as the element's name, so kp_category_from_string has to map it back
      // when the file is read.
      std::string keyword = kp_category_to_non_translated_string(category);
      // This test and the one for written categories are independent: a category may appear in
      // both lists. A NULL failure leaves the incomplete list empty.
      if (failure != nullptr && kp_restore_failure_has_category(failure, category)) {
        const char *reason = kp_restore_failure_reason_to_non_translated_string(
            kp_restore_failure_get_category_reason(failure, category));
        incomplete += "    <" + keyword + (with_details ? details_of(failure, category) : "") +
                      ">" + escaped(reason) + "</" + keyword + ">\n";
      }
      if ((written_categories & category) != 0)
        written += "    <" + keyword + "/>\n";
    }

    kp::CharPtr size_text(g_strdup_printf("%" G_GUINT64_FORMAT, size));
    std::string content = std::string("<last-restore>\n  <size>") + size_text.get() +
                          "</size>\n  <incomplete-categories>\n" + incomplete +
                          "  </incomplete-categories>\n  <written-categories>\n" + written +
                          "  </written-categories>\n</last-restore>\n";
    // The first successful write ends the loop. Any failure, not just a lack of room, leads to the
    // attempt without details.
    if (write_state_file(state_path(kLastRestoreFile), content))
      return TRUE;
  }
  return FALSE;
}

// Results are ignored: either file may well not exist.
void kp_utils_unset_last_restore(void)
{
  g_unlink(state_path(kLastRestoreFile).c_str());
  g_unlink(state_path(kPlaceholderFile).c_str());
}

gboolean kp_utils_set_restore_placeholder(void)
{
  kp::CharPtr dir(kp_utils_get_state_dir());
  if (g_mkdir_with_parents(dir.get(), 0755) != 0)
    return FALSE;
  std::string path = state_path(kPlaceholderFile);
  // The content is no XML and lies under a name of its own, so kp_utils_get_last_restore never
  // takes it for a result.
  if (write_state_file(path, std::string(kPlaceholderSize, 'a')))
    return TRUE;
  // A partly written file reserves less than it should and is of no use.
  g_unlink(path.c_str());
  return FALSE;
}

void kp_utils_unset_restore_placeholder(void) { g_unlink(state_path(kPlaceholderFile).c_str()); }

void kp_backend_add_restored_flag(void)
{
  make_state_dir();
  write_state_file(state_path(kRestoredFlagFile), kRestoredFlagText);
}

// These flags lie in the home directory itself, not in the state directory. One that is already
// gone is no error.
void kp_backend_remove_startup_flag(void)
{
  const char *home = g_get_home_dir();
  for (const char *name : {"first-boot-flag", ".suw_first_run"}) {
    kp::CharPtr path(g_build_filename(home, name, nullptr));
    g_unlink(path.get());
  }
}
