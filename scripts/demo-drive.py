"""Uses a running vesk-backup through the accessibility bus as a person with a
screen reader would, for the demo without a display: a backup of everything,
a change to a document, a restore that asks whether to replace the newer
document, and a check that the document came back. A screenshot of every
step goes to the folder given.

    /usr/bin/python3 scripts/demo-drive.py PID SCREENSHOT_DIR

Needs $MYDOCSDIR (the documents) and $DISPLAY (the X server the program
shows on). Exit status 0 when the demo went through.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import kp_a11y  # noqa: E402

NAME = "demo"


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
        self.app.find("push button", "Backup", usable=True)
        self.shot("main-window")
        self.say("Backup: a new backup named %r of every category" % NAME)
        self.app.press("push button", "Backup")
        self.app.set_text("text", "Name", NAME, within="New backup")
        self.shot("name")
        self.app.press("push button", "OK", within="New backup")
        self.app.find("check box", "Documents", within="Select data to back up")
        self.shot("categories")
        self.app.press("push button", "OK", within="Select data to back up")
        self.app.window(within="Backing up")
        self.shot("progress")
        self.app.window(within="Backup completed")
        self.shot("backup-done")
        self.say(" ".join(t for t in self.app.texts("Backup completed") if "completed" in t))
        self.app.press("push button", "OK", within="Backup completed")

    def change_documents(self, docs):
        self.say("the user changes notes.txt and deletes a photo")
        notes = os.path.join(docs, "notes.txt")
        with open(notes, "w") as out:
            out.write("Shopping: nothing\n")
        later = time.time() + 3600
        os.utime(notes, (later, later))
        os.remove(os.path.join(docs, "Photos", "beach.jpg"))

    def restore(self):
        deadline = time.monotonic() + 30
        while NAME not in [row[0] for row in self.app.table() if row]:
            if time.monotonic() > deadline:
                raise kp_a11y.Failure("the backup %r is not listed" % NAME)
            time.sleep(0.2)
        self.shot("backup-listed")
        self.say("Restore: the backup %r, every category it holds" % NAME)
        self.app.press("push button", "Restore")
        self.app.press("push button", "OK", within="Select data to restore")
        self.app.window(within="Restore from backup")
        self.shot("confirmation")
        self.app.press("push button", "Restore", within="Restore from backup")
        self.app.window(within="Replace?")
        self.shot("conflict-question")
        self.say("the backup's notes.txt is older than the device's: Replace")
        self.app.press("push button", "Replace", within="Replace?")
        self.app.window(within="Restore completed")
        self.shot("restore-done")
        self.say(" ".join(t for t in self.app.texts("Restore completed") if "completed" in t))
        self.app.press("push button", "OK", within="Restore completed")

    def close(self):
        self.app.press("push button", "Backup")
        self.app.press("push button", "Cancel", within="New backup")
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
