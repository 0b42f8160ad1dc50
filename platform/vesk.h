// Stand-in for the device's application framework: the application context
// made from the application's name, its session-bus connection and the default
// handler of the method calls addressed to the application.
//
// On the session bus the context owns "com.fenra.<application>" and hands every
// method call on the object path "/com/fenra/<application>" (any interface but
// the bus's own standard ones) to the default handler, in the main context given
// at initialisation. The handler's reply value becomes the method's reply.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct _VeskContext vesk_context_t;

// Results of the framework's calls.
typedef enum {
  VESK_OK = 0,
  VESK_ERROR = -1,
  VESK_INVALID = -2,
} vesk_return_t;

// Kinds of a reply value; VESK_TYPE_EMPTY (0) replies without a value.
typedef enum {
  VESK_TYPE_EMPTY = 0,
  VESK_TYPE_BOOLEAN,
  VESK_TYPE_INT,
  VESK_TYPE_DOUBLE,
  VESK_TYPE_STRING,
} vesk_rpc_type_t;

typedef struct {
  vesk_rpc_type_t type;
  union {
    gboolean b;
    gint32 i;
    gdouble d;
    gchar *s;  // g_free'd by the framework after the reply is sent
  } value;
} vesk_rpc_t;

// Receives the interface and method name, the call's arguments (a tuple),
// the user data given at registration, and the reply value to fill (it starts
// out empty). Returns VESK_OK; anything else answers the call with an error.
typedef gint (*vesk_rpc_cb_f)(const gchar *interface, const gchar *method, GVariant *arguments,
                              gpointer data, vesk_rpc_t *retval);

// Connects to the session bus and owns the application's name there. With
// activation, when another process owns the name already, that one is sent
// the method "top_application" (its handler brings its window to the front)
// and this process exits with status 0; without, the name is queued for. The
// application name is one D-Bus name element ("backup"). Activation tells that
// the program may be started by the bus; handlers run in main_context, or in
// the default main context when that is NULL. NULL when the session bus cannot
// be reached or the arguments are unusable.
vesk_context_t *vesk_initialize(const gchar *application, const gchar *version,
                                gboolean activation, GMainContext *main_context);
// Releases the name and the connection and frees the context.
void vesk_deinitialize(vesk_context_t *context);
// The context's session-bus connection, borrowed.
GDBusConnection *vesk_get_dbus_connection(vesk_context_t *context);

vesk_return_t vesk_rpc_set_default_cb_f(vesk_context_t *context, vesk_rpc_cb_f cb, gpointer data);
// Removes the handler registered with the same function and data.
vesk_return_t vesk_rpc_unset_default_cb_f(vesk_context_t *context, vesk_rpc_cb_f cb,
                                          gpointer data);

G_END_DECLS
