// Hands work to the GTK main thread: the function runs from the default main
// context's loop, never inline on the calling thread (g_main_context_invoke
// would run it on a thread that happens to be able to acquire the context,
// e.g. before the loop starts). Any thread.
#pragma once

#include <glib.h>

namespace qv::shell {

inline void post_to_main_thread(GSourceFunc function, gpointer data, GDestroyNotify destroy) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, function, data, destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace qv::shell
