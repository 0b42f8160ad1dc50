// Start-up of the toolkit, taps on insensitive widgets, icon sizes and the
// display names of locations.
#include "keltor.h"

#include <string>

#include "kp-holders.h"
#include "kp-i18n.h"

/* ---- taps on insensitive widgets --------------------------------------- */

namespace {

// Where the widget lies on the screen: a widget without a window of its own
// is placed by its allocation inside its parent's window.
bool widget_contains(GtkWidget *widget, gdouble x_root, gdouble y_root)
{
  if (!gtk_widget_get_mapped(widget) || widget->window == nullptr)
    return false;
  gint x = 0, y = 0;
  gdk_window_get_origin(widget->window, &x, &y);
  if (!gtk_widget_get_has_window(widget)) {
    x += widget->allocation.x;
    y += widget->allocation.y;
  }
  return x_root >= x && x_root < x + widget->allocation.width && y_root >= y &&
         y_root < y + widget->allocation.height;
}

struct ChildSearch {
  gdouble x_root;
  gdouble y_root;
  GtkWidget *found;
};

void find_child_at(GtkWidget *child, gpointer data)
{
  auto *search = static_cast<ChildSearch *>(data);
  if (search->found == nullptr && widget_contains(child, search->x_root, search->y_root))
    search->found = child;
}

// The widget a tap on an insensitive widget belongs to: the outermost one on
// the way from the top-level window down to the deepest widget under the
// pointer that was made insensitive itself (a tap on a label inside an
// insensitive button belongs to the button), or NULL when all are sensitive.
GtkWidget *insensitive_target(GtkWidget *event_widget, gdouble x_root, gdouble y_root)
{
  if (!gtk_widget_is_sensitive(event_widget)) {
    GtkWidget *outermost = event_widget;
    for (GtkWidget *up = event_widget; up != nullptr; up = up->parent)
      if (!gtk_widget_get_sensitive(up))
        outermost = up;
    return outermost;
  }
  GtkWidget *widget = event_widget;
  while (GTK_IS_CONTAINER(widget)) {
    ChildSearch search{x_root, y_root, nullptr};
    gtk_container_forall(GTK_CONTAINER(widget), find_child_at, &search);
    if (search.found == nullptr)
      break;
    widget = search.found;
    if (!gtk_widget_get_sensitive(widget))
      return widget;
  }
  return nullptr;
}

guint insensitive_press_signal = 0;

// The buttons (a bit each) whose press went to an insensitive widget: the
// tap explains, it never acts, so its release and the double or triple press
// of a quick second tap go nowhere either, even when the explanation made
// the widget sensitive meanwhile.
guint swallowed_buttons = 0;

guint button_bit(const GdkEvent *event) { return 1u << MIN(event->button.button, 31u); }

void keltor_event_handler(GdkEvent *event, gpointer)
{
  switch (event->type) {
    case GDK_BUTTON_PRESS: {
      GtkWidget *widget = gtk_get_event_widget(event);
      GtkWidget *target = widget != nullptr
                              ? insensitive_target(widget, event->button.x_root,
                                                   event->button.y_root)
                              : nullptr;
      // Behind a modal dialog nothing answers a tap, not even this way.
      GtkWidget *grab = gtk_grab_get_current();
      if (target != nullptr &&
          (grab == nullptr || target == grab || gtk_widget_is_ancestor(target, grab))) {
        swallowed_buttons |= button_bit(event);
        g_signal_emit(target, insensitive_press_signal, 0);
        return;
      }
      swallowed_buttons &= ~button_bit(event);
      break;
    }
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      if ((swallowed_buttons & button_bit(event)) != 0)
        return;
      break;
    case GDK_BUTTON_RELEASE:
      if ((swallowed_buttons & button_bit(event)) != 0) {
        swallowed_buttons &= ~button_bit(event);
        return;
      }
      break;
    default:
      break;
  }
  gtk_main_do_event(event);
}

/* ---- finger-sized controls ----------------------------------------------- */

// A finger needs this much height to hit a control on the touch screen.
constexpr gint kFingerHeight = 48;

void (*menu_item_size_request)(GtkWidget *, GtkRequisition *) = nullptr;

// GTK has no style for the height of a menu item: the items of every menu
// (the application menu, the lists of combo boxes) ask for a finger's height;
// separators and tear-off items, which hold no child, stay thin. The text
// stays centred, as GTK gives the child the item's whole height.
void finger_menu_item_size_request(GtkWidget *widget, GtkRequisition *requisition)
{
  menu_item_size_request(widget, requisition);
  if (gtk_bin_get_child(GTK_BIN(widget)) != nullptr)
    requisition->height = MAX(requisition->height, kFingerHeight);
}

// Subclasses made afterwards inherit the height (or chain up to it).
void make_menu_items_finger_sized()
{
  auto *klass = static_cast<GtkWidgetClass *>(g_type_class_ref(GTK_TYPE_MENU_ITEM));
  menu_item_size_request = klass->size_request;
  klass->size_request = finger_menu_item_size_request;
}

// The icons of the program are installed in the default icon theme; the
// programs and tests of a build tree find them in the build's icon directory
// named by this variable.
constexpr const char *kIconDirVariable = "VESK_BACKUP_ICON_DIR";

// The device's look: the buttons of dialogs are big enough for a finger.
constexpr const char *kToolkitStyle =
    "style \"keltor-button-row\" {\n"
    "  GtkButtonBox::child-min-width = 120\n"
    "  GtkButtonBox::child-min-height = 48\n"
    "}\n"
    "class \"GtkButtonBox\" style \"keltor-button-row\"\n";

}  // namespace

