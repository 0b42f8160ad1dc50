"""Drives a running vesk-backup from outside through the accessibility bus,
as a screen reader does: the application is found by its process id, its
widgets by role and accessible name, buttons are pressed through their
action, entries typed into through their editable text, lists read as tables.

Entry points
------------
As a module (``sys.path`` holding this directory, Debian's /usr/bin/python3
with pyatspi)::

    import kp_a11y
    app = kp_a11y.App(pid)                      # waits for the application
    app.press("push button", "Delete")          # waits until usable
    note = app.window(within="Delete the backup")
    app.press("push button", "Delete", within="Delete the backup")
    rows = app.table()                          # [[name, date, size], ...]

Every lookup waits (``App.timeout`` seconds, 30 by default) for what it is
after and raises ``kp_a11y.Failure`` when it does not come.

``within`` narrows a lookup to one top-level window: the one whose
accessible name is that text, or that shows a label containing it (notes
have no title).

As a command server for the C++ harness (tests/harness/kp-test-e2e.h)::

    /usr/bin/python3 kp_a11y.py serve PID

reads one request per line on standard input, fields separated by tabs, and
answers each with a line "ok N" followed by N lines of tab-separated fields,
or with one line "error MESSAGE". Requests (optional fields in brackets):

    timeout SECONDS
    windows                          -> role and name of each top-level window
    find ROLE NAME [WITHIN]          -> role, name, "showing"/"hidden", "sensitive"/"insensitive",
                                        "checked"/"unchecked"
    gone ROLE NAME [WITHIN]          waits until no such widget is showing
    press ROLE NAME [WITHIN]         waits until showing and sensitive (a menu item:
                                     sensitive, see App.press), then its action 0
    tap ROLE NAME [WITHIN] [BUTTON]  waits until showing (sensitive or not), then a real tap
                                     (xdotool, button 1 unless given) at its centre
    extents ROLE NAME [WITHIN]       -> x, y, width, height on the screen, once showing
    set_text ROLE NAME TEXT [WITHIN] NAME "" takes the first of the role
    text ROLE NAME [WITHIN]          -> the text the widget holds (an entry's contents)
    texts [WITHIN]                   -> the names of the labels, one per line
    table [WITHIN]                   -> one line per row, the cells that have a name
                                        (of a list or a tree: a tree's open rows)
    cell_heights [WITHIN]            -> one line per row of the first table: its cells' heights
    select_row INDEX [WITHIN]
    toggle ROW COLUMN [WITHIN]       the check box in that cell, as a tap on it
    choose ROLE NAME ITEM [WITHIN]   selects the item of that text in a combo box
    value ROLE NAME [WITHIN]         -> a combo box's chosen item, else the description
    quit

NAME "" matches any name.
"""

import subprocess
import sys
import time

import pyatspi

WINDOW_ROLES = ("frame", "dialog", "alert", "window", "file chooser")
TABLE_ROLES = ("table", "tree table")


class Failure(Exception):
    pass


def _children(node):
    try:
        return [c for c in node if c is not None]
    except Exception:
        return []


def _walk(node):
    pending = [node]
    while pending:
        current = pending.pop(0)
        yield current
        pending[0:0] = _children(current)


def _role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def _name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def _has(node, state):
    try:
        return node.getState().contains(state)
    except Exception:
        return False


def _on_screen(node):
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except Exception:
        return False
    # What is not drawn has no place: the bridge gives the smallest integer.
    return box.x > -(1 << 30) and box.width > 1


def showing(node):
    if _has(node, pyatspi.STATE_SHOWING):
        return True
    # The bridge never marks the items of an open submenu as showing.
    return _role(node) == "menu item" and _on_screen(node)


def sensitive(node):
    return _has(node, pyatspi.STATE_SENSITIVE)


