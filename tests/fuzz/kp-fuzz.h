// What the fuzz targets share: quiet logging that still stops on a failed
// argument check, and a scratch directory per process for readers that only
// read from a path.
#pragma once

#include <glib.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "kp-holders.h"

namespace kp::fuzz {

// Warnings about bad input are expected by the thousand and only slow the
// run; a critical is a failed argument check, a fault of the caller. One is
// libgsf's own: its zip reader unrefs the NULL date it makes of an impossible
// DOS date (our readers take times from the central directory themselves).
inline GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField *fields, gsize n_fields,
                                   gpointer)
{
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
    for (gsize i = 0; i < n_fields; i++) {
      if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0 &&
          g_str_has_prefix(static_cast<const char *>(fields[i].value),
                           "g_date_time_unref: assertion 'datetime != NULL' failed"))
        return G_LOG_WRITER_HANDLED;
    }
    g_log_writer_standard_streams(level, fields, n_fields, nullptr);
    abort();
  }
  return G_LOG_WRITER_HANDLED;
}

inline void quiet_logs()
{
  g_log_set_writer_func(log_writer, nullptr, nullptr);
}

// A directory below TMPDIR (or /tmp) made once per process and removed at its
// end; parallel runs each have their own.
class Scratch {
 public:
  Scratch()
  {
    kp::CharPtr dir(g_dir_make_tmp("kp-fuzz-XXXXXX", nullptr));
    if (!dir)
      abort();
    path_ = dir.get();
    the_path() = path_;
    atexit(remove_all);
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  const std::string &path() const { return path_; }

  // The path of a name below the directory, its parent directories made.
  std::string make(const std::string &relative) const
  {
    std::string full = path_;
    full += '/';
    full += relative;
    kp::CharPtr parent(g_path_get_dirname(full.c_str()));
    if (g_mkdir_with_parents(parent.get(), 0700) != 0)
      abort();
    return full;
  }

  // Writes the input as the whole content of the file at relative, in place
  // and without the flush to storage that g_file_set_contents makes.
  std::string write(const std::string &relative, const uint8_t *data, size_t size) const
  {
    std::string full = make(relative);
    kp::Fd fd(open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || ::write(fd.get(), data, size) != static_cast<ssize_t>(size))
      abort();
    return full;
  }

 private:
  static std::string &the_path()
  {
    static std::string path;
    return path;
  }

  static void remove_all()
  {
    if (the_path().empty())
      return;
    const char *argv[] = {"rm", "-rf", "--", the_path().c_str(), nullptr};
    g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                 nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::string path_;
};

}  // namespace kp::fuzz
