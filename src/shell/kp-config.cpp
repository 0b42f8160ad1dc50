/*
 * Keeps one configuration record for the whole process in g_config and lends out its fields.
 * kp_config_init creates the record with its defaults, has read_file fill it from the XML file,
 * and lets the MYDOCSDIR variable override the documents directory last. The setters replace a
 * directory and take their own reference, while the getters return borrowed pointers. Before
 * kp_config_init and after kp_config_shutdown, kp_config_get returns NULL. There is no locking.
 */
#include "kp-config.h"

#include "kp-holders.h"
#include "kp-xml.h"
#include "kp-utils.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

// Allocated zeroed and released with g_free, so it must stay plain data without constructors. Each
// GFile field is NULL or owns one reference.
struct _KpConfig {
  GFile *gconf_dir;
  GFile *documents_dir;
  int app_killer_delay;
};

namespace {

constexpr int kDefaultAppKillerDelay = 5;
constexpr const char *kDefaultConfigDir = "/etc/vesk-backup";
constexpr const char *kConfigFileName = "vesk-backup.conf";

KpConfig *g_config = nullptr;

// The path rules of the configuration: trimmed, absolute or "$HOME/...", one
// trailing "/" removed. NULL when the rules reject the text.
GFile *parse_dir(const xmlChar *text)
{
  if (text == nullptr)
    return nullptr;
  kp::CharPtr path(kp_utils_parse_path(reinterpret_cast<const char *>(text)));
  return path ? g_file_new_for_path(path.get()) : nullptr;
}

void read_dir_element(xmlNode *node, GFile **field, const char *already_message,
                      const char *invalid_message)
{
  // The first valid element wins. An invalid one leaves the field NULL, so a later element can
  // still fill it.
  if (*field != nullptr) {
    g_warning("%s", already_message);
    return;
  }
  kp::XmlText text(xmlNodeGetContent(node));
  *field = parse_dir(text.get());
  if (*field == nullptr)
    g_warning("%s", invalid_message);
}

int read_delay(xmlNode *node)
{
  kp::XmlText text(xmlNodeGetContent(node));
  if (!text)
    return kDefaultAppKillerDelay;
  // Text without a leading number gives 0, not the default, and "7s" gives 7. Where long has 64
  // bits, the clamp keeps the cast in range: 3000000000 becomes 2147483647.
  long value = std::strtol(reinterpret_cast<const char *>(text.get()), nullptr, 10);
  return static_cast<int>(CLAMP(value, static_cast<long>(INT_MIN), static_cast<long>(INT_MAX)));
}

bool read_file(KpConfig *config, const char *filename)
{
  if (!g_file_test(filename, G_FILE_TEST_IS_REGULAR))
    return false;
  kp::XmlDoc doc(xmlReadFile(filename, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                               XML_PARSE_NOWARNING));
  if (!doc)
    return false;
  xmlNode *root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || !kp::xml_is_element(root, "backup-configuration"))
    return false;

  for (xmlNode *node = root->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    if (kp::xml_is_element(node, "gconf-dir"))
      read_dir_element(node, &config->gconf_dir, "Already got gconf dir in config.",
                       "Invalid gconf dir found in config.");
    else if (kp::xml_is_element(node, "documents-path"))
      read_dir_element(node, &config->documents_dir, "Already got documents dir in config.",
                       "Invalid documents dir found in config.");
    else if (kp::xml_is_element(node, "app-killer-delay"))
      config->app_killer_delay = read_delay(node);
  }

  // Reached only with a valid file. When read_file gives up earlier, the documents directory stays
  // NULL unless MYDOCSDIR sets it.
  if (config->documents_dir == nullptr)
    config->documents_dir = parse_dir(reinterpret_cast<const xmlChar *>("$HOME/MyDocs"));
  return true;
}

void replace_uri(GFile **field, GFile *uri)
{
  // The new reference is taken first because uri may be the very object the field holds; dropping
  // the old one first could destroy it.
  g_object_ref(uri);
  if (*field != nullptr)
    g_object_unref(*field);
  *field = uri;
}

}  // namespace

gboolean _kp_config_init_empty(void)
{
  if (g_config != nullptr) {
    g_warning("Config already inited.");
    return FALSE;
  }
  g_config = g_new0(KpConfig, 1);
  g_config->app_killer_delay = kDefaultAppKillerDelay;
  return TRUE;
}

void kp_config_init(const char *dir)
{
  if (!_kp_config_init_empty())
    return;

  kp::CharPtr filename(g_build_filename(dir != nullptr ? dir : kDefaultConfigDir,
                                        kConfigFileName, nullptr));
  // Not fatal: the record stays in place with the defaults from _kp_config_init_empty.
  if (!read_file(g_config, filename.get()))
    g_warning("No valid backup configuration found.");

  // Looked up after the file is read, so that the variable wins over its "documents-path". An
  // empty value counts as unset.
  const char *mydocs = g_getenv("MYDOCSDIR");
  if (mydocs != nullptr && *mydocs != '\0') {
    // Accepts a path or a URI. replace_uri takes its own reference, and the one held here is
    // dropped at the end of the block.
    kp::Ref<GFile> uri = kp::adopt(g_file_new_for_commandline_arg(mydocs));
    replace_uri(&g_config->documents_dir, uri.get());
  }
}

KpConfig *kp_config_get(void) { return g_config; }

// May be called repeatedly, and kp_config_init works again afterwards. Pointers borrowed from the
// getters end here unless their holder took a reference.
void kp_config_shutdown(void)
{
  if (g_config == nullptr)
    return;
  g_clear_object(&g_config->gconf_dir);
  g_clear_object(&g_config->documents_dir);
  g_clear_pointer(&g_config, g_free);
}

GFile *kp_config_get_gconf_dir(KpConfig *config)
{
  g_return_val_if_fail(config != NULL, NULL);
  return config->gconf_dir;
}

GFile *kp_config_get_documents_dir(KpConfig *config)
{
  g_return_val_if_fail(config != NULL, NULL);
  return config->documents_dir;
}

int kp_config_get_app_killer_delay(KpConfig *config)
{
  g_return_val_if_fail(config != NULL, kDefaultAppKillerDelay);
  return config->app_killer_delay;
}

void _kp_config_set_gconf_dir(KpConfig *config, GFile *uri)
{
  g_return_if_fail(config != NULL);
  g_return_if_fail(uri != NULL);
  replace_uri(&config->gconf_dir, uri);
}

void _kp_config_set_documents_dir(KpConfig *config, GFile *uri)
{
  g_return_if_fail(config != NULL);
  g_return_if_fail(uri != NULL);
  replace_uri(&config->documents_dir, uri);
}
