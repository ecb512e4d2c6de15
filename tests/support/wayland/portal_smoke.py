#!/usr/bin/python3
# Smoke check of the rig, run inside it (wayland_rig.sh -- portal_smoke.py): the path the
# Wayland bridge will take through xdg-desktop-portal.  A combined RemoteDesktop+ScreenCast
# session, SelectDevices/SelectSources/Start with the approver answering the dialog,
# OpenPipeWireRemote, frames from that PipeWire remote, and pointer and keys sent through the
# portal arriving at a Wayland client.  Prints a PASS/FAIL line per check and
# "N passed, N failed"; exits non-zero when a check failed.
import os
import subprocess
import sys
import tempfile
import threading
import time

from gi.repository import Gio, GLib

DEST, OBJ = "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"
RD, SC = "org.freedesktop.portal.RemoteDesktop", "org.freedesktop.portal.ScreenCast"
KEYBOARD, POINTER = 1, 2
MONITOR, CURSOR_EMBEDDED = 1, 2
# Generous: the machine is small and often busy with builds.
RESPONSE_DEADLINE_S = int(os.environ.get("SMOKE_RESPONSE_DEADLINE_S", "60"))
FRAME_DEADLINE_S = 60
CLIENT_DEADLINE_S = 30
# Input sent a few ms after a motion has been seen to get lost: keep a person's pace.
INPUT_PACE_S = 0.1
BTN_LEFT = 272
KEY_SHIFT_L, KEY_H, KEY_EACUTE, KEY_EURO = 0xffe1, 0x68, 0xe9, 0x20ac
HERE = os.path.dirname(os.path.abspath(__file__))

V = GLib.Variant
width, height = (int(x) for x in os.environ["WAYLAND_RIG_SIZE"].split("x"))
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
sender = bus.get_unique_name()[1:].replace(".", "_")
t0 = time.monotonic()
results = []


def log(*parts):
    print("[%6.3f]" % (time.monotonic() - t0), *parts, flush=True)


def check(name, ok, detail=""):
    results.append(bool(ok))
    print("%s %s%s" % ("PASS" if ok else "FAIL", name, (": " + detail) if detail and not ok else ""),
          flush=True)
    return ok


def prop(iface, name):
    return bus.call_sync(DEST, OBJ, "org.freedesktop.DBus.Properties", "Get", V("(ss)", (iface, name)),
                         GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, -1, None).unpack()[0]


tokens = iter(range(1, 1000))


