/*
 * Claims a name on the session bus and hands the method calls that reach the application's object
 * path to one callback. A filter in GDBus's worker thread picks those calls out and queues each as
 * a source on the chosen main context, where the callback runs and the reply is sent. The route
 * with path, context and callback is shared by the application's context, the filter and each
 * queued call, so it outlives whichever goes first. Initialization comes first; until a callback
 * is set, dispatched calls are answered with an error.
 */
#include "vesk.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "kp-holders.h"

namespace {

// What the connection's filter (in GDBus's worker thread) and the handler
// dispatch (in the context's main context) share. The filter reads only the
// immutable fields; the handler fields are used in the main context alone.
struct Route {
  // Path and main context are filled in before the filter is added and stay unchanged, which is
  // why the worker thread may read them without a lock.
  std::string path;
  GMainContext *main_context = nullptr;
  vesk_rpc_cb_f cb = nullptr;
  gpointer data = nullptr;

  // Runs when the last holder lets go, which may be a queued call that outlived the context.
  ~Route()
  {
    if (main_context != nullptr)
      g_main_context_unref(main_context);
  }
};

// One call on its way from the worker thread to the main context. It holds its own references, so
// the reply can still be sent after the application's context is gone.
struct PendingCall {
  std::shared_ptr<Route> route;
  kp::Ref<GDBusConnection> connection;
  kp::Ref<GDBusMessage> message;
};

constexpr const char *kBusName = "org.freedesktop.DBus";
constexpr const char *kBusPath = "/org/freedesktop/DBus";

// RequestName's flag and answers.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// The method with which a second start brings the running instance to the front.
constexpr const char *kTopMethod = "top_application";

// The connection takes its own reference to the reply, so the caller still drops its own. A failed
// send is only logged.
void send_reply(GDBusConnection *connection, GDBusMessage *reply)
{
  kp::Error error;
  if (!g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                      error.out()))
    g_warning("vesk: cannot send a reply: %s", error.message());
}

// Gives a floating one-element tuple, or null for an empty value, which leaves the reply without a
// body. A null string is sent as "", since a D-Bus string cannot be null.
GVariant *reply_body(const vesk_rpc_t &value)
{
  switch (value.type) {
    case VESK_TYPE_BOOLEAN:
      return g_variant_new("(b)", value.value.b);
    case VESK_TYPE_INT:
      return g_variant_new("(i)", value.value.i);
    case VESK_TYPE_DOUBLE:
      return g_variant_new("(d)", value.value.d);
    case VESK_TYPE_STRING:
      return g_variant_new("(s)", value.value.s != nullptr ? value.value.s : "");
    case VESK_TYPE_EMPTY:
      break;
  }
  return nullptr;
}

