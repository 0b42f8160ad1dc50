// Where a restore may write the files of a category: the places this device
// backs the category up from now, and the table of the privileged helper.
// Private to the restore side of the zip archiver.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "kp-backup-locations.h"
#include "kp-category.h"

namespace kp::restore {

// Where a destination lies for the category being restored.
enum class Where {
  OUTSIDE,  // no place of the category: nothing is written there
  ABOVE,    // a directory on the way to a place: passed through, nothing made
  INSIDE,   // a place, or within one
  HELPER,   // placed by the privileged helper, within its table
};

class Places {
 public:
  // The category's places: its locations as the location files give them
  // now (each with all below it), the documents directory for the
  // categories that documents are sorted into, the configuration database's
  // directory for settings; the helper's table for settings, applications
  // and bookmarks. Nothing at or below a card's backups directory.
  Places(KpBackupLocations *locations, KpCategory category, GFile *gconf_dir);

  // Where the absolute path ("" stands for "/") lies. A path within a place
  // and on the way to another is within.
  Where where(const std::string &path) const;
  // Whether the directory open as fd is a card's backups directory, by its
  // device and inode, whatever the path that reached it.
  bool is_refused(int fd) const;

 private:
  std::vector<std::string> inside_;
  std::vector<std::string> helper_files_;
  std::vector<std::string> helper_dirs_;
  std::vector<std::string> refused_;
  std::vector<std::pair<dev_t, ino_t>> refused_ids_;
};

// Whether the privileged helper places the destination of this category
// (a system file the application's user may not write).
bool is_helper_destination(KpCategory category, const char *path);

}  // namespace kp::restore
