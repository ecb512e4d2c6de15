#!/usr/bin/python3
# A Wayland client for input checks: one fullscreen GTK3 window that prints, one line each,
# what it receives: "mapped", "focus-in", "focus-out", "button-press N at X Y",
# "key-press keyval=0xHEX name=NAME char=C", "scroll DIRECTION" (up, down, left, right).
# Runs until killed.
# usage: input_probe.py [--fill RRGGBB]   (--fill paints the whole window in that colour)
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402


def say(*parts):
    print(*parts, flush=True)


def on_key(_w, ev):
    ch = chr(Gdk.keyval_to_unicode(ev.keyval)) if Gdk.keyval_to_unicode(ev.keyval) else ""
    say("key-press keyval=0x%x name=%s char=%s" % (ev.keyval, Gdk.keyval_name(ev.keyval), ch))


win = Gtk.Window(title="input probe")
win.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.KEY_PRESS_MASK | Gdk.EventMask.FOCUS_CHANGE_MASK
               | Gdk.EventMask.SCROLL_MASK)
win.connect("map-event", lambda *_: say("mapped"))
win.connect("focus-in-event", lambda *_: say("focus-in"))
win.connect("focus-out-event", lambda *_: say("focus-out"))
# Handled here (True): unhandled, GTK hands the same press to the handler a second time.
win.connect("button-press-event", lambda _w, ev: say("button-press %d at %d %d" % (ev.button, ev.x, ev.y)) or True)
win.connect("key-press-event", on_key)
win.connect("scroll-event", lambda _w, ev: say("scroll %s" % ev.direction.value_nick))
win.connect("destroy", Gtk.main_quit)
if "--fill" in sys.argv:
    css = Gtk.CssProvider()
    css.load_from_data(b"window { background: #%s; }" % sys.argv[sys.argv.index("--fill") + 1].encode())
    Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                             Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
win.fullscreen()
win.show_all()
Gtk.main()
