/*
 * Builds, on plain GTK+ 2, a top-level window that pops up a menu, a single shared object that
 * tracks such windows, and short messages that close themselves. The program object learns about
 * its windows through signals connected in keltor_program_add_window, and from them keeps a title
 * mark on each realized window and a cached "is-topmost" flag. Banners share one list, which
 * decides how far a new one is moved out of the way. Menus, windows and banners can be destroyed
 * early, so each part clears its pointers, handlers or timer on "destroy".
 */
#include "keltor.h"

#include <gdk/gdkkeysyms.h>

#include <cstring>

#include "kd-wm.h"

/* ---- toolkit window ---------------------------------------------------- */

namespace {

struct KeltorWindowPrivate {
  GtkMenu *menu;
};

}  // namespace

G_DEFINE_TYPE_WITH_PRIVATE(KeltorWindow, keltor_window, GTK_TYPE_WINDOW)

namespace {

KeltorWindowPrivate *window_private(KeltorWindow *window)
{
  return static_cast<KeltorWindowPrivate *>(keltor_window_get_instance_private(window));
}

// Safe to repeat: GTK can emit "destroy" more than once on one object, and later calls find the
// field null. The field is cleared before the menu is destroyed, so code that runs during the
// destruction sees no menu. The window's own reference keeps the object alive until the final
// unref.
void drop_menu(KeltorWindow *window)
{
  KeltorWindowPrivate *priv = window_private(window);
  if (priv->menu == nullptr)
    return;
  GtkMenu *menu = priv->menu;
  priv->menu = nullptr;
  gtk_widget_destroy(GTK_WIDGET(menu));
  g_object_unref(menu);
}

void popup_menu(KeltorWindow *window, guint button, guint32 time)
{
  GtkMenu *menu = window_private(window)->menu;
  // The null position function opens the menu at the pointer. Button 0 tells GTK that no mouse
  // button started it, as with F4. Callers have already checked that a menu is set.
  gtk_menu_popup(menu, nullptr, nullptr, nullptr, nullptr, button, time);
}

gboolean keltor_window_key_press(GtkWidget *widget, GdkEventKey *event)
{
  KeltorWindow *window = KELTOR_WINDOW(widget);
  // Tested before the parent class, which passes keys on to the focused widget, so F4 does not
  // reach that widget while a menu is set.
  if (event->keyval == GDK_F4 && window_private(window)->menu != nullptr) {
    popup_menu(window, 0, event->time);
    return TRUE;
  }
  return GTK_WIDGET_CLASS(keltor_window_parent_class)->key_press_event(widget, event);
}

gboolean keltor_window_button_press(GtkWidget *widget, GdkEventButton *event)
{
  KeltorWindow *window = KELTOR_WINDOW(widget);
  // A double click also sends a GDK_2BUTTON_PRESS event; the type test keeps it from opening the
  // menu again.
  if (event->button == 3 && event->type == GDK_BUTTON_PRESS &&
      window_private(window)->menu != nullptr) {
    popup_menu(window, event->button, event->time);
    return TRUE;
  }
  auto chain = GTK_WIDGET_CLASS(keltor_window_parent_class)->button_press_event;
  // The parent class may leave this slot empty, so it is tested before the call.
  return chain != nullptr ? chain(widget, event) : FALSE;
}

void keltor_window_destroy(GtkObject *object)
{
  drop_menu(KELTOR_WINDOW(object));
  GTK_OBJECT_CLASS(keltor_window_parent_class)->destroy(object);
}

}  // namespace

static void keltor_window_class_init(KeltorWindowClass *klass)
{
  GtkWidgetClass *widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->key_press_event = keltor_window_key_press;
  widget_class->button_press_event = keltor_window_button_press;
  GTK_OBJECT_CLASS(klass)->destroy = keltor_window_destroy;
}

static void keltor_window_init(KeltorWindow *window)
{
  window_private(window)->menu = nullptr;
  // GDK delivers only the events in a window's mask; without this, right clicks on the window
  // itself would not arrive.
  gtk_widget_add_events(GTK_WIDGET(window), GDK_BUTTON_PRESS_MASK);
}

