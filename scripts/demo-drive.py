"""Uses a running vesk-backup through the accessibility bus as a person with a
screen reader would, for the demo without a display: a backup of everything,
a change to a document, a restore that asks whether to replace the newer
document, and a check that the document came back, in the language the
program shows (its texts from the build tree's catalogues). A screenshot of
every step goes to the folder given.

    /usr/bin/python3 scripts/demo-drive.py PID SCREENSHOT_DIR

Needs $MYDOCSDIR (the documents) and $DISPLAY (the X server the program
shows on). Exit status 0 when the demo went through.
"""

import gettext
import os
import subprocess
import sys
import time

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import kp_a11y  # noqa: E402

NAME = "demo"


def languages():
    """The languages the program shows its texts in, chosen as it chooses
    them: LANGUAGE's list, or the locale's name; none in C and POSIX."""
    locale = next((os.environ[v] for v in ("LC_ALL", "LC_MESSAGES", "LANG")
                   if os.environ.get(v)), "C")
    if locale in ("C", "POSIX"):
        return []
    return [n for n in (os.environ.get("LANGUAGE") or locale).split(":") if n]


def catalogue(domain):
    """The texts of a domain as the program shows them, from the build
    tree's catalogues, English where the language has none."""
    return gettext.translation(domain, os.path.join(ROOT, "build", "po", "locale"),
                               languages=languages() + ["en"], fallback=True).gettext


_ = catalogue("vesk-backup")
_C = catalogue("keltor-common-strings")


def prefix(format_text):
    """The fixed start of a format, before its first conversion."""
    return format_text.split("%", 1)[0]


class Demo:
    def __init__(self, pid, shots):
        self.app = kp_a11y.App(pid)
        self.shots = shots
        self.step = 0

    def say(self, text):
        print("== " + text, flush=True)

    def shot(self, name):
        # Drawing follows the accessible state by a moment.
        time.sleep(0.5)
        self.step += 1
        path = os.path.join(self.shots, "%02d-%s.png" % (self.step, name))
        subprocess.run(["import", "-window", "root", path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def backup(self):
        name_dialog = _("back_ti_dia002_title")
        categories = _("back_ti_backup_filter")
        done = prefix(_("back_fi_not011_backup_successfully_completed"))
        self.app.find("push button", _("back_bd_backup"), usable=True)
        self.shot("main-window")
        self.say("Backup: a new backup named %r of every category" % NAME)
        self.app.press("push button", _("back_bd_backup"))
        self.app.set_text("text", _("back_fi_dia002_bkp_name"), NAME, within=name_dialog)
        self.shot("name")
        self.app.press("push button", _("back_bd_dia002_ok"), within=name_dialog)
        self.app.find("check box", _("back_fi_documents"), within=categories)
        self.shot("categories")
        self.app.press("push button", _("back_bd_dia003_ok"), within=categories)
        self.app.window(within=prefix(_("back_va_backed_up_category")).rstrip(" :"))
        self.shot("progress")
        self.app.window(within=done)
        self.shot("backup-done")
        self.say(" ".join(t for t in self.app.texts(done) if done in t))
        self.app.press("push button", _C("ckdg_bd_information_note_ok"), within=done)

    def change_documents(self, docs):
        self.say("the user changes notes.txt and deletes a photo")
        notes = os.path.join(docs, "notes.txt")
        with open(notes, "w") as out:
            out.write("Shopping: nothing\n")
        later = time.time() + 3600
        os.utime(notes, (later, later))
        os.remove(os.path.join(docs, "Photos", "beach.jpg"))

    def restore(self):
        confirmation = prefix(_("back_fi_are_you_sure_applications_will_close"))
        question = _("back_ti_restore_query")
        done = prefix(_("back_fi_not013_restore_successfully_completed"))
        deadline = time.monotonic() + 30
        while NAME not in [row[0] for row in self.app.table() if row]:
            if time.monotonic() > deadline:
                raise kp_a11y.Failure("the backup %r is not listed" % NAME)
            time.sleep(0.2)
        self.shot("backup-listed")
        self.say("Restore: the backup %r, every category it holds" % NAME)
        self.app.press("push button", _("back_bd_restore"))
        self.app.press("push button", _("back_bd_dia003_ok"), within=_("back_ti_restore_filter"))
        self.app.window(within=confirmation)
        self.shot("confirmation")
        self.app.press("push button", _("back_bd_007_restore_button"), within=confirmation)
        self.app.window(within=question)
        self.shot("conflict-question")
        self.say("the backup's notes.txt is older than the device's: %s" % _("back_bd_overwrite"))
        self.app.press("push button", _("back_bd_overwrite"), within=question)
        self.app.window(within=done)
        self.shot("restore-done")
        self.say(" ".join(t for t in self.app.texts(done) if done in t))
        self.app.press("push button", _C("ckdg_bd_information_note_ok"), within=done)

    def close(self):
        self.app.press("push button", _("back_bd_backup"))
        self.app.press("push button", _("back_bd_dia002_cancel"), within=_("back_ti_dia002_title"))
        self.shot("main-window-after")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: demo-drive.py PID SCREENSHOT_DIR")
    pid, shots = int(sys.argv[1]), sys.argv[2]
    docs = os.environ["MYDOCSDIR"]
    original = open(os.path.join(docs, "notes.txt")).read()
    try:
        demo = Demo(pid, shots)
        demo.backup()
        demo.change_documents(docs)
        demo.restore()
        demo.close()
    except kp_a11y.Failure as failure:
        subprocess.run(["import", "-window", "root", os.path.join(shots, "failure.png")],
                       check=False)
        sys.exit("The demo stopped: %s" % failure)
    restored = open(os.path.join(docs, "notes.txt")).read()
    photo = os.path.exists(os.path.join(docs, "Photos", "beach.jpg"))
    print("== after the restore: notes.txt: %s   Photos/beach.jpg: %s"
          % (restored.strip(), "back" if photo else "missing"))
    if restored != original or not photo:
        sys.exit("The restore did not bring the documents back.")


if __name__ == "__main__":
    main()
