/*
 * Finds the windows that carry the application title property and asks a chosen one to close
 * through a client message. A refresh opens the display on first use, looks at the root's children
 * and one level below them, and rebuilds both the entries and the list handed to callers. Until a
 * refresh has run, the list is empty and a close request does nothing. All state sits in one
 * static object without a lock, so calls must not overlap between threads.
 */
#include "kd-wm.h"

#include <X11/Xlib.h>

#include <memory>
#include <string>
#include <vector>

struct _KdWmEntryInfo {
  Window window = 0;
  std::string title;
};

// entries owns the infos; applications only points at them, in the same order, so the two must be
// rebuilt together. The unique_ptr keeps each info's address fixed while the vector grows.
struct _KdWm {
  Display *display = nullptr;
  std::vector<std::unique_ptr<KdWmEntryInfo>> entries;
  GList *applications = nullptr;
};

namespace {

// A window may go away while it is being looked at; that is no reason to end
// the program (Xlib's default handler would), and the toolkit's own handler
// must not see these errors either.
int ignore_x_error(Display *, XErrorEvent *) { return 0; }

// Must be created before the requests it is to cover. Xlib has one error handler for the whole
// process, so the old one is put back at the end.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display *display) : display_(display), old_(XSetErrorHandler(ignore_x_error))
  {
  }
  ~ErrorTrap()
  {
    // Errors arrive some time after their request. Waiting for the server here brings them in
    // while they are still ignored.
    XSync(display_, False);
    XSetErrorHandler(old_);
  }
  ErrorTrap(const ErrorTrap &) = delete;
  ErrorTrap &operator=(const ErrorTrap &) = delete;

 private:
  Display *display_;
  XErrorHandler old_;
};

// Returns true for an empty title as well, since the property's presence is what marks an
// application. The length limit counts 32-bit units, so at most 4096 bytes of a title are read.
bool read_title(Display *display, Window window, Atom property, std::string *title)
{
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success)
    return false;
  bool found = type != None && format == 8;
  if (found)
    title->assign(reinterpret_cast<const char *>(data), count);
  if (data != nullptr)
    XFree(data);
  return found;
}

// Returns the children bottom first, as XQueryTree does, or nothing if the window has gone
// meanwhile.
std::vector<Window> children_of(Display *display, Window window)
{
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  std::vector<Window> result;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children != nullptr) {
    result.assign(children, children + count);
    XFree(children);
  }
  return result;
}

void add_entry(KdWm *wm, Window window, std::string title)
{
  auto entry = std::make_unique<KdWmEntryInfo>();
  entry->window = window;
  entry->title = std::move(title);
  // Prepending avoids a walk to the list's end for each entry; the refresh reverses the list once
  // when it is done.
  wm->applications = g_list_prepend(wm->applications, entry.get());
  wm->entries.push_back(std::move(entry));
}

}  // namespace

KdWm *kd_wm_get_singleton(void)
{
  static KdWm wm;
  return &wm;
}

void kd_wm_update_client_list(KdWm *wm)
{
  g_return_if_fail(wm != NULL);
  g_list_free(wm->applications);
  wm->applications = nullptr;
  wm->entries.clear();
  // If the display cannot be opened, the list stays empty and the next refresh tries again.
  if (wm->display == nullptr)
    wm->display = XOpenDisplay(nullptr);
  if (wm->display == nullptr)
    return;

  Display *display = wm->display;
  ErrorTrap trap(display);
  Atom property = XInternAtom(display, KD_WM_APP_TITLE_PROPERTY, False);
  // Without a window manager the applications' windows are the root's
  // children; a reparenting window manager puts each into a frame of its own.
  for (Window top : children_of(display, DefaultRootWindow(display))) {
    std::string title;
    // A marked top-level window is taken as it is, and its children are not searched.
    if (read_title(display, top, property, &title)) {
      add_entry(wm, top, std::move(title));
      continue;
    }
    for (Window client : children_of(display, top))
      if (read_title(display, client, property, &title))
        add_entry(wm, client, std::move(title));
  }
  wm->applications = g_list_reverse(wm->applications);
}

GList *kd_wm_get_applications(KdWm *wm)
{
  g_return_val_if_fail(wm != NULL, NULL);
  return wm->applications;
}

const gchar *kd_wm_entry_info_get_app_name(KdWmEntryInfo *info)
{
  g_return_val_if_fail(info != NULL, NULL);
  // The text belongs to the entry and is gone after the next refresh.
  return info->title.empty() ? nullptr : info->title.c_str();
}

void kd_wm_close_application(KdWm *wm, KdWmEntryInfo *info)
{
  g_return_if_fail(wm != NULL);
  g_return_if_fail(info != NULL);
  if (wm->display == nullptr)
    return;
  Display *display = wm->display;
  ErrorTrap trap(display);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = info->window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 data is passed in longs, even where a long has 64 bits.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server sends the event to the client that created the window. The
  // trap's sync then pushes the request out before this function returns.
  XSendEvent(display, info->window, False, NoEventMask, &event);
}
