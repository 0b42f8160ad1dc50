// Draws the program's icons as PNG files of the icon theme's layout:
//   make-icons OUTDIR SIZE...  writes OUTDIR/<SIZE>x<SIZE>/apps/<name>.png
// Each icon is drawn on a 48-unit grid and scaled, so every size is sharp.
#include <cairo.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Leaves the outline as the current path for the caller to fill or stroke. Only the corners are
// drawn; cairo joins each arc to the next with a straight side. With y pointing down, growing
// angles run clockwise, starting at the top right. r must not exceed half the shorter side.
void rounded_rect(cairo_t *cr, double x, double y, double w, double h, double r)
{
  // Without a new sub-path, cairo would draw a line from the previous point to the first arc.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Uses up the current path. The fill has to preserve it for the stroke, which then clears it. The
// outline is the fill colour at 55 percent, so blue 0.85 becomes 0.4675, and its width lies half
// inside and half outside the shape.
void fill_and_outline(cairo_t *cr, double r, double g, double b)
{
  cairo_set_source_rgb(cr, r, g, b);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, r * 0.55, g * 0.55, b * 0.55);
  cairo_set_line_width(cr, 2.5);
  cairo_stroke(cr);
}

// A drawer under an arrow that points into it: data going into safe keeping.
void draw_backup(cairo_t *cr)
{
  rounded_rect(cr, 5, 24, 38, 19, 3);
  fill_and_outline(cr, 0.25, 0.50, 0.85);
  cairo_set_source_rgb(cr, 0.95, 0.97, 1.0);
  rounded_rect(cr, 17, 31, 14, 4, 1.5);
  cairo_fill(cr);

  // Drawn after the drawer because the tip, at y 27, reaches 3 units below the drawer's top edge
  // at 24 and must cover it.
  cairo_move_to(cr, 19, 4);
  cairo_line_to(cr, 29, 4);
  cairo_line_to(cr, 29, 15);
  cairo_line_to(cr, 36, 15);
  cairo_line_to(cr, 24, 27);
  cairo_line_to(cr, 12, 15);
  cairo_line_to(cr, 19, 15);
  cairo_close_path(cr);
  fill_and_outline(cr, 0.30, 0.70, 0.30);
}

// A memory card: a dark body with a cut corner and gold contacts.
void draw_card(cairo_t *cr)
{
  cairo_move_to(cr, 10, 4);
  cairo_line_to(cr, 31, 4);
  cairo_line_to(cr, 40, 13);
  cairo_line_to(cr, 40, 44);
  cairo_line_to(cr, 10, 44);
  cairo_close_path(cr);
  fill_and_outline(cr, 0.30, 0.32, 0.38);
  cairo_set_source_rgb(cr, 0.90, 0.75, 0.25);
  // Contacts 4 units wide start at x 14, 20, 26 and 32; one fill paints all four.
  for (int i = 0; i < 4; i++)
    cairo_rectangle(cr, 14 + i * 6, 8, 4, 9);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.85, 0.87, 0.92);
  rounded_rect(cr, 14, 26, 22, 13, 2);
  cairo_fill(cr);
}

// A padlock.
void draw_lock(cairo_t *cr)
{
  cairo_set_line_width(cr, 6);
  cairo_set_source_rgb(cr, 0.50, 0.52, 0.56);
  // As the end angle is smaller than the start, cairo adds a full turn to it: the arc runs from
  // the left over the top to (34, 19). The legs go down to y 24, where the body, drawn later from
  // y 22, hides their ends.
  cairo_arc(cr, 24, 19, 10, M_PI, 0);
  cairo_line_to(cr, 34, 24);
  cairo_move_to(cr, 14, 24);
  cairo_line_to(cr, 14, 19);
  cairo_stroke(cr);

  rounded_rect(cr, 7, 22, 34, 23, 3);
  fill_and_outline(cr, 0.95, 0.70, 0.15);
  cairo_set_source_rgb(cr, 0.35, 0.25, 0.05);
  cairo_arc(cr, 24, 31, 3.5, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_rectangle(cr, 22.5, 32, 3, 8);
  cairo_fill(cr);
}

struct Icon {
  const char *name;
  void (*draw)(cairo_t *);
};

// The name becomes the file name, so a new icon takes a drawing function and a row here.
constexpr Icon kIcons[] = {
    {"qgn_list_backup", draw_backup},
    {"qgn_list_gene_mmc", draw_card},
    {"qgn_list_password_protected", draw_lock},
};

bool write_icon(const Icon &icon, int size, const std::string &dir)
{
  cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t *cr = cairo_create(surface);
  // Drawing functions work in 48 units whatever the size: at 96 pixels the factor is 2 and the
  // 2.5-unit outline comes out 5 pixels wide.
  cairo_scale(cr, size / 48.0, size / 48.0);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  icon.draw(cr);
  cairo_destroy(cr);
  std::string path = dir + "/" + icon.name + ".png";
  // Cairo keeps errors in the object, so a surface that could not be created is reported here too.
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "make-icons: %s: %s\n", path.c_str(), cairo_status_to_string(status));
    return false;
  }
  return true;
}

}  // namespace

// Returns 2 for bad arguments and 1 for a failed write. It stops at the first failure, and icons
// written before it stay.
int main(int argc, char **argv)
{
  if (argc < 3) {
    std::fprintf(stderr, "usage: make-icons OUTDIR SIZE...\n");
    return 2;
  }
  for (int i = 2; i < argc; i++) {
    int size = std::atoi(argv[i]);
    // Text that is not a number comes out of atoi as 0 and is refused here.
    if (size <= 0) {
      std::fprintf(stderr, "make-icons: bad size %s\n", argv[i]);
      return 2;
    }
    std::string dir = std::string(argv[1]) + "/" + argv[i] + "x" + argv[i] + "/apps";
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
      std::perror(dir.c_str());
      return 1;
    }
    for (const Icon &icon : kIcons)
      if (!write_icon(icon, size, dir))
        return 1;
  }
  // Frees cairo's static caches, which is allowed only once every surface and context is
  // destroyed, as write_icon has done by now.
  cairo_debug_reset_static_data();
  return 0;
}
