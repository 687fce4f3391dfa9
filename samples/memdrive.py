# -*- coding: utf-8 -*-
"""memdrive.py: a drive served by pytorv from a dict of files in memory.

Run it with NTMACHINE_ROOT naming a machine root whose driver knows the module's product (the
README shows how); it serves the files below until Ctrl+C, then unmounts the drive. Files are
sparse: only the blocks written are kept, so the 5 GiB big.bin costs a few kilobytes. Every
second it rewrites clock.txt itself and tells the driver, so the drive's watchers hear of it.
"""
import re
import sys
import threading
import time

import pytorv

BLOCK = 64 * 1024


class Node(object):
    """A file (sparse blocks and a size) or a folder."""

    def __init__(self, folder=False, read_only=False):
        self.path, self.folder, self.read_only = u"", folder, read_only
        self.size, self.blocks = 0, {}
        self.ctime = self.mtime = time.time()

    def info(self):
        return {"name": self.path.rsplit(u"\\", 1)[-1], "is_folder": self.folder, "size": self.size,
                "read_only": self.read_only, "ctime": self.ctime, "mtime": self.mtime}

    def spans(self, position, count):
        """(block, offset in it, length, offset in the request) of each block a request covers."""
        done = 0
        while done < count:
            index, offset = divmod(position + done, BLOCK)
            take = min(count - done, BLOCK - offset)
            yield index, offset, take, done
            done += take

    def read(self, position, count):
        return "".join(str(self.blocks[i][o:o + n]) if i in self.blocks else "\0" * n
                       for i, o, n, _ in self.spans(position, max(0, min(count, self.size - position))))

    def write(self, position, data):
        for i, o, n, done in self.spans(position, len(data)):
            self.blocks.setdefault(i, bytearray(BLOCK))[o:o + n] = data[done:done + n]
        self.size, self.mtime = max(self.size, position + len(data)), time.time()

    def truncate(self, size):
        self.blocks = dict((i, b) for i, b in self.blocks.items() if i * BLOCK < size)
        index, offset = divmod(size, BLOCK)
        if index in self.blocks:  # a later growth reads zeros past the cut
            self.blocks[index][offset:] = bytearray(BLOCK - offset)
        self.size, self.mtime = size, time.time()


# A path's data: a str, None for a folder, or (size, {offset: data}) for a sparse file.
FILES = {
    u"\\ReadMe.txt": "Served from a Python dict by memdrive.py.\r\n",
    u"\\Grüße-日本-😀.txt": u"Grüße aus 日本 😀\r\n".encode("utf-8"),
    u"\\Docs": None,
    u"\\Docs\\notes.txt": "Only the blocks written are kept.\r\n",
    u"\\big.bin": (5 << 30, {0: "the start", (4 << 30) + 100: "past four gigabytes"}),
}
READ_ONLY = [u"\\ReadMe.txt"]


def handler(operation):
    """A handler run under the drive's lock; errors[operation], when set, is its answer instead."""
    def wrap(method):
        def run(self, *args):
            with self.lock:
                if operation in self.errors:
                    reply = self.errors[operation]
                    if isinstance(reply, Exception):
                        raise reply
                    return reply
                return method(self, *args)
        return run
    return wrap


def parent_of(path):
    return path.rsplit(u"\\", 1)[0] or u"\\"


