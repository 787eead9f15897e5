// See page_events.h.
#include "shell/page_events.h"

#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/bridge_message.h"
#include "shell/main_thread.h"

namespace qv::shell {
namespace {

// Collects scripts from emitting threads under mutex_ and evaluates them in batches on the main
// thread. emit posts a DrainTask only when none is pending, and drain takes the whole queue at
// once. The task's shared_ptr keeps the object alive until drain has run, so a shared_ptr must own
// it before emit is called.
struct DrainTask {
  std::shared_ptr<PageEvents> events;
};

}  // namespace

void PageEvents::emit(std::string_view channel, std::string_view payload_json) {
  auto script = event_script(channel, payload_json);
  if (!script.ok()) {
    std::fprintf(stderr, "Quorvel: event on %.*s dropped: %s\n", static_cast<int>(channel.size()), channel.data(),
                 script.error().c_str());
    return;
  }
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script).value());
    schedule = !drain_scheduled_;
    drain_scheduled_ = true;
  }
  if (!schedule) return;
  // One drain at a time keeps events in emission order.
  auto* task = new DrainTask{shared_from_this()};
  post_to_main_thread(
      [](gpointer data) -> gboolean {
        static_cast<DrainTask*>(data)->events->drain();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<DrainTask*>(data); });
}

void PageEvents::attach(void* web_view) {
  std::lock_guard lock(mutex_);
  web_view_ = web_view;
}

void PageEvents::drain() {
  std::deque<std::string> scripts;
  void* view = nullptr;
  {
    std::lock_guard lock(mutex_);
    scripts.swap(scripts_);
    // Cleared under the lock that empties the queue: an earlier emit has its script in this batch,
    // a later one posts a new drain.
    drain_scheduled_ = false;
    view = web_view_;
  }
  // The batch has already left the queue, so without a view it is lost, not kept for a later
  // attach.
  if (view == nullptr) return;
  for (const std::string& script : scripts) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace qv::shell