gboolean dispatch_call(gpointer user_data)
{
  auto *call = static_cast<PendingCall *>(user_data);
  GDBusMessage *message = call->message.get();
  bool wants_reply =
      (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0;

  // No handler is set yet, or it was removed while the call was queued. The error spares the
  // caller a wait until its timeout.
  if (call->route->cb == nullptr) {
    if (wants_reply) {
      auto reply = kp::adopt(g_dbus_message_new_method_error(
          message, "org.freedesktop.DBus.Error.UnknownMethod", "No handler for method %s",
          g_dbus_message_get_member(message)));
      send_reply(call->connection.get(), reply.get());
    }
    return G_SOURCE_REMOVE;
  }

  GVariant *body = g_dbus_message_get_body(message);
  // The callback gets a tuple even when the message has no body. ref_sink adds a reference to the
  // message's body but takes over the floating one of a new tuple, so the single unref below fits
  // both cases.
  GVariant *arguments = g_variant_ref_sink(body != nullptr ? body : g_variant_new("()"));
  vesk_rpc_t value{};
  value.type = VESK_TYPE_EMPTY;
  gint result = call->route->cb(g_dbus_message_get_interface(message),
                                g_dbus_message_get_member(message), arguments, call->route->data,
                                &value);
  g_variant_unref(arguments);

  if (wants_reply) {
    kp::Ref<GDBusMessage> reply;
    if (result == VESK_OK) {
      reply = kp::adopt(g_dbus_message_new_method_reply(message));
      // Setting the body sinks the floating variant, so it needs no unref here.
      if (GVariant *out = reply_body(value))
        g_dbus_message_set_body(reply.get(), out);
    } else {
      reply = kp::adopt(g_dbus_message_new_method_error(
          message, "com.fenra.vesk.Error.Failed", "Method %s failed (%d)",
          g_dbus_message_get_member(message), result));
    }
    send_reply(call->connection.get(), reply.get());
  }
  // A string result belongs to this function once the callback returns, and is freed even when the
  // call failed or no reply was wanted.
  if (value.type == VESK_TYPE_STRING)
    g_free(value.value.s);
  return G_SOURCE_REMOVE;
}

void free_call(gpointer user_data)
{
  std::unique_ptr<PendingCall>(static_cast<PendingCall *>(user_data));
}

// Runs in GDBus's worker thread: takes the calls on the application's path
// and leaves everything else to GDBus.
GDBusMessage *route_filter(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                           gpointer user_data)
{
  const auto &route = *static_cast<std::shared_ptr<Route> *>(user_data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), route->path.c_str()) != 0)
    return message;
  const char *interface = g_dbus_message_get_interface(message);
  // Standard interfaces such as org.freedesktop.DBus.Peer stay with GDBus. A call without an
  // interface is taken, so the callback can see a null interface.
  if (interface != nullptr && g_str_has_prefix(interface, "org.freedesktop.DBus."))
    return message;

  auto call = std::make_unique<PendingCall>();
  call->route = route;
  call->connection = kp::ref(connection);
  // The filter owns the message it is given: adopting it and returning null below consumes it. The
  // connection is only lent, hence the added reference.
  call->message = kp::adopt(message);
  GSource *source = g_idle_source_new();
  // Idle sources start at a lower priority; at the default one, calls do not wait behind idle
  // work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, dispatch_call, call.release(), free_call);
  g_source_attach(source, route->main_context);
  g_source_unref(source);
  return nullptr;
}

void free_route(gpointer user_data)
{
  std::unique_ptr<std::shared_ptr<Route>>(static_cast<std::shared_ptr<Route> *>(user_data));
}

