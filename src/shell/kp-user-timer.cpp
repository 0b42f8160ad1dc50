/*
 * Switches a unit of the user's systemd manager on or off by running systemctl, in a blocking and
 * an asynchronous form. Both start the process through start_systemctl, which looks for the
 * manager and the program first, and both judge its end with check_exit. The asynchronous form
 * carries the outcome in a GTask, which on_communicated completes and the finish function unpacks.
 */
#include "kp-user-timer.h"

#include "kp-holders.h"

namespace {

// systemctl would otherwise wait for a manager that is not there, or fall
// back on the system's.
bool have_user_manager()
{
  // A relative or unset runtime directory counts as no manager, since the socket path is built
  // from it.
  const char *runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/')
    return false;
  kp::CharPtr socket(g_build_filename(runtime, "systemd", "private", nullptr));
  return g_file_test(socket.get(), G_FILE_TEST_EXISTS);
}

// The subprocess that does it, or NULL with the reason.
GSubprocess *start_systemctl(const char *unit, gboolean enabled, GError **error)
{
  if (!have_user_manager()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
                        "No systemd user manager runs for this user");
    return nullptr;
  }
  kp::CharPtr systemctl(g_find_program_in_path("systemctl"));
  if (!systemctl) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "systemctl is not installed");
    return nullptr;
  }
  // Only stderr is piped, because its text becomes the error message; "--now" makes enable also
  // start the unit and disable also stop it.
  return g_subprocess_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE),
      error, systemctl.get(), "--user", "--quiet", enabled ? "enable" : "disable", "--now", unit,
      nullptr);
}

gboolean check_exit(GSubprocess *process, const char *complaint, GError **error)
{
  // The exit status has a meaning only after a normal exit, so that is asked first; a process
  // ended by a signal counts as failed.
  if (g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0)
    return TRUE;
  // Stripping drops the final newline, and a complaint left empty also drops the ": " from the
  // message.
  kp::CharPtr said(g_strstrip(g_strdup(complaint != nullptr ? complaint : "")));
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "systemctl --user failed%s%s",
              said.get()[0] != '\0' ? ": " : "", said.get());
  return FALSE;
}

void on_communicated(GObject *source, GAsyncResult *result, gpointer data)
{
  // Takes over the task reference passed as data, so it is released on each way out.
  kp::Ref<GTask> task(G_TASK(data));
  GSubprocess *process = G_SUBPROCESS(source);
  char *complaint = nullptr;
  GError *error = nullptr;
  if (!g_subprocess_communicate_utf8_finish(process, result, nullptr, &complaint, &error)) {
    g_task_return_error(task.get(), error);
    return;
  }
  kp::CharPtr held(complaint);
  if (!check_exit(process, complaint, &error))
    g_task_return_error(task.get(), error);
  else
    g_task_return_boolean(task.get(), TRUE);
}

}  // namespace

gboolean kp_user_timer_set_enabled(const char *unit, gboolean enabled, GError **error)
{
  g_return_val_if_fail(unit != NULL, FALSE);
  kp::Ref<GSubprocess> process(start_systemctl(unit, enabled, error));
  if (!process)
    return FALSE;
  char *complaint = nullptr;
  if (!g_subprocess_communicate_utf8(process.get(), nullptr, nullptr, nullptr, &complaint, error))
    return FALSE;
  kp::CharPtr held(complaint);
  return check_exit(process.get(), complaint, error);
}

void kp_user_timer_set_enabled_async(const char *unit, gboolean enabled,
                                     GAsyncReadyCallback callback, gpointer user_data)
{
  g_return_if_fail(unit != NULL);
  // A failure to start is also reported through the task, so the callback runs later from the main
  // context and never inside this call.
  GTask *task = g_task_new(nullptr, nullptr, callback, user_data);
  GError *error = nullptr;
  GSubprocess *process = start_systemctl(unit, enabled, &error);
  if (process == nullptr) {
    g_task_return_error(task, error);
    g_object_unref(task);
    return;
  }
  g_subprocess_communicate_utf8_async(process, nullptr, nullptr, on_communicated, task);
  // The pending operation holds its own reference to the process, so this one can go.
  g_object_unref(process);
}

gboolean kp_user_timer_set_enabled_finish(GAsyncResult *result, GError **error)
{
  g_return_val_if_fail(G_IS_TASK(result), FALSE);
  return g_task_propagate_boolean(G_TASK(result), error);
}