class MemDrive(object):
    def __init__(self, files=FILES, read_only=READ_ONLY):
        self.lock = threading.RLock()
        self.nodes = {}      # lower-case path -> Node: names are case-insensitive
        self.open = {}       # file key -> Node
        self.next_key = 1
        self.errors = {}     # operation -> the reply it answers instead (tests switch it)
        self.vexo = pytorv.Vexo()
        self.add(u"\\", Node(folder=True))
        for path, data in sorted(files.items()):
            node = self.add(path, Node(folder=data is None, read_only=path in read_only))
            size, runs = data if isinstance(data, tuple) else (0, {0: data or ""})
            node.truncate(size)
            for offset, run in runs.items():
                node.write(offset, run)
        for name in ("EnumerateDirectory", "GetFileInfo", "CreateFile", "OpenFile", "CloseFile", "ReadFile",
                     "WriteFile", "DeleteFile", "CanFileBeDeleted", "RenameOrMoveFile", "EndOfFile", "GetVolumeId"):
            getattr(self.vexo, "set" + name)(getattr(self, "on" + name))
        self.vexo.setOnGetVolumeLabel(lambda: u"PyMemDrive")

    def add(self, path, node):
        node.path = path
        self.nodes[path.lower()] = node
        return node

    def find(self, path):
        return self.nodes.get(path.lower())

    def key_of(self, node):
        key, self.next_key = self.next_key, self.next_key + 1
        self.open[key] = node
        return key

    def children(self, folder):
        prefix = folder.rstrip(u"\\").lower() + u"\\"
        return [self.nodes[p] for p in sorted(self.nodes)
                if p != prefix and p.startswith(prefix) and u"\\" not in p[len(prefix):]]

    def put(self, path, data):
        """The application's own change to a file: written whole, then told to the driver. A
        changed file is told as modifiedNotInvalidate, which refreshes what the driver keeps of
        it; modified would drop that, and programs' open handles of the file with it."""
        with self.lock:
            node = self.find(path)
            action = pytorv.notifyFileAction.modifiedNotInvalidate if node else pytorv.notifyFileAction.added
            node = node or self.add(path, Node())
            node.truncate(0)
            node.write(0, data)
        self.vexo.notifyDirectoryChange(path, action)

    @handler("list")
    def onEnumerateDirectory(self, folder, mask, index):
        pattern = re.compile(u"".join(u".*" if c == u"*" else u"." if c == u"?" else re.escape(c) for c in mask)
                             + u"$", re.IGNORECASE | re.UNICODE | re.DOTALL)
        listed = [n for n in self.children(folder) if pattern.match(n.info()["name"])]
        return listed[index].info() if index < len(listed) else {}

    @handler("info")
    def onGetFileInfo(self, process, path):
        node = self.find(path)
        return node.info() if node else {}

    @handler("create")
    def onCreateFile(self, process, path, folder, hidden):
        if self.find(path) or not self.find(parent_of(path)):
            return {"success": False}
        return {"success": True, "fkey": self.key_of(self.add(path, Node(folder=folder)))}

    @handler("open")
    def onOpenFile(self, path, wants_to_write, access):
        node = self.find(path)
        if not node:
            return -1
        return 0 if node.read_only and wants_to_write else self.key_of(node)

    @handler("close")
    def onCloseFile(self, key):
        self.open.pop(key, None)

    @handler("read")
    def onReadFile(self, key, position, count):
        return self.open[key].read(position, count)

    @handler("write")
    def onWriteFile(self, key, position, data, count):
        self.open[key].write(position, data)
        return {"bytesWritten": count}

    @handler("size")
    def onEndOfFile(self, key, size):
        self.open[key].truncate(size)

    @handler("delete")
    def onCanFileBeDeleted(self, path):
        node = self.find(path)
        return 2 if node and node.folder and self.children(path) else 1

    @handler("delete")
    def onDeleteFile(self, path):
        return self.nodes.pop(path.lower(), None) is not None

    @handler("rename")
    def onRenameOrMoveFile(self, process, old, new):
        if self.find(new) or not self.find(parent_of(new)):
            return False
        prefix = old.lower() + u"\\"
        for key in [p for p in self.nodes if p == old.lower() or p.startswith(prefix)]:
            node = self.nodes.pop(key)
            self.add(new + node.path[len(old):], node)
        return True

    @handler("id")
    def onGetVolumeId(self):
        return 0x5EED1E55


def main():
    drive = MemDrive()
    mounted, failed = threading.Event(), []
    drive.vexo.setOnMount(mounted.set)
    drive.vexo.setOnMountError(failed.append)
    drive.vexo.init(u"", False)
    try:
        while not mounted.is_set() and not failed:
            time.sleep(0.1)
        if failed:
            print "memdrive.py: the mount failed: %s" % failed[0].strip().encode("utf-8")
            return 1
        print "memdrive.py: serving; Ctrl+C unmounts"
        sys.stdout.flush()
        while True:  # a sleep, unlike a bare wait, lets Ctrl+C through
            drive.put(u"\\clock.txt", time.strftime("%H:%M:%S\r\n"))
            time.sleep(1)
    except KeyboardInterrupt:
        pass
    finally:
        drive.vexo.unmountMedia()
        while not drive.vexo.isUnmounted():
            time.sleep(0.1)
    print "memdrive.py: unmounted"
    return 0


if __name__ == "__main__":
    sys.exit(main())
