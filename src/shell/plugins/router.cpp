/*
 * Takes a page call through the access check and then picks a thread for it by plugin name. Store
 * work is posted to a strand, opener and updater work to the blocking pool, and a restart runs
 * inline, while other plugins fall through to the caller. A posted job owns the moved call and a
 * shared pointer to its service, so it doesn't reach back into the router. A service that was not
 * supplied gets the not-implemented answer.
 */
#include "shell/plugins/router.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ipc/args.hpp"
#include "ipc/command_list.hpp"
#include "ipc/types.hpp"
#include "runtime/blocking.hpp"
#include "shell/plugins/acl.hpp"
#include "storage/json.hpp"

namespace quorva::shell::plugins {
namespace asio = boost::asio;
using page_bridge::PluginCall;

CallAnswer not_built_answer() {
  return CallAnswer{false, ipc::IpcError(ipc::IpcError::Kind::not_implemented).to_json().dump()};
}

namespace {

std::string json_text(std::string_view text) {
  storage::json::Writer w;
  w.string(text);
  return w.take();
}

CallAnswer ok(std::string json) { return CallAnswer{true, std::move(json)}; }
CallAnswer refuse(std::string_view text) { return ipc::text_rejection(text); }

// A call without a responder drops its answer silently.
void answer(PluginCall& call, CallAnswer a) {
  if (call.respond) call.respond(std::move(a));
}

// The caller builds `json` before the result is checked here, so it must test `r` itself before
// reading the value. On an error that text, often an empty or "null" filler, is thrown away and
// the error text goes out instead.
template <class T>
CallAnswer from(const std::expected<T, store::StoreError>& r, std::string json) {
  if (!r) return refuse(r.error().text());
  return ok(std::move(json));
}

// One store operation, on the caller's thread.
CallAnswer run_store(store::StoreRegistry& stores, std::string_view op, const ipc::Invocation& inv) {
  // Decoded before the operation is looked at, so a bad path is the first error reported, whatever
  // the operation.
  auto named = ipc::decode(inv, ipc::arg::text("path"));
  if (!named) return refuse(named.error());
  const std::string& name = std::get<0>(*named);

  if (op == "load") {
    auto r = stores.load(name);
    return from(r, json_text(name));
  }
  if (op == "get_store") {
    auto r = stores.is_loaded(name);
    // Three outcomes meet here: loaded gives the name, not loaded gives null, and a refused name
    // gives the error through from().
    return from(r, r && *r ? json_text(name) : "null");
  }
  if (op == "reload") return from(stores.reload(name), "null");
  if (op == "save") return from(stores.save(name), "null");
  if (op == "clear") return from(stores.clear(name), "null");
  if (op == "reset") return from(stores.reset(name), "null");
  if (op == "keys") {
    auto r = stores.keys(name);
    return from(r, r ? nlohmann::json(*r).dump() : "");
  }
  if (op == "values") {
    auto r = stores.values(name);
    return from(r, r ? nlohmann::json(*r).dump() : "");
  }
  if (op == "entries") {
    auto r = stores.entries(name);
    nlohmann::json pairs = nlohmann::json::array();
    if (r)
      for (auto& [k, v] : *r) pairs.push_back(nlohmann::json::array({k, v}));
    return from(r, pairs.dump());
  }
  if (op == "length") {
    auto r = stores.length(name);
    return from(r, r ? std::to_string(*r) : "");
  }
  if (op == "set") {
    // Decodes key and value together, so this branch has to come before the shared key decoding
    // below.
    auto args = ipc::decode(inv, ipc::arg::text("key"), ipc::arg::any("value"));
    if (!args) return refuse(args.error());
    auto& [key, value] = *args;
    return from(stores.set(name, key, std::move(value)), "null");
  }
  // The operations from here on take a key. One that takes only a path must return above this
  // line, or a call without a key is refused with an argument error.
  auto keyed = ipc::decode(inv, ipc::arg::text("key"));
  if (!keyed) return refuse(keyed.error());
  const std::string& key = std::get<0>(*keyed);
  if (op == "get") {
    auto r = stores.get(name, key);
    // An absent key and a stored JSON null both answer null; `has` tells the two apart.
    return from(r, r && *r ? (**r).dump() : "null");
  }
  if (op == "has") {
    auto r = stores.has(name, key);
    return from(r, r && *r ? "true" : "false");
  }
  if (op == "delete") {
    auto r = stores.remove(name, key);
    return from(r, r && *r ? "true" : "false");
  }
  return not_built_answer();
}

std::string package_json(const updater::Package& p) {
  storage::json::Writer w;
  w.begin_object().key("version").string(p.version).key("path").string(p.file.string()).end_object();
  return w.take();
}

}  // namespace

struct PluginRouter::Impl {
  runtime::IoRuntime& runtime;
  PluginServices services;
  // Store operations run in arrival order, off the main thread.
  asio::strand<asio::thread_pool::executor_type> store_strand{runtime::blocking_pool().get_executor()};
};

PluginRouter::PluginRouter(runtime::IoRuntime& runtime, PluginServices services)
    : impl_(std::make_unique<Impl>(Impl{runtime, std::move(services)})) {}

PluginRouter::~PluginRouter() = default;

// The access check comes before everything else, so a refused call starts no work. `answered` is
// also returned for a job that has only been posted and will respond later from a pool thread.
PluginRouter::Route PluginRouter::dispatch(PluginCall& call) {
  if (!acl::allowed(acl::OperationKey{call.plugin, call.command}, call.window_label)) {
    answer(call, refuse(acl::refusal_text(call.name)));
    return Route::answered;
  }
  // Copied because `call` is moved into the posted jobs below.
  const std::string plugin = call.plugin;
  const std::string command = call.command;

  if (plugin == "store") {
    if (!impl_->services.stores) {
      answer(call, not_built_answer());
      return Route::answered;
    }
    // The strand keeps a `set` ahead of a `get` that the page sent after it. `inv` points into the
    // call's arguments, so it is built inside the job, from the call the job owns, and not before
    // the move.
    asio::post(impl_->store_strand, [stores = impl_->services.stores, command, call = std::move(call)]() mutable {
      const ipc::Invocation inv{call.name, &call.args, nullptr, nullptr};
      answer(call, run_store(*stores, command, inv));
    });
    return Route::answered;
  }

  if (plugin == "opener") {
    if (!impl_->services.launcher) {
      answer(call, not_built_answer());
      return Route::answered;
    }
    const ipc::Invocation inv{call.name, &call.args, nullptr, nullptr};
    // Any command other than open_url is handled as a reveal, so granting a third opener command
    // in the access list also needs a branch here.
    const bool open = command == "open_url";
    auto target = ipc::decode(inv, ipc::arg::text(open ? "url" : "path"));
    if (!target) {
      answer(call, refuse(target.error()));
      return Route::answered;
    }
    // Taken out as a string of its own before `call`, which `inv` points into, is moved away. A
    // bad argument has already been answered on this thread by now.
    std::string value = std::get<0>(std::move(*target));
    asio::post(runtime::blocking_pool(), [launcher = impl_->services.launcher, open, value = std::move(value),
                                          call = std::move(call)]() mutable {
      auto done = open ? opener::open_url(*launcher, value) : opener::reveal_item_in_dir(*launcher, value);
      answer(call, done ? ok("null") : refuse(done.error().text()));
    });
    return Route::answered;
  }

  if (plugin == "updater") {
    if (!impl_->services.updater) {
      answer(call, not_built_answer());
      return Route::answered;
    }
    asio::post(runtime::blocking_pool(), [updater = impl_->services.updater, command, call = std::move(call)]() mutable {
      if (command == "check") {
        auto r = updater->check();
        if (!r) return answer(call, refuse(r.error().text()));
        // Two layers: the outer result failed above, while an empty inner value is a success that
        // means nothing newer is offered.
        if (!*r) return answer(call, ok("null"));
        storage::json::Writer w;
        w.begin_object().key("version").string((*r)->version).key("current_version").string((*r)->current_version).end_object();
        return answer(call, ok(w.take()));
      }
      // The last branch catches every command that is not check, download or install, so a new
      // updater command must be tested for before it.
      std::expected<updater::Package, updater::UpdaterError> r =
          command == "download" ? updater->download()
          : command == "install" ? updater->install()
                                 : updater->download_and_install();
      answer(call, r ? ok(package_json(*r)) : refuse(r.error().text()));
    });
    return Route::answered;
  }

  if (plugin == "process") {
    // restart: the only process operation granted. It runs the blocking teardowns, so it stays on this
    // (main) thread, and answers only when the exec failed.
    if (!impl_->services.restart) {
      answer(call, not_built_answer());
      return Route::answered;
    }
    const std::string failure = impl_->services.restart();
    answer(call, refuse(failure));
    return Route::answered;
  }

  // No branch above has moved `call` on this path, so the caller gets it back whole.
  return Route::to_shell;
}

}  // namespace quorva::shell::plugins