GtkWidget *keltor_window_new(void)
{
  return GTK_WIDGET(g_object_new(KELTOR_TYPE_WINDOW, "type", GTK_WINDOW_TOPLEVEL, nullptr));
}

void keltor_window_set_menu(KeltorWindow *window, GtkMenu *menu)
{
  g_return_if_fail(KELTOR_IS_WINDOW (window));
  g_return_if_fail(menu == NULL || GTK_IS_MENU (menu));
  // Setting the same menu again must stop here, because drop_menu would destroy the very menu
  // about to be installed.
  if (menu != nullptr && window_private(window)->menu == menu)
    return;
  drop_menu(window);
  if (menu == nullptr)
    return;
  // Takes over a floating reference or adds one to a menu already owned; drop_menu gives it back.
  window_private(window)->menu = GTK_MENU(g_object_ref_sink(menu));
  gtk_menu_attach_to_widget(menu, GTK_WIDGET(window), nullptr);
}

GtkMenu *keltor_window_get_menu(KeltorWindow *window)
{
  g_return_val_if_fail(KELTOR_IS_WINDOW (window), NULL);
  return window_private(window)->menu;
}

/* ---- program object ---------------------------------------------------- */

namespace {

struct KeltorProgramPrivate {
  // Borrowed pointers: on_window_destroy must take each window out before its memory goes.
  GSList *windows;
  gboolean is_topmost;
  gboolean can_hibernate;
};

enum { PROP_0, PROP_IS_TOPMOST, PROP_CAN_HIBERNATE };

}  // namespace

G_DEFINE_TYPE_WITH_PRIVATE(KeltorProgram, keltor_program, G_TYPE_OBJECT)

namespace {

KeltorProgramPrivate *program_private(KeltorProgram *program)
{
  return static_cast<KeltorProgramPrivate *>(keltor_program_get_instance_private(program));
}

// Scans the whole list, since one window losing focus says nothing of the others. When focus moves
// between two registered windows, the loss can arrive first, so listeners may see FALSE and then
// TRUE.
void update_topmost(KeltorProgram *program)
{
  KeltorProgramPrivate *priv = program_private(program);
  gboolean topmost = FALSE;
  for (GSList *l = priv->windows; l != nullptr; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data)))
      topmost = TRUE;
  if (topmost == priv->is_topmost)
    return;
  // Stored before the notification, so that handlers reading the property get the new value.
  priv->is_topmost = topmost;
  g_object_notify(G_OBJECT(program), "is-topmost");
}

// The window-manager client finds the application's windows by this mark.
void mark_window(GtkWidget *widget)
{
  // The property lives on the GDK window, which exists only once the widget is realized. An
  // earlier title change is not lost: on_window_realize writes the title current by then.
  if (!gtk_widget_get_realized(widget))
    return;
  const char *title = gtk_window_get_title(GTK_WINDOW(widget));
  if (title == nullptr)
    title = "";
  // With format 8 the length counts bytes, not characters: "é" counts 2.
  gdk_property_change(widget->window, gdk_atom_intern_static_string(KD_WM_APP_TITLE_PROPERTY),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar *>(title), static_cast<gint>(strlen(title)));
}

void on_window_realize(GtkWidget *widget, gpointer) { mark_window(widget); }

void on_window_title(GObject *object, GParamSpec *, gpointer) { mark_window(GTK_WIDGET(object)); }

void on_window_active(GObject *, GParamSpec *, gpointer program)
{
  update_topmost(KELTOR_PROGRAM(program));
}

void on_window_destroy(GtkWidget *widget, gpointer program)
{
  KeltorProgramPrivate *priv = program_private(KELTOR_PROGRAM(program));
  // Removed before update_topmost runs, so a dying window that was active no longer counts.
  priv->windows = g_slist_remove(priv->windows, widget);
  // Matches by data, so it drops the four handlers of keltor_program_add_window together.
  g_signal_handlers_disconnect_by_data(widget, program);
  update_topmost(KELTOR_PROGRAM(program));
}

