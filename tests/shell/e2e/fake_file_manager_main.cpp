// A fake desktop file manager for the application's end-to-end test: owns
// org.freedesktop.FileManager1 on the session bus given by
// DBUS_SESSION_BUS_ADDRESS and writes each call it answers as one line
// "Method uri" to standard output (flushed), after a first line "ready" once
// it owns the name. Ends when its standard input closes, so it never outlives
// the test that started it.
//
//   fake_file_manager
#include <gio/gio.h>

#include <cstdio>

namespace {

const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const char* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  const char* uri = nullptr;
  while (g_variant_iter_next(uris, "&s", &uri)) std::printf("%s %s\n", method, uri);
  std::fflush(stdout);
  g_variant_iter_free(uris);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

gboolean on_stdin_closed(GIOChannel*, GIOCondition, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "fake_file_manager: no session bus: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_dbus_node_info_unref(info);
  // 4: do not queue; 1 in the answer: the name is ours.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  } else {
    g_error_free(error);
  }
  if (result != 1) {
    std::fprintf(stderr, "fake_file_manager: could not own org.freedesktop.FileManager1\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR | G_IO_IN), on_stdin_closed, loop);
  g_main_loop_run(loop);
  g_io_channel_unref(input);
  g_main_loop_unref(loop);
  g_object_unref(bus);
  return 0;
}