/* ---- start-up ------------------------------------------------------------ */

gboolean keltor_init(int *argc, char ***argv)
{
  if (!gtk_init_check(argc, argv))
    return FALSE;
  if (insensitive_press_signal == 0) {
    insensitive_press_signal =
        g_signal_new("insensitive_press", GTK_TYPE_WIDGET, G_SIGNAL_RUN_FIRST, 0, nullptr,
                     nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
    gdk_event_handler_set(keltor_event_handler, nullptr, nullptr);
    gtk_rc_parse_string(kToolkitStyle);
    make_menu_items_finger_sized();
    const char *icons = g_getenv(kIconDirVariable);
    if (icons != nullptr && *icons != '\0')
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons);
  }
  return TRUE;
}

/* ---- icon sizes ---------------------------------------------------------- */

gint keltor_get_icon_pixel_size(GtkIconSize size)
{
  gint width = 0, height = 0;
  if (!gtk_icon_size_lookup(size, &width, &height)) {
    g_critical("%s: unknown icon size %d", G_STRFUNC, static_cast<int>(size));
    return 0;
  }
  return MAX(width, height);
}

/* ---- display names of locations ---------------------------------------- */

struct _KeltorFileSystemInfo {
  char *display_name;
};

namespace {

// The path without trailing slashes ("/" stays).
std::string trimmed_path(const char *path)
{
  std::string p = path;
  while (p.size() > 1 && p.back() == '/')
    p.pop_back();
  return p;
}

}  // namespace

KeltorFileSystemInfo *keltor_file_system_info_new(const gchar *uri, GError **error)
{
  g_return_val_if_fail(uri != NULL, NULL);
  if (!g_str_has_prefix(uri, "file://")) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "Not a local location: %s", uri);
    return nullptr;
  }
  kp::CharPtr path(g_filename_from_uri(uri, nullptr, error));
  if (path == nullptr)
    return nullptr;

  std::string location = trimmed_path(path.get());
  const char *docs = g_getenv("MYDOCSDIR");
  auto *info = g_new0(KeltorFileSystemInfo, 1);
  if (docs != nullptr && *docs != '\0' && trimmed_path(docs) == location)
    info->display_name = g_strdup(_C("ckdg_va_documents"));
  else if (location == "/")
    info->display_name = g_strdup("/");
  else {
    kp::CharPtr base(g_path_get_basename(location.c_str()));
    info->display_name = g_filename_display_name(base.get());
  }
  return info;
}

const gchar *keltor_file_system_info_get_display_name(KeltorFileSystemInfo *info)
{
  g_return_val_if_fail(info != NULL, NULL);
  return info->display_name;
}

void keltor_file_system_info_free(KeltorFileSystemInfo *info)
{
  if (info == nullptr)
    return;
  g_free(info->display_name);
  g_free(info);
}
