#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace tarnu::app {

class App;

// One operation the page may call: its arguments as a JSON array in, its result (null for none)
// or its error out.
using Binding = std::function<core::Result<core::Json>(const core::Json& args)>;
using Bindings = std::map<std::string, Binding, std::less<>>;

// The controller's bound operations under their own names. They hold the controller weakly.
Bindings bindApp(const std::shared_ptr<App>& app);

}  // namespace tarnu::app