class App:
    """The application of one process on the accessibility bus."""

    def __init__(self, pid, timeout=30):
        self.pid = pid
        self.timeout = timeout
        self.node = self._wait(self._find_app, "the application of process %d" % pid)

    def _wait(self, probe, what):
        deadline = time.monotonic() + self.timeout
        while True:
            found = probe()
            if found is not None and found is not False:
                return found
            if time.monotonic() > deadline:
                raise Failure("no %s after %d s" % (what, self.timeout))
            time.sleep(0.1)

    def _find_app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in _children(desktop):
            try:
                if app.get_process_id() == self.pid:
                    return app
            except Exception:
                continue
        return None

    def windows(self):
        return [w for w in _children(self.node) if _role(w) in WINDOW_ROLES]

    def _scopes(self, within):
        found = []
        for window in self.windows():
            if not within or _name(window) == within:
                found.append(window)
                continue
            for node in _walk(window):
                if _role(node) == "label" and within in _name(node):
                    found.append(window)
                    break
        return found

    def _find(self, role, name, within, usable):
        for window in self._scopes(within):
            for node in _walk(window):
                if _role(node) != role or (name and _name(node) != name):
                    continue
                if usable and not (showing(node) and sensitive(node)):
                    continue
                return node
        return None

    def window(self, name="", within=""):
        key = within or name
        return self._wait(lambda: (self._scopes(key) or [None])[0], "window %r" % key)

    def find(self, role, name="", within="", usable=False):
        what = "%s %r%s" % (role, name, " in %r" % within if within else "")
        return self._wait(lambda: self._find(role, name, within, usable), what)

    def gone(self, role, name="", within=""):
        def probe():
            node = self._find(role, name, within, False)
            return node is None or not showing(node)
        self._wait(probe, "end of %s %r" % (role, name))

    def press(self, role, name, within=""):
        if role == "menu item":
            # The items of a submenu never say that they are showing, though
            # they are; one that can be used is sensitive.
            node = self._wait(lambda: self._sensitive(role, name, within),
                              "sensitive %s %r" % (role, name))
        else:
            node = self.find(role, name, within, usable=True)
        node.queryAction().doAction(0)

    def _sensitive(self, role, name, within):
        node = self._find(role, name, within, False)
        return node if node is not None and sensitive(node) else None

    def extents(self, role, name, within=""):
        node = self._wait(lambda: (lambda n: n if n is not None and showing(n) else None)(
            self._find(role, name, within, False)), "%s %r on the screen" % (role, name))
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    def tap(self, role, name, within="", button=1):
        """A finger's tap through the X server, whether the widget is usable or not."""
        x, y, width, height = self.extents(role, name, within)
        _tap(x + width // 2, y + height // 2, button)

    def text(self, role, name, within=""):
        node = self.find(role, name, within)
        text = node.queryText()
        return text.getText(0, text.characterCount)

    def cell_heights(self, within=""):
        table = self._table(within)
        rows = []
        for row in range(table.nRows):
            heights = []
            for column in range(table.nColumns):
                cell = table.getAccessibleAt(row, column)
                if cell is not None:
                    box = cell.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    heights.append(box.height)
            rows.append(heights)
        return rows

    def set_text(self, role, name, text, within=""):
        node = self.find(role, name, within, usable=True)
        node.queryEditableText().setTextContents(text)

    def texts(self, within=""):
        result = []
        for window in self._scopes(within):
            result += [_name(n) for n in _walk(window) if _role(n) == "label"]
        return result

    def _table(self, within):
        def probe():
            for role in TABLE_ROLES:
                node = self._find(role, "", within, False)
                if node is not None:
                    return node
            return None
        return self._wait(probe, "table%s" % (" in %r" % within if within else "")).queryTable()

    def table(self, within=""):
        table = self._table(within)
        rows = []
        for row in range(table.nRows):
            cells = []
            for column in range(table.nColumns):
                cell = table.getAccessibleAt(row, column)
                if cell is not None and _name(cell):
                    cells.append(_name(cell))
            rows.append(cells)
        return rows

    def choose(self, role, name, item, within=""):
        node = self.find(role, name, within, usable=True)
        for menu in _children(node):
            items = [_name(i) for i in _children(menu)]
            if item in items:
                if not node.querySelection().selectChild(items.index(item)):
                    raise Failure("%r cannot be chosen in %r" % (item, name))
                return
        raise Failure("%r offers no %r" % (name, item))

    def value(self, role, name, within=""):
        node = self.find(role, name, within)
        if role == "combo box":
            chosen = node.querySelection().getSelectedChild(0)
            return _name(chosen) if chosen is not None else ""
        return node.description or ""

    def select_row(self, index, within=""):
        table = self._table(within)
        if not table.addRowSelection(index):
            raise Failure("row %d cannot be selected" % index)

    def toggle(self, row, column, within=""):
        cell = self._table(within).getAccessibleAt(row, column)
        if cell is None:
            raise Failure("no cell at row %d, column %d" % (row, column))
        action = cell.queryAction()
        for i in range(action.nActions):
            if action.getName(i) == "toggle":
                action.doAction(i)
                return
        raise Failure("the cell at row %d, column %d has no check box" % (row, column))


def _pointer():
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True,
                         text=True, check=True).stdout
    fields = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(fields.get("X", -1)), int(fields.get("Y", -1))


