/*
 * Draws a text on at most two wrapped lines and puts an ellipsis where the rest was cut off.
 * Setting the text only stores a copy and queues a resize. The size allocation that follows lays
 * the text out for the width it is given, cuts it if need be and leaves the result in one shared
 * PangoLayout, which the expose handler then draws as it is. The stored text is never shortened,
 * so a wider allocation can show more of it again.
 */
#include "bla-label.h"

#include <string>

namespace {

constexpr const char *kEllipsis = "\u2026";

struct BlaLabelPrivate {
  char *text;
  PangoLayout *layout;
  // In pixels, measured again at each allocation before the text is laid out.
  int ellipsis_width;
};

enum { PROP_0, PROP_TEXT };

}  // namespace

// This stays outside the anonymous namespaces because the macro declares bla_label_class_init and
// bla_label_init as static functions at this scope, and their definitions below must match. It
// comes before label_private, which needs the generated private accessor.
G_DEFINE_TYPE_WITH_PRIVATE(BlaLabel, bla_label, GTK_TYPE_WIDGET)

namespace {

BlaLabelPrivate *label_private(BlaLabel *label)
{
  return static_cast<BlaLabelPrivate *>(bla_label_get_instance_private(label));
}

void bla_label_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  switch (id) {
    case PROP_TEXT:
      // Goes through the public setter, so the accessible name and the resize are handled the same
      // way for both routes.
      bla_label_set_text(BLA_LABEL(object), g_value_get_string(value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void bla_label_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  switch (id) {
    case PROP_TEXT:
      g_value_set_string(value, label_private(BLA_LABEL(object))->text);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

void bla_label_finalize(GObject *object)
{
  BlaLabelPrivate *priv = label_private(BLA_LABEL(object));
  g_object_unref(priv->layout);
  g_free(priv->text);
  G_OBJECT_CLASS(bla_label_parent_class)->finalize(object);
}

// Exactly two lines of the widget's font.
void bla_label_size_request(GtkWidget *widget, GtkRequisition *requisition)
{
  // A lone line break lays out as two empty lines, so the height is right whatever the text is,
  // and the width comes out as 0.
  PangoLayout *layout = gtk_widget_create_pango_layout(widget, "\n");
  pango_layout_get_pixel_size(layout, &requisition->width, &requisition->height);
  g_object_unref(layout);
}

// The width of the line's text with the white space it ends with: the
// ellipsis comes after that space, but a wrapped line's extents give the
// space no width.
int line_pixel_width(GtkWidget *widget, PangoLayoutLine *line, const char *text)
{
  // Copied because the line's bytes run on into the rest of the text without a terminator. The new
  // layout has no width set, so the copy is measured unwrapped.
  std::string line_text(text + line->start_index, line->length);
  PangoLayout *layout = gtk_widget_create_pango_layout(widget, line_text.c_str());
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  return width;
}

void bla_label_size_allocate(GtkWidget *widget, GtkAllocation *allocation)
{
  BlaLabelPrivate *priv = label_private(BLA_LABEL(widget));
  widget->allocation = *allocation;

  pango_layout_set_text(priv->layout, kEllipsis, -1);
  pango_layout_get_pixel_size(priv->layout, &priv->ellipsis_width, nullptr);

  const char *text = priv->text != nullptr ? priv->text : "";
  pango_layout_set_text(priv->layout, text, -1);
  pango_layout_set_width(priv->layout, allocation->width * PANGO_SCALE);
  // A text that fits stays in the layout whole, without an ellipsis.
  if (pango_layout_get_line_count(priv->layout) <= 2)
    return;

  // Both lines belong to the layout and are valid only until its text changes, so what is needed
  // from them is copied before the last pango_layout_set_text. Their indexes and lengths count
  // bytes, not characters.
  PangoLayoutLine *first = pango_layout_get_line_readonly(priv->layout, 0);
  PangoLayoutLine *second = pango_layout_get_line_readonly(priv->layout, 1);
  // The first line runs up to where the second begins, so that a line break
  // of the text itself stays between them.
  std::string shown(text + first->start_index, second->start_index - first->start_index);
  // The second line is taken by its own length, which leaves out a line break that ends it;
  // otherwise the ellipsis would land on a third line.
  shown.append(text + second->start_index, second->length);

  // With a width of 200 and an ellipsis of 12, a second line of 188 pixels or more loses its last
  // three characters to make room, while one of 187 keeps them all. The length check keeps the
  // three steps back inside the string, and stepping by whole characters never splits a UTF-8
  // sequence.
  if (line_pixel_width(widget, second, text) >= allocation->width - priv->ellipsis_width &&
      g_utf8_strlen(shown.c_str(), -1) > 2) {
    const char *end = shown.c_str() + shown.size();
    for (int i = 0; i < 3; i++)
      end = g_utf8_prev_char(end);
    shown.resize(end - shown.c_str());
  }
  shown += kEllipsis;
  pango_layout_set_text(priv->layout, shown.c_str(), -1);
}

gboolean bla_label_expose(GtkWidget *widget, GdkEventExpose *event)
{
  BlaLabelPrivate *priv = label_private(BLA_LABEL(widget));
  gtk_paint_layout(widget->style, widget->window, GTK_STATE_NORMAL, TRUE, &event->area, widget,
                   "label", widget->allocation.x, widget->allocation.y, priv->layout);
  return TRUE;
}

}  // namespace

static void bla_label_class_init(BlaLabelClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = bla_label_set_property;
  object_class->get_property = bla_label_get_property;
  object_class->finalize = bla_label_finalize;
  GtkWidgetClass *widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->size_request = bla_label_size_request;
  widget_class->size_allocate = bla_label_size_allocate;
  widget_class->expose_event = bla_label_expose;
  g_object_class_install_property(
      object_class, PROP_TEXT,
      g_param_spec_string("text", "Text", "Label text", nullptr, G_PARAM_READWRITE));
}

static void bla_label_init(BlaLabel *label)
{
  // Without a window of its own the widget draws on its parent's, which is why the expose handler
  // offsets by the allocation.
  gtk_widget_set_has_window(GTK_WIDGET(label), FALSE);
  BlaLabelPrivate *priv = label_private(label);
  priv->text = nullptr;
  priv->layout = gtk_widget_create_pango_layout(GTK_WIDGET(label), nullptr);
  pango_layout_set_wrap(priv->layout, PANGO_WRAP_WORD_CHAR);
  priv->ellipsis_width = 0;
}

GtkWidget *bla_label_new(const char *text)
{
  return GTK_WIDGET(g_object_new(BLA_TYPE_LABEL, "text", text, nullptr));
}

void bla_label_set_text(BlaLabel *label, const char *text)
{
  g_return_if_fail(BLA_IS_LABEL (label));
  BlaLabelPrivate *priv = label_private(label);
  // Copied before the old string is freed, so passing in the pointer from bla_label_get_text
  // works. NULL stays NULL.
  char *copy = g_strdup(text);
  g_free(priv->text);
  priv->text = copy;
  // A screen reader reads the whole text, cut or not.
  atk_object_set_name(gtk_widget_get_accessible(GTK_WIDGET(label)), copy != nullptr ? copy : "");
  g_object_notify(G_OBJECT(label), "text");
  gtk_widget_queue_resize(GTK_WIDGET(label));
}

const char *bla_label_get_text(BlaLabel *label)
{
  g_return_val_if_fail(BLA_IS_LABEL (label), NULL);
  return label_private(label)->text;
}
