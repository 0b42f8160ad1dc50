// A text widget that wraps its text over at most two lines and, when the
// text is longer, cuts it and ends it with "…". It asks for exactly two lines
// of height and takes its width from its container. Property "text".
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define BLA_TYPE_LABEL (bla_label_get_type())
#define BLA_LABEL(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), BLA_TYPE_LABEL, BlaLabel))
#define BLA_IS_LABEL(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), BLA_TYPE_LABEL))

typedef struct _BlaLabel BlaLabel;
typedef struct _BlaLabelClass BlaLabelClass;

struct _BlaLabel {
  GtkWidget parent;
};

struct _BlaLabelClass {
  GtkWidgetClass parent_class;
};

GType bla_label_get_type(void);
GtkWidget *bla_label_new(const char *text);
void bla_label_set_text(BlaLabel *label, const char *text);
// The label's own string (may be NULL), not a copy.
const char *bla_label_get_text(BlaLabel *label);

G_END_DECLS
