// Stand-in for the device's mobile UI toolkit, on plain GTK+ 2. Grouped by
// widget: the program object, the toolkit window, banners.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

/* ------------------------------------------------------------------------
 * Toolkit window: a GTK top-level window with an application menu, which
 * opens with the device's menu key (F4) or a right click on the window.
 */

#define KELTOR_TYPE_WINDOW (keltor_window_get_type())
#define KELTOR_WINDOW(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), KELTOR_TYPE_WINDOW, KeltorWindow))
#define KELTOR_IS_WINDOW(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KELTOR_TYPE_WINDOW))

typedef struct _KeltorWindow KeltorWindow;
typedef struct _KeltorWindowClass KeltorWindowClass;

struct _KeltorWindow {
  GtkWindow parent;
};

struct _KeltorWindowClass {
  GtkWindowClass parent_class;
};

GType keltor_window_get_type(void);
GtkWidget *keltor_window_new(void);
// The window takes the menu (a floating reference is sunk) and destroys it
// with itself or when another menu replaces it; NULL removes the menu.
void keltor_window_set_menu(KeltorWindow *window, GtkMenu *menu);
GtkMenu *keltor_window_get_menu(KeltorWindow *window);

/* ------------------------------------------------------------------------
 * Program object: the process-wide record of the application's windows.
 * A registered window is marked on the display as the application's main
 * window, carrying its title, so that the window-manager client (kd-wm.h)
 * lists it. Property "is-topmost" (boolean, read-only): TRUE while one of
 * the registered windows is the active one. Property "can-hibernate"
 * (boolean): whether the platform may stop the application in the background.
 */

#define KELTOR_TYPE_PROGRAM (keltor_program_get_type())
#define KELTOR_PROGRAM(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), KELTOR_TYPE_PROGRAM, KeltorProgram))
#define KELTOR_IS_PROGRAM(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KELTOR_TYPE_PROGRAM))

typedef struct _KeltorProgram KeltorProgram;
typedef struct _KeltorProgramClass KeltorProgramClass;

struct _KeltorProgram {
  GObject parent;
};

struct _KeltorProgramClass {
  GObjectClass parent_class;
};

GType keltor_program_get_type(void);
// The process-wide program object, owned by the toolkit.
KeltorProgram *keltor_program_get_instance(void);
void keltor_program_add_window(KeltorProgram *program, KeltorWindow *window);
gboolean keltor_program_get_is_topmost(KeltorProgram *program);
void keltor_program_set_can_hibernate(KeltorProgram *program, gboolean can_hibernate);
gboolean keltor_program_get_can_hibernate(KeltorProgram *program);

/* ------------------------------------------------------------------------
 * Banners: a short message in a small undecorated window at the top of the
 * widget's top-level window, which closes itself after a few seconds. The
 * icon name is not shown. Returns the banner window (named "keltor-banner"),
 * owned by the toolkit.
 */

GtkWidget *keltor_banner_show_information(GtkWidget *widget, const gchar *icon_name,
                                          const gchar *text);

G_END_DECLS