void keltor_program_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  KeltorProgramPrivate *priv = program_private(KELTOR_PROGRAM(object));
  switch (id) {
    case PROP_IS_TOPMOST:
      g_value_set_boolean(value, priv->is_topmost);
      break;
    case PROP_CAN_HIBERNATE:
      g_value_set_boolean(value, priv->can_hibernate);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void keltor_program_set_property(GObject *object, guint id, const GValue *value,
                                 GParamSpec *pspec)
{
  switch (id) {
    case PROP_CAN_HIBERNATE:
      // Goes through the public setter for the same normalising. g_object_set itself notifies even
      // when the value is unchanged; a direct setter call does not.
      keltor_program_set_can_hibernate(KELTOR_PROGRAM(object), g_value_get_boolean(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

}  // namespace

static void keltor_program_class_init(KeltorProgramClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = keltor_program_get_property;
  object_class->set_property = keltor_program_set_property;
  g_object_class_install_property(
      object_class, PROP_IS_TOPMOST,
      g_param_spec_boolean("is-topmost", "Is topmost",
                           "Whether a window of the program is in front", FALSE,
                           G_PARAM_READABLE));
  g_object_class_install_property(
      object_class, PROP_CAN_HIBERNATE,
      g_param_spec_boolean("can-hibernate", "Can hibernate",
                           "Whether the platform may stop the program in the background", TRUE,
                           G_PARAM_READWRITE));
}

static void keltor_program_init(KeltorProgram *program)
{
  KeltorProgramPrivate *priv = program_private(program);
  priv->windows = nullptr;
  priv->is_topmost = FALSE;
  // The property is not a construct one, so GObject does not apply its declared default; the two
  // must agree.
  priv->can_hibernate = TRUE;
}

// Created on first use and kept for the life of the process. The caller gets a borrowed pointer
// and must not unref it.
KeltorProgram *keltor_program_get_instance(void)
{
  static KeltorProgram *program = nullptr;
  if (program == nullptr)
    program = KELTOR_PROGRAM(g_object_new(KELTOR_TYPE_PROGRAM, nullptr));
  return program;
}

void keltor_program_add_window(KeltorProgram *program, KeltorWindow *window)
{
  g_return_if_fail(KELTOR_IS_PROGRAM (program));
  g_return_if_fail(KELTOR_IS_WINDOW (window));
  KeltorProgramPrivate *priv = program_private(program);
  // A second registration would connect every handler twice.
  if (g_slist_find(priv->windows, window) != nullptr)
    return;
  priv->windows = g_slist_prepend(priv->windows, window);
  g_signal_connect(window, "realize", G_CALLBACK(on_window_realize), program);
  g_signal_connect(window, "notify::title", G_CALLBACK(on_window_title), program);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_window_active), program);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), program);
  // The window may already be realized or active, in which case those signals have passed; both
  // states are picked up here.
  mark_window(GTK_WIDGET(window));
  update_topmost(program);
}

gboolean keltor_program_get_is_topmost(KeltorProgram *program)
{
  g_return_val_if_fail(KELTOR_IS_PROGRAM (program), FALSE);
  return program_private(program)->is_topmost;
}

void keltor_program_set_can_hibernate(KeltorProgram *program, gboolean can_hibernate)
{
  g_return_if_fail(KELTOR_IS_PROGRAM (program));
  KeltorProgramPrivate *priv = program_private(program);
  // gboolean is an int: 2 becomes 1 here, so it equals a stored TRUE and causes no notification.
  can_hibernate = can_hibernate ? TRUE : FALSE;
  if (priv->can_hibernate == can_hibernate)
    return;
  priv->can_hibernate = can_hibernate;
  g_object_notify(G_OBJECT(program), "can-hibernate");
}

gboolean keltor_program_get_can_hibernate(KeltorProgram *program)
{
  g_return_val_if_fail(KELTOR_IS_PROGRAM (program), FALSE);
  return program_private(program)->can_hibernate;
}

/* ---- banners ----------------------------------------------------------- */

