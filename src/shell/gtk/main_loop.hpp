#pragma once
// Getting work onto the GTK main thread from any thread.

#include <functional>

namespace quorva::shell::gtk::main_loop {

// Queues `fn` on the default main context. Always queues, also on the main thread: g_main_context_invoke
// would run it on a worker that happens to acquire an idle context, which GTK must never see.
void post(std::move_only_function<void()> fn);

}  // namespace quorva::shell::gtk::main_loop