bool call_bus(GDBusConnection *connection, const char *method, GVariant *parameters,
              guint32 *result)
{
  kp::Error error;
  // Blocks until the bus answers. The call consumes floating parameters and checks the reply's
  // type, so the unpacking below can rely on "(u)".
  GVariant *reply = g_dbus_connection_call_sync(connection, kBusName, kBusPath, kBusName, method,
                                                parameters, G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
  if (reply == nullptr) {
    g_warning("vesk: %s failed: %s", method, error.message());
    return false;
  }
  g_variant_get(reply, "(u)", result);
  g_variant_unref(reply);
  return true;
}

// Asks the process that owns the application's name to come to the front.
void top_running_instance(GDBusConnection *connection, const std::string &bus_name,
                          const std::string &path)
{
  kp::Error error;
  GVariant *reply = g_dbus_connection_call_sync(connection, bus_name.c_str(), path.c_str(),
                                                bus_name.c_str(), kTopMethod, nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
  if (reply == nullptr)
    g_warning("vesk: the running %s did not answer: %s", bus_name.c_str(), error.message());
  else
    g_variant_unref(reply);
}

}  // namespace

struct _VeskContext {
  std::string bus_name;
  kp::Ref<GDBusConnection> connection;
  std::shared_ptr<Route> route;
  guint filter_id = 0;
};

// An activated application is the one instance of its kind: when another
// process owns its name, that one is brought to the front and this process
// ends with status 0. Without activation (a tool that may run next to
// itself) the name is queued for.
vesk_context_t *vesk_initialize(const gchar *application, const gchar *version,
                                gboolean activation, GMainContext *main_context)
{
  g_return_val_if_fail(application != NULL, NULL);
  g_return_val_if_fail(version != NULL, NULL);

  auto context = std::make_unique<_VeskContext>();
  context->bus_name = std::string("com.fenra.") + application;
  auto route = std::make_shared<Route>();
  route->path = std::string("/com/fenra/") + application;
  // Both forms must be valid: "my-app" passes as a bus name but not as an object path, and "7zip"
  // the other way round, so both are refused.
  if (!g_dbus_is_name(context->bus_name.c_str()) ||
      !g_variant_is_object_path(route->path.c_str())) {
    g_warning("vesk: '%s' cannot name an application on the bus", application);
    return nullptr;
  }
  route->main_context =
      g_main_context_ref(main_context != nullptr ? main_context : g_main_context_default());

  kp::Error error;
  context->connection = kp::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!context->connection) {
    g_warning("vesk: cannot connect to the session bus: %s", error.message());
    return nullptr;
  }
  guint32 owner = 0;
  if (!call_bus(context->connection.get(), "RequestName",
                g_variant_new("(su)", context->bus_name.c_str(), activation ? kDoNotQueue : 0u),
                &owner))
    return nullptr;
  // With kDoNotQueue, a name held by another process gives 3, neither 1 nor 4, and this start ends
  // here. Without activation a queued answer, 2, is accepted.
  if (activation && owner != kPrimaryOwner && owner != kAlreadyOwner) {
    top_running_instance(context->connection.get(), context->bus_name, route->path);
    g_dbus_connection_flush_sync(context->connection.get(), nullptr, nullptr);
    std::exit(0);
  }

  context->route = route;
  // The filter gets its own heap-held share of the route, which free_route deletes.
  context->filter_id = g_dbus_connection_add_filter(
      context->connection.get(), route_filter,
      std::make_unique<std::shared_ptr<Route>>(route).release(), free_route);
  return context.release();
}

// Call it in the main context's thread, as it clears the handler fields without a lock. The filter
// goes first, so that no further calls are queued while the handler is cleared and the name
// released.
void vesk_deinitialize(vesk_context_t *context)
{
  g_return_if_fail(context != NULL);
  std::unique_ptr<_VeskContext> owned(context);
  g_dbus_connection_remove_filter(owned->connection.get(), owned->filter_id);
  // Calls already taken from the bus find no handler any more.
  owned->route->cb = nullptr;
  owned->route->data = nullptr;
  guint32 released = 0;
  call_bus(owned->connection.get(), "ReleaseName", g_variant_new("(s)", owned->bus_name.c_str()),
           &released);
}

// The connection is borrowed from the context; take a reference to keep it longer.
GDBusConnection *vesk_get_dbus_connection(vesk_context_t *context)
{
  g_return_val_if_fail(context != NULL, NULL);
  return context->connection.get();
}

// There is one handler at a time: a second call replaces the first.
vesk_return_t vesk_rpc_set_default_cb_f(vesk_context_t *context, vesk_rpc_cb_f cb, gpointer data)
{
  g_return_val_if_fail(context != NULL, VESK_INVALID);
  g_return_val_if_fail(cb != NULL, VESK_INVALID);
  context->route->cb = cb;
  context->route->data = data;
  return VESK_OK;
}

vesk_return_t vesk_rpc_unset_default_cb_f(vesk_context_t *context, vesk_rpc_cb_f cb,
                                          gpointer data)
{
  g_return_val_if_fail(context != NULL, VESK_INVALID);
  g_return_val_if_fail(cb != NULL, VESK_INVALID);
  // Both callback and data must match, so an owner that was replaced cannot remove its successor:
  // after setting A and then B, unsetting A gives VESK_INVALID and B stays.
  if (context->route->cb != cb || context->route->data != data)
    return VESK_INVALID;
  context->route->cb = nullptr;
  context->route->data = nullptr;
  return VESK_OK;
}
