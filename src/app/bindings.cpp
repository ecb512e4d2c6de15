#include "app/bindings.h"

#include <tuple>
#include <utility>

#include "app/app.h"

namespace tarnu::app {
namespace {

using core::Json;
using core::Result;

template <class T>
bool readArg(const Json& value, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
  } else {
    if (!value.is_string()) return false;
  }
  out = value.get<T>();
  return true;
}

// Reads the arguments as the operation's parameter types, in order.
template <class... Args, std::size_t... I>
Result<std::tuple<Args...>> readArgs(const std::string& name, const Json& args,
                                     std::index_sequence<I...>) {
  std::tuple<Args...> out;
  if (!args.is_array() || args.size() != sizeof...(Args)) {
    return core::fail(name + ": expected " + std::to_string(sizeof...(Args)) + " arguments");
  }
  if (!(readArg(args[I], std::get<I>(out)) && ...)) {
    return core::fail(name + ": bad argument");
  }
  return out;
}

// Wraps a member function of App: converts the arguments, and its result or error to JSON.
template <class R, class... Args>
Binding bind(const std::shared_ptr<App>& app, std::string name, R (App::*method)(Args...)) {
  std::weak_ptr<App> weak = app;
  return [weak, name = std::move(name), method](const Json& args) -> Result<Json> {
    auto self = weak.lock();
    if (!self) return core::fail("application ended");
    auto values = readArgs<std::decay_t<Args>...>(name, args, std::index_sequence_for<Args...>{});
    if (!values) return std::unexpected(values.error());
    auto call = [&](auto&&... a) { return (self.get()->*method)(a...); };
    if constexpr (std::is_void_v<R>) {
      std::apply(call, *values);
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, Result<>>) {
      if (auto r = std::apply(call, *values); !r) return std::unexpected(r.error());
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, Json>) {
      return std::apply(call, *values);
    } else {
      return toJson(std::apply(call, *values));
    }
  };
}

}  // namespace

Bindings bindApp(const std::shared_ptr<App>& app) {
  Bindings b;
  auto add = [&](std::string name, auto method) { b.emplace(name, bind(app, name, method)); };
  add("Connect", &App::Connect);
  add("End", &App::End);
  add("Answer", &App::Answer);
  add("SendChat", &App::SendChat);
  add("GetSnapshot", &App::GetSnapshot);
  add("CopyCode", &App::CopyCode);
  add("SetCompact", &App::SetCompact);
  add("Minimise", &App::Minimise);
  add("Quit", &App::Quit);
  add("Permissions", &App::Permissions);
  add("OpenPrivacy", &App::OpenPrivacy);
  add("Relaunch", &App::Relaunch);
  add("AdminStatus", &App::AdminStatus);
  add("RelaunchAdmin", &App::RelaunchAdmin);
  add("ServiceStatus", &App::ServiceStatus);
  add("InstallService", &App::InstallService);
  add("UninstallService", &App::UninstallService);
  return b;
}

}  // namespace tarnu::app
