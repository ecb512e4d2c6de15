#!/usr/bin/python3
# Stands in for systemd-localed on the rig's private system bus (DBUS_SYSTEM_BUS_ADDRESS).
# mutter without gnome-shell reads its keymap from org.freedesktop.locale1's X11* properties
# once at start-up and ignores XKB_DEFAULT_*, so this is what chooses the rig's layout.
# usage: locale1_stub.py LAYOUT [VARIANT] [OPTIONS]
import os
import sys

from gi.repository import Gio, GLib

layout, variant, options = (sys.argv[1:] + ["us", "", ""][len(sys.argv) - 1:])[:3]
props = {
    "Locale": GLib.Variant("as", ["LANG=C.UTF-8"]),
    "VConsoleKeymap": GLib.Variant("s", ""),
    "VConsoleKeymapToggle": GLib.Variant("s", ""),
    "X11Layout": GLib.Variant("s", layout),
    "X11Model": GLib.Variant("s", "pc105"),
    "X11Variant": GLib.Variant("s", variant),
    "X11Options": GLib.Variant("s", options),
}
INTROSPECTION = """<node><interface name="org.freedesktop.DBus.Properties">
<method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="v" direction="out"/></method>
<method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
</interface></node>"""


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetAll":
        invocation.return_value(GLib.Variant("(a{sv})", (props,)))
    elif method == "Get" and params[1] in props:
        invocation.return_value(GLib.Variant("(v)", (props[params[1]],)))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownProperty", "no such property")


conn = Gio.DBusConnection.new_for_address_sync(
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
conn.register_object("/org/freedesktop/locale1",
                     Gio.DBusNodeInfo.new_for_xml(INTROSPECTION).interfaces[0], on_call)
# DO_NOT_QUEUE: if the name cannot be had, fail now rather than serve nothing.
reply = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "RequestName", GLib.Variant("(su)", ("org.freedesktop.locale1", 4)),
                       GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    sys.exit("locale1 stub: could not own org.freedesktop.locale1")
print("locale1 ready: layout=%r variant=%r options=%r" % (layout, variant, options), flush=True)
GLib.MainLoop().run()