def _tap(x, y, button=1):
    # --sync waits for a move, which never comes when the pointer is there already.
    move = ["mousemove", str(x), str(y)]
    if _pointer() != (x, y):
        move.insert(1, "--sync")
    subprocess.run(["xdotool"] + move + ["click", str(button)], check=True)
    time.sleep(0.2)


def _clean(text):
    return str(text).replace("\t", " ").replace("\n", " ")


def _reply(lines):
    out = sys.stdout
    out.write("ok %d\n" % len(lines))
    for fields in lines:
        out.write("\t".join(_clean(f) for f in fields) + "\n")
    out.flush()


def _describe(node):
    return [_role(node), _name(node), "showing" if showing(node) else "hidden",
            "sensitive" if sensitive(node) else "insensitive",
            "checked" if _has(node, pyatspi.STATE_CHECKED) else "unchecked"]


def serve(pid):
    app = None
    timeout = 30
    for line in iter(sys.stdin.readline, ""):
        fields = line.rstrip("\n").split("\t")
        op, args = fields[0], fields[1:]
        try:
            if op == "quit":
                _reply([])
                return
            if op == "timeout":
                timeout = int(args[0])
                if app is not None:
                    app.timeout = timeout
                _reply([])
                continue
            if app is None:
                app = App(pid, timeout)
            within = lambda i: args[i] if len(args) > i else ""
            if op == "windows":
                _reply([[_role(w), _name(w)] for w in app.windows()])
            elif op == "find":
                _reply([_describe(app.find(args[0], args[1], within(2)))])
            elif op == "gone":
                app.gone(args[0], args[1], within(2))
                _reply([])
            elif op == "press":
                app.press(args[0], args[1], within(2))
                _reply([])
            elif op == "set_text":
                app.set_text(args[0], args[1], args[2], within(3))
                _reply([])
            elif op == "tap":
                app.tap(args[0], args[1], within(2), int(args[3]) if len(args) > 3 else 1)
                _reply([])
            elif op == "extents":
                _reply([[str(v) for v in app.extents(args[0], args[1], within(2))]])
            elif op == "text":
                _reply([[app.text(args[0], args[1], within(2))]])
            elif op == "cell_heights":
                _reply([[str(h) for h in row] for row in app.cell_heights(within(0))])
            elif op == "texts":
                _reply([[t] for t in app.texts(within(0))])
            elif op == "table":
                _reply(app.table(within(0)))
            elif op == "choose":
                app.choose(args[0], args[1], args[2], within(3))
                _reply([])
            elif op == "value":
                _reply([[app.value(args[0], args[1], within(2))]])
            elif op == "select_row":
                app.select_row(int(args[0]), within(1))
                _reply([])
            elif op == "toggle":
                app.toggle(int(args[0]), int(args[1]), within(2))
                _reply([])
            else:
                raise Failure("unknown request %r" % op)
        except Exception as error:
            sys.stdout.write("error %s\n" % _clean(error))
            sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.exit("usage: kp_a11y.py serve PID")
    serve(int(sys.argv[2]))
