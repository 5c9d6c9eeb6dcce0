#!/usr/bin/env python3
"""Types a password into `wendrake-cli login MAIL` at a terminal under an interactive bash,
stopping it with Ctrl-Z at the prompt and bringing it back with fg first, then asks the terminal
whether its echo is on. Writes everything the terminal showed to standard output.

Usage: password_prompt.py CLI MAIL PASSWORD
"""
import os
import pty
import select
import sys
import time

cli, mail, password = sys.argv[1:4]
shown = b""
seen = 0


def wait_for(child, text, seconds=20):
    """Reads what the terminal shows until `text` appears after the last text waited for."""
    global shown, seen
    deadline = time.monotonic() + seconds
    while text.encode() not in shown[seen:]:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([child], [], [], left)[0]:
            sys.stdout.write(shown.decode(errors="replace"))
            sys.exit("the terminal never showed " + repr(text))
        try:
            got = os.read(child, 4096)
        except OSError:
            got = b""
        if not got:
            sys.stdout.write(shown.decode(errors="replace"))
            sys.exit("the terminal closed before " + repr(text))
        shown += got
    seen = shown.index(text.encode(), seen) + len(text)


pid, child = pty.fork()
if pid == 0:
    os.environ["PS1"] = "ready$ "
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])

wait_for(child, "ready$ ")
os.write(child, f"{cli} login {mail}\n".encode())
wait_for(child, "Password: ")
os.write(child, b"\x1a")
wait_for(child, "Stopped")
wait_for(child, "ready$ ")
os.write(child, b"fg\n")
wait_for(child, "fg\r\n")
# The prompt hides the typing again when it is continued; give it the moment a person would.
time.sleep(0.5)
os.write(child, password.encode() + b"\n")
wait_for(child, "ready$ ")
# The answer is spelt with \072 so that the command line itself does not show it.
os.write(child, b"stty -a | grep -q -- ' -echo ' && printf 'echo\\072off\\n' || printf 'echo\\072on\\n'\n")
wait_for(child, "echo:o")
wait_for(child, "ready$ ")
os.write(child, b"exit\n")
try:
    while os.read(child, 4096):
        pass
except OSError:
    pass
os.waitpid(pid, 0)
sys.stdout.write(shown.decode(errors="replace"))
