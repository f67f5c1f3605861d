# Runs `dorv login` on a pseudo-terminal, answers the user name, waits at the
# password prompt, sends one signal and prints three facts as one line:
# echo off at the prompt, echo on after the process ended, the ending signal.
import os
import pty
import signal
import sys
import termios
import time

dorv, signame = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.execve(dorv, [dorv, "login"], dict(os.environ))

def read_until(marker, seen=b""):
    deadline = time.time() + 10
    while marker not in seen and time.time() < deadline:
        seen += os.read(fd, 1024)
    return seen

read_until(b"Username: ")
os.write(fd, b"alice\n")
read_until(b"Account password: ")
deadline = time.time() + 5
while termios.tcgetattr(fd)[3] & termios.ECHO and time.time() < deadline:
    time.sleep(0.02)
echo_off = not termios.tcgetattr(fd)[3] & termios.ECHO
os.kill(pid, getattr(signal, signame))
_, status = os.waitpid(pid, 0)
echo_after = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
ended_by = signal.Signals(os.WTERMSIG(status)).name if os.WIFSIGNALED(status) else "exit"
print(echo_off, echo_after, ended_by)
