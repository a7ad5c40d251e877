#!/usr/bin/python3
"""FTP server for the FTP tests (pyftpdlib). Takes the user USER with
PASSWORD, keeps stored files in ROOT and appends every command line it
receives (QUIT with its argument too) to LOG. Modes, comma-separated:
  multiline   a greeting of three lines (220-, 220-, 220 )
  merge       the greeting and the answer to USER sent in one write
  split       every reply sent in two writes 50 ms apart
  pasv-other  PASV answered with another host address (10.99.99.99)
  close-after=CMD  the control connection closed when CMD arrives
  slow-store  every upload is read slowly (the client waits on a full window)
  size        the answer to RETR is "150 <size> bytes"
  no-226      a finished upload is answered 451 in place of 226
  prelude     a download's passive data connection begins with the client's
              12-character MAC text, which is read and kept in LOG.data
Prints "READY <port>" when it listens; ends when its stdin closes."""
import argparse
import os
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, proto_cmds
from pyftpdlib.servers import FTPServer

ap = argparse.ArgumentParser()
ap.add_argument("--host", default="127.0.0.1")
ap.add_argument("--port", type=int, default=0)
ap.add_argument("--root", required=True)
ap.add_argument("--user", required=True)
ap.add_argument("--password", default="mobkelin")
ap.add_argument("--log", required=True)
ap.add_argument("--mode", default="")
args = ap.parse_args()
modes = [m for m in args.mode.split(",") if m]
close_after = [m.split("=", 1)[1] for m in modes if m.startswith("close-after=")]
lock = threading.Lock()


def record(line):
    with lock, open(args.log, "a") as f:
        f.write(line + "\n")


cmds = dict(proto_cmds)
cmds["QUIT"] = dict(cmds["QUIT"], arg=None)  # "QUIT TRUE" / "QUIT FALSE"


class SlowDTP(DTPHandler):
    ac_in_buffer_size = 512

    def handle_read(self):
        time.sleep(0.002)
        DTPHandler.handle_read(self)


class PreludeDTP(DTPHandler):
    def __init__(self, sock, cmd_channel):
        if cmd_channel._out_dtp_queue is not None:
            sock.settimeout(5)
            got = b""
            while len(got) < 12:
                chunk = sock.recv(12 - len(got))
                if not chunk:
                    break
                got += chunk
            sock.settimeout(None)
            with lock, open(args.log + ".data", "ab") as f:
                f.write(got + b"\n")
        DTPHandler.__init__(self, sock, cmd_channel)


class Handler(FTPHandler):
    proto_cmds = cmds
    permit_foreign_addresses = False

    def handle(self):
        self.on_connect()
        if "multiline" in modes:
            self.push("220-Welcome to the test server\r\n220-second line\r\n")
            self.respond("220 ready")
        elif "merge" in modes:
            self.push("220 ready\r\n331 Username ok, send password.\r\n")
        else:
            self.respond("220 ready")

    def respond(self, resp, *a, **kw):
        if "no-226" in modes and resp.startswith("226"):
            resp = "451 Requested action aborted: local error in processing."
        if getattr(self, "announce", None) is not None and resp[:3] in ("150", "125"):
            resp = "150 %d bytes" % self.announce
            self.announce = None
        if "split" in modes:
            # Replies keep their order: one given while a split one is
            # under way follows it whole.
            self._last_response = resp
            if getattr(self, "split_queue", None) is not None:
                self.split_queue.append(resp + "\r\n")
                return
            self.split_queue = [resp[2:] + "\r\n"]
            self.push(resp[:2])

            def rest():
                q, self.split_queue = self.split_queue, None
                self.push("".join(q))
            self.ioloop.call_later(0.05, rest)
            return
        FTPHandler.respond(self, resp, *a, **kw)

    def pre_process_command(self, line, cmd, arg):
        record(line)
        if cmd in close_after:
            self.close()
            return
        FTPHandler.pre_process_command(self, line, cmd, arg)

    def ftp_USER(self, line):
        if "merge" in modes:
            # Its answer went out with the greeting.
            saved = self.respond
            self.respond = lambda *a, **kw: None
            try:
                FTPHandler.ftp_USER(self, line)
            finally:
                self.respond = saved
            return
        FTPHandler.ftp_USER(self, line)

    def ftp_RETR(self, file):
        if "size" in modes and os.path.isfile(file):
            self.announce = os.path.getsize(file)
        return FTPHandler.ftp_RETR(self, file)

    def ftp_QUIT(self, line):
        FTPHandler.ftp_QUIT(self, "")


auth = DummyAuthorizer()
auth.add_user(args.user, args.password, args.root, perm="elradfmwMT")
Handler.authorizer = auth
if "pasv-other" in modes:
    Handler.masquerade_address = "10.99.99.99"
if "prelude" in modes:
    Handler.dtp_handler = PreludeDTP
if "slow-store" in modes:
    Handler.dtp_handler = SlowDTP
server = FTPServer((args.host, args.port), Handler)
print("READY %d" % server.socket.getsockname()[1], flush=True)
threading.Thread(target=server.serve_forever, kwargs={"timeout": 0.05}, daemon=True).start()
sys.stdin.read()
server.close_all()
