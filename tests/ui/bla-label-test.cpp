// The two-line label on a real X server: what it paints is compared with a
// plain GTK label that shows the expected text in the same font and width.
#include "bla-label.h"

#include <cstring>
#include <memory>

#include "kp-test-glib-log.h"
#include "kp-test-gui.h"

namespace gui = kp::test::gui;

namespace {

// A fixed-pitch font, so that a line's capacity in characters is known.
constexpr const char *kFont = "Monospace 10";

// The label under test and its plain reference both get this font, so a difference in their pixels
// can't come from the font. GTK keeps its own copy of the description, which is why it can be
// freed here.
void set_font(GtkWidget *widget)
{
  PangoFontDescription *font = pango_font_description_from_string(kFont);
  gtk_widget_modify_font(widget, font);
  pango_font_description_free(font);
}

// Owns one reference to the pixbuf and compares images by content. It is handed on through a
// pointer, since a copy would release the same reference twice.
struct Pixels {
  explicit Pixels(GdkPixbuf *p) : pixbuf(p) {}
  ~Pixels()
  {
    if (pixbuf != nullptr)
      g_object_unref(pixbuf);
  }
  bool operator==(const Pixels &o) const
  {
    // A failed grab equals nothing, not even another failed grab, so two missing images can't pass
    // as a match.
    if (pixbuf == nullptr || o.pixbuf == nullptr)
      return false;
    int h = gdk_pixbuf_get_height(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    // The bytes of a row that hold pixels. Rows may be padded: 71 pixels of 3 channels take 213
    // bytes, while the stride may be 216. The padding has no defined content, so each image is
    // stepped by its own stride and 213 bytes are compared.
    int row = gdk_pixbuf_get_width(pixbuf) * gdk_pixbuf_get_n_channels(pixbuf);
    if (h != gdk_pixbuf_get_height(o.pixbuf) || row != gdk_pixbuf_get_width(o.pixbuf) *
                                                          gdk_pixbuf_get_n_channels(o.pixbuf))
      return false;
    for (int y = 0; y < h; y++)
      if (memcmp(gdk_pixbuf_get_pixels(pixbuf) + y * stride,
                 gdk_pixbuf_get_pixels(o.pixbuf) + y * gdk_pixbuf_get_rowstride(o.pixbuf),
                 row) != 0)
        return false;
    return true;
  }
  GdkPixbuf *pixbuf;
};

// A window at (0, y) that holds the widget at the given width.
GtkWidget *window_with(GtkWidget *widget, int y, int width)
{
  // A popup window bypasses the window manager, which could otherwise move or resize it.
  GtkWidget *window = gtk_window_new(GTK_WINDOW_POPUP);
  set_font(widget);
  gtk_widget_set_size_request(widget, width, -1);
  gtk_container_add(GTK_CONTAINER(window), widget);
  gtk_window_move(GTK_WINDOW(window), 0, y);
  gtk_widget_show_all(window);
  return window;
}

// Reads what the server shows, so the window must be mapped, painted and uncovered, and the area
// must lie inside it. A failed read leaves a null pixbuf.
std::unique_ptr<Pixels> grab(GtkWidget *window, int width, int height)
{
  return std::make_unique<Pixels>(gdk_pixbuf_get_from_drawable(
      nullptr, window->window, gdk_drawable_get_colormap(window->window), 0, 0, 0, 0, width,
      height));
}

// Averages over ten digits, so that rounding to whole pixels weighs less than with one; the
// division rounds down, 83 pixels giving 8.
int char_width()
{
  PangoContext *context = gdk_pango_context_get();
  PangoLayout *layout = pango_layout_new(context);
  PangoFontDescription *font = pango_font_description_from_string(kFont);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "0123456789", -1);
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  return width / 10;
}

}  // namespace

