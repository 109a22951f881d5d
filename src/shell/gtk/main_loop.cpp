/*
 * Wraps a move-only callable in a one-shot GLib source that runs it once and then deletes it.
 */
#include "shell/gtk/main_loop.hpp"

#include <glib.h>

namespace quorva::shell::gtk::main_loop {

namespace {

using Task = std::move_only_function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

void post(std::move_only_function<void()> fn) {
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where steady event traffic could hold the task back.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new Task(std::move(fn)), free_task);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace quorva::shell::gtk::main_loop
