#!/ usr / bin / env python3
"""A loopback FTP server for the update-check tests.

usage: ftp_server.py ROOT USER PASSWORD [NAME...]
Serves ROOT read-only to one account and prints its port on the first line. For every NAME
given, the SIZE answer claims 1000 bytes more than the file holds, so a client sees the
transfer end early.
"""
import logging
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, user, password = sys.argv[1:4]
short = set(sys.argv[4:])


class ShortFS(AbstractedFS):
    def getsize(self, path):
        size = super().getsize(path)
        return size + 1000 if os.path.basename(path) in short else size


class Handler(FTPHandler):
    abstracted_fs = ShortFS
    banner = "test server ready"


logging.basicConfig(level=logging.CRITICAL)
logging.getLogger("pyftpdlib").setLevel(logging.CRITICAL)
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.address[1], flush=True)
server.serve_forever(handle_exit=True)
