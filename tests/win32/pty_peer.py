#!/usr/bin/env python3
"""The far end of a serial port for serial_wintest: a pseudo-terminal whose slave is mapped into the Wine
prefix as COM<n>. Every byte that arrives is echoed back; when the file CLOSE appears, the master is closed
(the cable pulled). Usage: pty_peer.py LINK CLOSE"""
import os, pty, sys, time, tty, select

link, close_file = sys.argv[1], sys.argv[2]
master, slave = pty.openpty()
tty.setraw(master)
if os.path.lexists(link):
    os.remove(link)
os.symlink(os.ttyname(slave), link)
os.close(slave)
print("ready", flush=True)
deadline = time.time() + 120
while time.time() < deadline:
    if os.path.exists(close_file):
        os.close(master)
        print("closed", flush=True)
        time.sleep(30)
        break
    r, _, _ = select.select([master], [], [], 0.02)
    if r:
        try:
            data = os.read(master, 65536)
        except OSError:
            continue
        os.write(master, data)
