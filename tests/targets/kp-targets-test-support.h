// Small helpers of the target tests: backups written by hand, URIs of local
// paths, and running the real main loop until something has happened.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "kp-holders.h"
#include "kp-test.h"

namespace kp::test {

inline std::string uri_of(const std::string &path)
{
  kp::CharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  return uri.get();
}

inline std::string metadata(long timestamp)
{
  return "<backup-metadata>\n  <size>10</size>\n  <number-of-files>1</number-of-files>\n"
         "  <timestamp>" + std::to_string(timestamp) +
         "</timestamp>\n  <protected>false</protected>\n"
         "  <device-version>R3XR_1</device-version>\n  <categories>\n    <media>\n"
         "      <size>10</size>\n      <number-of-files>1</number-of-files>\n    </media>\n"
         "  </categories>\n</backup-metadata>\n";
}

// A backup directory "<backups_dir>/<name>" with a valid metadata file.
inline void write_backup(const std::string &backups_dir, const std::string &name, long timestamp)
{
  write_file(backups_dir + "/" + name + "/backup.metadata", metadata(timestamp), 0600);
}

// Iterates the default main context until done() holds or a generous
// deadline (a guard against a hang, not a measurement) has passed.
inline bool iterate_until(const std::function<bool()> &done, int seconds = 30)
{
  gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  guint tick = g_timeout_add(50, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Lets the main loop deliver what is already pending.
inline void drain_main_loop()
{
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace kp::test
