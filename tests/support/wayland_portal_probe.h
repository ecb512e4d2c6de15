#pragma once

// What a test sees of the rig's desktop portal from outside, through a connection of its own to
// the rig's session bus.
#include <gio/gio.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tarnu::testing {

// A connection of the test's own to the rig's session bus.
inline GDBusConnection* sessionBus() {
  return g_dbus_connection_new_for_address_sync(
      std::getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The objects of `service` one level below `path`.
inline std::vector<std::string> childObjects(const char* service, const std::string& path) {
  std::vector<std::string> out;
  GDBusConnection* bus = sessionBus();
  if (bus == nullptr) return out;
  GVariant* xml = g_dbus_connection_call_sync(
      bus, service, path.c_str(), "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (xml != nullptr) {
    const gchar* text = nullptr;
    g_variant_get(xml, "(&s)", &text);
    if (GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(text, nullptr); node != nullptr) {
      for (int i = 0; node->nodes != nullptr && node->nodes[i] != nullptr; ++i) {
        out.push_back(path + "/" + node->nodes[i]->path);
      }
      g_dbus_node_info_unref(node);
    }
    g_variant_unref(xml);
  }
  g_object_unref(bus);
  return out;
}

// The portal's open requests (<root>/<sender>/<token>): the dialog waits while there is one.
inline bool portalWaits() {
  for (const auto& sender :
       childObjects("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop/request")) {
    if (!childObjects("org.freedesktop.portal.Desktop", sender).empty()) return true;
  }
  return false;
}

}  // namespace tarnu::testing