namespace {

constexpr guint kBannerSeconds = 3;
constexpr const char *kBannerTimeout = "keltor-banner-timeout";
constexpr gint kBannerGap = 4;

// The banners on screen, oldest first: a new one goes beside them.
GSList *shown_banners = nullptr;

gboolean banner_expired(gpointer banner)
{
  // Cleared first, so that on_banner_destroy, run by the next line, leaves this running source to
  // be ended by the return value.
  g_object_set_data(G_OBJECT(banner), kBannerTimeout, nullptr);
  gtk_widget_destroy(GTK_WIDGET(banner));
  return G_SOURCE_REMOVE;
}

void on_banner_destroy(GtkWidget *banner, gpointer)
{
  // A nonzero id means the banner is going before its time; the pending timer would otherwise call
  // banner_expired on a dead widget.
  guint id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(banner), kBannerTimeout));
  if (id != 0)
    g_source_remove(id);
  g_object_set_data(G_OBJECT(banner), kBannerTimeout, nullptr);
  shown_banners = g_slist_remove(shown_banners, banner);
}

// Centres the banner just above the window it belongs to, where it hides
// nothing of it, or along the window's top edge when there is no room above
// (a window of the whole screen); banners already shown stay readable, the
// new one goes beyond them.
void place_banner(GtkWindow *banner, GtkWindow *parent)
{
  GtkRequisition size;
  gtk_widget_size_request(GTK_WIDGET(banner), &size);
  // Sums every shown banner, whichever window it belongs to. With two of height 30, stack is 2 *
  // (30 + 4) = 68.
  gint stack = 0;
  for (GSList *l = shown_banners; l != nullptr; l = l->next) {
    GtkRequisition other;
    gtk_widget_size_request(GTK_WIDGET(l->data), &other);
    stack += other.height + kBannerGap;
  }
  // Without a realized parent the banner is centred on the screen's width, and y = 0 always leads
  // to the lower placement.
  gint x = 0, y = 0, width = gdk_screen_get_width(gtk_window_get_screen(banner));
  if (parent != nullptr && gtk_widget_get_realized(GTK_WIDGET(parent))) {
    gtk_window_get_position(parent, &x, &y);
    gint height = 0;
    gtk_window_get_size(parent, &width, &height);
  }
  // With stack 68 and height 30, a parent at y 200 gives 200 - 4 - 68 - 30 = 98. At y 50 the
  // result is -52, so the banner goes to 50 + 8 + 68 = 126.
  gint above = y - kBannerGap - stack - size.height;
  gtk_window_move(banner, x + (width - size.width) / 2,
                  above >= 0 ? above : y + 2 * kBannerGap + stack);
}

}  // namespace

GtkWidget *keltor_banner_show_information(GtkWidget *widget, const gchar * /*icon_name*/,
                                          const gchar *text)
{
  g_return_val_if_fail(widget == NULL || GTK_IS_WIDGET (widget), NULL);
  g_return_val_if_fail(text != NULL, NULL);

  GtkWindow *parent = nullptr;
  if (widget != nullptr) {
    GtkWidget *toplevel = gtk_widget_get_toplevel(widget);
    // For a widget not yet placed in a window, GTK returns its topmost ancestor, which need not be
    // a window.
    if (GTK_IS_WINDOW(toplevel))
      parent = GTK_WINDOW(toplevel);
  }

  GtkWidget *banner = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_widget_set_name(banner, "keltor-banner");
  if (parent != nullptr)
    gtk_window_set_transient_for(GTK_WINDOW(banner), parent);
  GtkWidget *frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_OUT);
  GtkWidget *label = gtk_label_new(text);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Also breaks inside a word too long for a line, such as a path.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_misc_set_padding(GTK_MISC(label), 12, 8);
  gtk_container_add(GTK_CONTAINER(frame), label);
  gtk_container_add(GTK_CONTAINER(banner), frame);
  // Shows the contents but not the banner: hidden children would not count in the size that
  // place_banner asks for.
  gtk_widget_show_all(frame);
  // Must come before the banner joins shown_banners, or its own height would be added to the
  // stack, and before it is shown, so that it does not appear elsewhere first.
  place_banner(GTK_WINDOW(banner), parent);

  guint id = g_timeout_add_seconds(kBannerSeconds, banner_expired, banner);
  g_object_set_data(G_OBJECT(banner), kBannerTimeout, GUINT_TO_POINTER(id));
  g_signal_connect(banner, "destroy", G_CALLBACK(on_banner_destroy), nullptr);
  shown_banners = g_slist_append(shown_banners, banner);
  gtk_widget_show(banner);
  // The timer destroys the banner after about three seconds, so a caller that keeps this pointer
  // must watch for "destroy".
  return banner;
}
