/*
 * Checks the ownership, printed form and argument checks of KpFileEntry, a pair of a GFile and a
 * GFileInfo. Reference counts show that each entry holds its own reference to both objects, so an
 * entry and its duplicate can be freed in either order. The other tests swap in a GLib print or
 * log handler, and put the old one back before they check what was collected.
 */
#include "kp-file-entry.h"

#include "kp-holders.h"
#include "kp-test.h"

#include <string>
#include <vector>

namespace {

// GPrintFunc takes no user data, so the handler's lambda can capture nothing and has to write to a
// global.
std::string g_printed;

TEST(FileEntry, DuplicateSharesUriAndInfo)
{
  kp::Ref<GFile> uri(g_file_new_for_path("/some/dir/file.txt"));
  kp::Ref<GFileInfo> info(g_file_info_new());
  KpFileEntry *entry = kp_file_entry_new(uri.get(), info.get());
  KpFileEntry *copy = kp_file_entry_dup(entry);
  EXPECT_EQ(kp_file_entry_get_uri(copy), uri.get());
  EXPECT_EQ(kp_file_entry_get_file_info(copy), info.get());
  // The test, the entry and its copy hold one reference each: the duplicate shares the objects and
  // does not clone them.
  EXPECT_EQ(G_OBJECT(uri.get())->ref_count, 3u);
  EXPECT_EQ(G_OBJECT(info.get())->ref_count, 3u);
  kp_file_entry_free(entry);
  EXPECT_EQ(G_OBJECT(uri.get())->ref_count, 2u);
  GSList *list = g_slist_prepend(nullptr, copy);
  list = g_slist_prepend(list, kp_file_entry_dup(copy));
  // Frees the entries along with the list. Adding the second duplicate brought the count back to
  // 3, and freeing both entries leaves the test's own 1.
  kp_file_entry_free_list(list);
  EXPECT_EQ(G_OBJECT(uri.get())->ref_count, 1u);
  EXPECT_EQ(G_OBJECT(info.get())->ref_count, 1u);
}

TEST(FileEntry, PrintShowsDirectoryNameAndType)
{
  kp::Ref<GFile> uri(g_file_new_for_path("/some/dir/file.txt"));
  kp::Ref<GFileInfo> info(g_file_info_new());
  g_file_info_set_name(info.get(), "file.txt");
  g_file_info_set_attribute_string(info.get(), G_FILE_ATTRIBUTE_STANDARD_FAST_CONTENT_TYPE,
                                   "text/plain");
  KpFileEntry *entry = kp_file_entry_new(uri.get(), info.get());
  GPrintFunc old = g_set_print_handler([](const char *text) { g_printed += text; });
  kp_file_entry_print(entry);
  g_set_print_handler(old);
  EXPECT_EQ(g_printed, " /some/dir/file.txt (text/plain)\n");
  kp_file_entry_free(entry);
}

TEST(FileEntry, ArgumentChecks)
{
  kp::Ref<GFile> uri(g_file_new_for_path("/x"));
  kp::Ref<GFileInfo> info(g_file_info_new());
  std::vector<std::string> criticals;
  GLogFunc old = g_log_set_default_handler(
      [](const char *, GLogLevelFlags, const char *message, gpointer data) {
        static_cast<std::vector<std::string> *>(data)->emplace_back(message);
      },
      &criticals);
  EXPECT_EQ(kp_file_entry_new(nullptr, info.get()), nullptr);
  EXPECT_EQ(kp_file_entry_new(uri.get(), nullptr), nullptr);
  EXPECT_EQ(kp_file_entry_dup(nullptr), nullptr);
  kp_file_entry_free(nullptr);
  kp_file_entry_free_list(nullptr);
  g_log_set_default_handler(old, nullptr);
  // Five calls give four messages, since NULL is GLib's empty list and freeing it is no error. The
  // ASSERT also keeps the indexing below in range.
  ASSERT_EQ(criticals.size(), 4u);
  EXPECT_NE(criticals[0].find("uri != NULL"), std::string::npos) << criticals[0];
  EXPECT_NE(criticals[1].find("file_info != NULL"), std::string::npos) << criticals[1];
  EXPECT_NE(criticals[2].find("kp_file_entry_dup"), std::string::npos) << criticals[2];
  EXPECT_NE(criticals[3].find("kp_file_entry_free"), std::string::npos) << criticals[3];
}

}  // namespace