def request(iface, method, fmt, args):
    """Calls a portal method that answers through a Request object; returns (code, results).
    The Response subscription is made before the call, as the answer can beat the reply."""
    token = "smoke%d" % next(tokens)
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
    answer = {}
    loop = GLib.MainLoop()

    def on_response(_conn, _sender, _path, _iface, _signal, params):
        answer["code"], answer["results"] = params.unpack()
        loop.quit()

    sub = bus.signal_subscribe(DEST, "org.freedesktop.portal.Request", "Response", path, None,
                               Gio.DBusSignalFlags.NONE, on_response)
    args = list(args)
    args[-1] = dict(args[-1], handle_token=V("s", token))
    started = time.monotonic()
    handle = bus.call_sync(DEST, OBJ, iface, method, V(fmt, tuple(args)), GLib.VariantType("(o)"),
                           Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    if handle != path:  # older portals choose the path themselves
        bus.signal_unsubscribe(sub)
        sub = bus.signal_subscribe(DEST, "org.freedesktop.portal.Request", "Response", handle, None,
                                   Gio.DBusSignalFlags.NONE, on_response)
    timed_out = []
    timer = GLib.timeout_add_seconds(RESPONSE_DEADLINE_S, lambda: timed_out.append(1) or loop.quit())
    loop.run()  # signals are only dispatched here, so none can have been missed
    if not timed_out:
        GLib.source_remove(timer)
    bus.signal_unsubscribe(sub)
    log("%s.%s -> %s %s (%.0f ms)" % (iface.rsplit(".", 1)[1], method, answer.get("code"),
                                       answer.get("results"), (time.monotonic() - started) * 1000))
    return answer.get("code"), answer.get("results") or {}


def notify_motion(session, node, x, y):
    bus.call_sync(DEST, OBJ, RD, "NotifyPointerMotionAbsolute", V("(oa{sv}udd)", (session, {}, node, x, y)),
                  None, Gio.DBusCallFlags.NONE, -1, None)


class Client:
    """The input probe, with the lines it has printed so far."""

    def __init__(self):
        self.lines, self.cond = [], threading.Condition()
        self.proc = subprocess.Popen([sys.executable, "-u", os.path.join(HERE, "input_probe.py")],
                                     env=dict(os.environ, NO_AT_BRIDGE="1"), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.strip())
                self.cond.notify_all()

    def wait_for(self, line, since=0, deadline_s=CLIENT_DEADLINE_S):
        """True once `line` was printed at index `since` or later."""
        with self.cond:
            return self.cond.wait_for(lambda: line in self.lines[since:], timeout=deadline_s)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def notify(session, method, fmt, *args):
    bus.call_sync(DEST, OBJ, RD, method, V(fmt, (session, {}) + args), None, Gio.DBusCallFlags.NONE, -1, None)


def tap(session, keysym):
    notify(session, "NotifyKeyboardKeysym", "(oa{sv}iu)", keysym, 1)
    notify(session, "NotifyKeyboardKeysym", "(oa{sv}iu)", keysym, 0)
    time.sleep(INPUT_PACE_S)


def main():
    client = Client()
    check("a Wayland client maps its window on the rig", client.wait_for("mapped"), "lines %s" % client.lines)
    try:
        run(client)
    finally:
        client.stop()


def run(client):
    log("RemoteDesktop version", prop(RD, "version"), "devices", prop(RD, "AvailableDeviceTypes"),
        "ScreenCast version", prop(SC, "version"), "sources", prop(SC, "AvailableSourceTypes"))

    code, res = request(RD, "CreateSession", "(a{sv})", [{"session_handle_token": V("s", "smoke")}])
    if not check("CreateSession", code == 0 and "session_handle" in res, "code %s" % code):
        return
    session = res["session_handle"]
    code, _ = request(RD, "SelectDevices", "(oa{sv})", [session, {"types": V("u", KEYBOARD | POINTER)}])
    check("SelectDevices keyboard+pointer", code == 0, "code %s" % code)
    # No persist_mode: a RemoteDesktop session rejects it before RemoteDesktop version 2.
    code, _ = request(SC, "SelectSources", "(oa{sv})",
                      [session, {"types": V("u", MONITOR), "multiple": V("b", False),
                                 "cursor_mode": V("u", CURSOR_EMBEDDED)}])
    check("SelectSources monitor", code == 0, "code %s" % code)
    code, res = request(RD, "Start", "(osa{sv})", [session, "", {}])
    if not check("Start answered through the dialog", code == 0, "code %s (1 = cancelled, none = no answer)" % code):
        return
    devices = res.get("devices", 0)
    check("Start grants keyboard and pointer", devices & (KEYBOARD | POINTER) == KEYBOARD | POINTER,
          "devices %s" % devices)
    streams = res.get("streams", [])
    if not check("Start gives one stream", len(streams) == 1, "streams %s" % streams):
        return
    node, stream_props = streams[0]
    check("the stream has the monitor's size", tuple(stream_props.get("size", ())) == (width, height),
          "size %s, rig %dx%d" % (stream_props.get("size"), width, height))

    reply, fds = bus.call_with_unix_fd_list_sync(DEST, OBJ, SC, "OpenPipeWireRemote", V("(oa{sv})", (session, {})),
                                                 GLib.VariantType("(h)"), Gio.DBusCallFlags.NONE, -1, None, None)
    fd = fds.get(reply.unpack()[0])
    check("OpenPipeWireRemote gives a file descriptor", fd >= 0, "fd %d" % fd)

    # Frames follow damage: an idle monitor sends one frame on connect, then none.  The
    # pointer is drawn into the stream, so moving it through the portal makes more frames.
    # pipewiresrc needs fixed raw caps to negotiate with mutter's stream (ANY never does);
    # it dups the fd, so one remote serves several captures.
    can_point = devices & POINTER == POINTER  # without it every Notify* call fails

    def capture(count, at=None):
        """count frames from the stream, moving the pointer to and fro around `at` meanwhile."""
        with tempfile.TemporaryDirectory() as tmp:
            gst = subprocess.Popen(
                ["gst-launch-1.0", "-q", "pipewiresrc", "fd=%d" % fd, "path=%d" % node, "num-buffers=%d" % count,
                 "!", "video/x-raw,format=BGRx", "!", "multifilesink", "location=" + os.path.join(tmp, "%02d.bgrx")],
                pass_fds=(fd,), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            started, step = time.monotonic(), 0
            while gst.poll() is None and time.monotonic() - started < FRAME_DEADLINE_S:
                step += 1
                if at:
                    notify_motion(session, node, at[0] + (step % 2) * 2, at[1])
                try:
                    gst.wait(timeout=0.2)
                except subprocess.TimeoutExpired:
                    pass
            if gst.poll() is None:
                gst.kill()
            output = gst.communicate()[0].strip()
            frames = [open(os.path.join(tmp, f), "rb").read() for f in sorted(os.listdir(tmp))]
        log("%d frame(s) in %.0f ms, gst-launch rc %s %s" % (len(frames), (time.monotonic() - started) * 1000,
                                                            gst.returncode, output[-300:]))
        return gst.returncode, frames

    frame_size = width * height * 4
    rc, frames = capture(1)
    check("the stream delivers a frame", rc == 0 and len(frames) == 1, "rc %s, %d frames" % (rc, len(frames)))
    check("the frame is BGRx at the monitor's size", frames and len(frames[0]) == frame_size,
          "%s bytes, want %d" % ([len(f) for f in frames], frame_size))
    if not can_point:
        return close(session, fd)

    # mutter's background is not uniform, so the pointer is found by difference: the same
    # box with the pointer in it and with the pointer elsewhere.  The second frame of each
    # capture follows a motion.
    p1, p2 = (width // 4, height // 3), (3 * width // 4, 2 * height // 3)
    rc1, at_p1 = capture(2, p1)
    rc2, at_p2 = capture(2, p2)
    if not check("motion through the portal makes new frames", rc1 == rc2 == 0 and len(at_p1) == len(at_p2) == 2,
                 "rc %s/%s, %d/%d frames" % (rc1, rc2, len(at_p1), len(at_p2))):
        return close(session, fd)

    def box(frame, at):
        return [frame[(y * width + at[0]) * 4:(y * width + at[0] + 24) * 4] for y in range(at[1], at[1] + 24)]

    check("the pointer moved through the portal shows where it was sent",
          box(at_p1[-1], p1) != box(at_p2[-1], p1) and box(at_p1[-1], p2) != box(at_p2[-1], p2),
          "the boxes at %s and %s look the same in both frames" % (p1, p2))

    if devices & KEYBOARD:
        # A headless seat has no keyboard until the virtual one is first used, and a client
        # binds its keyboard only then: a first key would be lost, so a harmless Shift goes
        # first.  After the dialog nothing has focus: a click gives the client focus.
        since = len(client.lines)
        tap(session, KEY_SHIFT_L)
        bx, by = width // 3, height // 2
        notify(session, "NotifyPointerMotionAbsolute", "(oa{sv}udd)", node, float(bx), float(by))
        time.sleep(INPUT_PACE_S)
        notify(session, "NotifyPointerButton", "(oa{sv}iu)", BTN_LEFT, 1)
        notify(session, "NotifyPointerButton", "(oa{sv}iu)", BTN_LEFT, 0)
        check("a click through the portal reaches the client where it was sent",
              client.wait_for("button-press 1 at %d %d" % (bx, by), since), "client saw %s" % client.lines[since:])
        check("the client gets keyboard focus", client.wait_for("focus-in", since),
              "client saw %s" % client.lines[since:])
        since = len(client.lines)
        for keysym in (KEY_H, KEY_EACUTE, KEY_EURO):
            tap(session, keysym)
        # é and € need AltGr in the rig's us:altgr-intl layout; mutter adds it by itself.
        for keysym, name, char in ((KEY_H, "h", "h"), (KEY_EACUTE, "eacute", "é"), (KEY_EURO, "EuroSign", "€")):
            check("key %s through the portal reaches the client" % name,
                  client.wait_for("key-press keyval=0x%x name=%s char=%s" % (keysym, name, char), since),
                  "client saw %s" % client.lines[since:])
    close(session, fd)


def close(session, fd):
    bus.call_sync(DEST, session, "org.freedesktop.portal.Session", "Close", None, None,
                  Gio.DBusCallFlags.NONE, -1, None)
    os.close(fd)


main()
passed = results.count(True)
print("%d passed, %d failed" % (passed, len(results) - passed))
sys.exit(0 if results and all(results) else 1)