TEST(BlaLabel, ShowsTwoLinesAtMostAndCutsTheRestWithAnEllipsis)
{
  KP_START_GUI(display);
  const int cw = char_width();
  ASSERT_GT(cw, 0);
  struct Case {
    int chars;  // characters a line holds
    const char *text;
    const char *shown;
  } cases[] = {
      {10, "one two", "one two"},
      {10, "aaaa bbbb cccc", "aaaa bbbb cccc"},
      {10, "aaaa bbbb cccc dddd", "aaaa bbbb cccc dddd"},
      // The second line is full: three characters make room for the ellipsis.
      {10, "aaaa bbbb cccc dddd eeee", "aaaa bbbb cccc dd\u2026"},
      // Words cut at a character: the ellipsis takes the place of the hyphen.
      {10, "aaaabbbbccccddddeeeeffff", "aaaabbbbccccddddee\u2026"},
      // It has room: the ellipsis follows the two lines.
      {10, "aaaa bbbb cc dddddddddd", "aaaa bbbb cc \u2026"},
      // Two characters or fewer: nothing to cut.
      {1, "abc", "ab\u2026"},
      {1, "a b c", "a\u2026"},
      // A line break of the text stays.
      {10, "first\nsecond\nthird", "first\nsecond\u2026"},
      {10, "", ""},
  };
  for (const Case &c : cases) {
    // One pixel more than the characters need: at 8 pixels each, ten take 80 and the line gets 81,
    // too little for an eleventh.
    int width = c.chars * cw + 1;
    GtkWidget *bla = bla_label_new(c.text);
    GtkWidget *reference = gtk_label_new(c.shown);
    // A GTK label centres its text by default, while the comparison needs it at the top left.
    gtk_misc_set_alignment(GTK_MISC(reference), 0.0, 0.0);
    gtk_label_set_line_wrap(GTK_LABEL(reference), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(reference), PANGO_WRAP_WORD_CHAR);
    GtkWidget *shown = window_with(bla, 0, width);
    int height = bla->requisition.height;
    GtkWidget *expected = window_with(reference, 200, width);
    // A one-line text such as "one two" would give the reference a lower window. Both must cover
    // the same height for the grabs to be comparable.
    gtk_widget_set_size_request(expected, -1, height);
    // Both windows have to be laid out and painted before their allocation and pixels are read.
    gui::flush();
    EXPECT_EQ(bla->allocation.height, height) << c.text;
    EXPECT_EQ(*grab(shown, width, height), *grab(expected, width, height))
        << "\"" << c.text << "\" at " << c.chars << " characters a line should show \""
        << c.shown << "\"";
    // What the label holds and a screen reader reads is the whole text.
    EXPECT_STREQ(bla_label_get_text(BLA_LABEL(bla)), c.text);
    EXPECT_EQ(gui::accessible_name(bla), c.text);
    // Destroying a window also destroys the label in it and clears the place for the next case.
    gtk_widget_destroy(shown);
    gtk_widget_destroy(expected);
  }
}

TEST(BlaLabel, AsksForExactlyTwoLinesWhateverItsText)
{
  KP_START_GUI(display);
  // The line break forces two lines at any width, which gives the expected height in the current
  // font without a fixed number.
  GtkWidget *plain = gtk_label_new("x\nx");
  set_font(plain);
  GtkRequisition two_lines;
  gtk_widget_size_request(plain, &two_lines);
  for (const char *text : {"", "short", "a long text that wraps over many lines of the label "
                                        "and on and on, much longer than two lines can hold"}) {
    GtkWidget *bla = bla_label_new(text);
    set_font(bla);
    GtkRequisition size;
    gtk_widget_size_request(bla, &size);
    EXPECT_EQ(size.height, two_lines.height) << text;
    // The label was put in no container, so its reference is still floating and must be sunk
    // before it is released.
    g_object_ref_sink(bla);
    g_object_unref(bla);
  }
  g_object_ref_sink(plain);
  g_object_unref(plain);
}

TEST(BlaLabel, TextPropertyAndArgumentChecks)
{
  KP_START_GUI(display);
  // A null text stays null when read back and is kept apart from "".
  GtkWidget *bla = bla_label_new(nullptr);
  g_object_ref_sink(bla);
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(bla), "BlaLabel");
  EXPECT_EQ(bla_label_get_text(BLA_LABEL(bla)), nullptr);
  GParamSpec *spec = g_object_class_find_property(G_OBJECT_GET_CLASS(bla), "text");
  ASSERT_NE(spec, nullptr);
  EXPECT_STREQ(g_param_spec_get_nick(spec), "Text");
  EXPECT_STREQ(g_param_spec_get_blurb(spec), "Label text");

  int notified = 0;
  g_signal_connect(bla, "notify::text",
                   G_CALLBACK(+[](GObject *, GParamSpec *, gpointer n) { ++*static_cast<int *>(n); }),
                   &notified);
  // One change must give one notification, whether made through the property here or through the
  // setter below, which brings the count to 2.
  g_object_set(bla, "text", "Contacts, Documents", nullptr);
  EXPECT_EQ(notified, 1);
  char *text = nullptr;
  g_object_get(bla, "text", &text, nullptr);
  EXPECT_STREQ(text, "Contacts, Documents");
  g_free(text);
  bla_label_set_text(BLA_LABEL(bla), nullptr);
  EXPECT_EQ(bla_label_get_text(BLA_LABEL(bla)), nullptr);
  EXPECT_EQ(notified, 2);

  // Has to exist before the two wrong calls, so that their critical messages are caught and
  // counted.
  kp::test::GLibLogCapture log;
  GtkWidget *other = gtk_label_new("plain");
  g_object_ref_sink(other);
  // A plain cast, because the checking macro BLA_LABEL would log a warning of its own. The setter
  // and the getter each refuse the foreign widget with one critical message, hence 2, and its text
  // stays "plain".
  bla_label_set_text(reinterpret_cast<BlaLabel *>(other), "x");
  EXPECT_EQ(bla_label_get_text(reinterpret_cast<BlaLabel *>(other)), nullptr);
  EXPECT_EQ(log.count(G_LOG_LEVEL_CRITICAL, "BLA_IS_LABEL (label)"), 2);
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(other)), "plain");
  g_object_unref(other);
  g_object_unref(bla);
}
