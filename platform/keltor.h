// Stand-in for the device's mobile UI toolkit and its file-manager library,
// on plain GTK+ 2. Grouped by widget: start-up, the toolkit window, the
// program object, banners, notes, password dialogs, captions, icon sizes and
// the display names of locations.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

/* ------------------------------------------------------------------------
 * Start-up: initialises GTK+ (gtk_init_check) and the toolkit's additions to
 * it, among them the signal "insensitive_press" (no arguments, no return
 * value), which every GtkWidget emits when it is tapped while insensitive.
 * Such a tap only explains: its press and release reach no widget, even one
 * that a handler of the signal made sensitive. The toolkit's look makes
 * dialog buttons and menu items (the application menu's, a combo box's
 * list) at least 48 pixels high, a finger's size.
 * FALSE when the display cannot be opened. Call it once, before any widget
 * is made.
 */
gboolean keltor_init(int *argc, char ***argv);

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

/* ------------------------------------------------------------------------
 * Notes: modal dialogs (KeltorNote derives from GtkDialog) with a wrapped
 * text and the toolkit's buttons. The caller runs them with gtk_dialog_run
 * and destroys them.
 *  - confirmation: a yes button (GTK_RESPONSE_OK) and a no button
 *    (GTK_RESPONSE_CANCEL);
 *  - information: one button (GTK_RESPONSE_OK);
 *  - cancel with progress bar: the caller's bar under the text and a Cancel
 *    button (GTK_RESPONSE_CANCEL).
 * Property "description" (string, read-write): the text, replaceable at any
 * time. The parent may be NULL.
 */

#define KELTOR_TYPE_NOTE (keltor_note_get_type())
#define KELTOR_NOTE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), KELTOR_TYPE_NOTE, KeltorNote))
#define KELTOR_IS_NOTE(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), KELTOR_TYPE_NOTE))

typedef struct _KeltorNote KeltorNote;
typedef struct _KeltorNoteClass KeltorNoteClass;

struct _KeltorNote {
  GtkDialog parent;
};

struct _KeltorNoteClass {
  GtkDialogClass parent_class;
};

GType keltor_note_get_type(void);
GtkWidget *keltor_note_new_confirmation(GtkWindow *parent, const gchar *description);
GtkWidget *keltor_note_new_information(GtkWindow *parent, const gchar *description);
GtkWidget *keltor_note_new_cancel_with_progress_bar(GtkWindow *parent, const gchar *description,
                                                    GtkProgressBar *progressbar);
// Relabels the yes button (the only button of an information note).
void keltor_note_set_button_text(KeltorNote *note, const gchar *text);
// Relabels the yes and the no button of a confirmation note.
void keltor_note_set_button_texts(KeltorNote *note, const gchar *text_ok,
                                  const gchar *text_cancel);

/* ------------------------------------------------------------------------
 * Password dialogs (GtkDialog subclasses): OK (GTK_RESPONSE_OK) and Cancel
 * (GTK_RESPONSE_CANCEL). The entries hide what is typed and are cleared
 * when the dialog is destroyed.
 *  - set password: a new password typed twice; OK is sensitive only while
 *    both entries hold the same text and it is not empty;
 *  - get password: one entry for an existing password.
 * The returned text belongs to the dialog: copy it before destroying it.
 */

#define KELTOR_TYPE_SET_PASSWORD_DIALOG (keltor_set_password_dialog_get_type())
#define KELTOR_SET_PASSWORD_DIALOG(obj)                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), KELTOR_TYPE_SET_PASSWORD_DIALOG, KeltorSetPasswordDialog))
#define KELTOR_IS_SET_PASSWORD_DIALOG(obj)                                                   \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), KELTOR_TYPE_SET_PASSWORD_DIALOG))

typedef struct _KeltorSetPasswordDialog KeltorSetPasswordDialog;
typedef struct _KeltorSetPasswordDialogClass KeltorSetPasswordDialogClass;

struct _KeltorSetPasswordDialog {
  GtkDialog parent;
};

struct _KeltorSetPasswordDialogClass {
  GtkDialogClass parent_class;
};

GType keltor_set_password_dialog_get_type(void);
// modify_protection: the device's variant with a protection switch; this
// program always passes FALSE.
GtkWidget *keltor_set_password_dialog_new(GtkWindow *parent, gboolean modify_protection);
const gchar *keltor_set_password_dialog_get_password(KeltorSetPasswordDialog *dialog);

#define KELTOR_TYPE_GET_PASSWORD_DIALOG (keltor_get_password_dialog_get_type())
#define KELTOR_GET_PASSWORD_DIALOG(obj)                                                      \
  (G_TYPE_CHECK_INSTANCE_CAST((obj), KELTOR_TYPE_GET_PASSWORD_DIALOG, KeltorGetPasswordDialog))
#define KELTOR_IS_GET_PASSWORD_DIALOG(obj)                                                   \
  (G_TYPE_CHECK_INSTANCE_TYPE((obj), KELTOR_TYPE_GET_PASSWORD_DIALOG))

typedef struct _KeltorGetPasswordDialog KeltorGetPasswordDialog;
typedef struct _KeltorGetPasswordDialogClass KeltorGetPasswordDialogClass;

struct _KeltorGetPasswordDialog {
  GtkDialog parent;
};

struct _KeltorGetPasswordDialogClass {
  GtkDialogClass parent_class;
};

GType keltor_get_password_dialog_get_type(void);
// name_field: the device's variant that also shows a file name; this program
// always passes FALSE.
GtkWidget *keltor_get_password_dialog_new(GtkWindow *parent, gboolean name_field);
const gchar *keltor_get_password_dialog_get_password(KeltorGetPasswordDialog *dialog);

/* ------------------------------------------------------------------------
 * Captions: a row with a caption text beside a control; the captions of the
 * rows that share a size group line up. The control's accessible name is
 * the caption. icon may be NULL; status 0 is the plain row.
 */

typedef enum {
  KELTOR_CAPTION_OPTIONAL = 0,
  KELTOR_CAPTION_MANDATORY = 1,
} KeltorCaptionStatus;

GtkWidget *keltor_caption_new(GtkSizeGroup *group, const gchar *value, GtkWidget *control,
                              GtkWidget *icon, KeltorCaptionStatus status);

/* Pixel size of a GTK icon size (the larger of its width and height). */
gint keltor_get_icon_pixel_size(GtkIconSize size);

/* ------------------------------------------------------------------------
 * Display names of locations (the file-manager library): the documents
 * folder ($MYDOCSDIR) is named as the device names it, in the user's
 * language; any other location by its base name. uri is "file://" and a
 * local path; NULL when it is no such URI.
 */

typedef struct _KeltorFileSystemInfo KeltorFileSystemInfo;

KeltorFileSystemInfo *keltor_file_system_info_new(const gchar *uri, GError **error);
const gchar *keltor_file_system_info_get_display_name(KeltorFileSystemInfo *info);
void keltor_file_system_info_free(KeltorFileSystemInfo *info);

G_END_DECLS
