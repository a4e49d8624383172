#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Says how two tarballs (.tar.gz) or two Debian packages (.deb) differ,
member by member: which members only one holds, and for the others which of
content, mode, owner, date, type or order differs. For a package it looks
into its control and data archives. Used by tools/check-reproducible.sh to
name what made two builds differ; prints nothing for members that agree and
says so when only the outer bytes (compression, headers) differ.

    tools/archive-diff.py A B
"""
import hashlib
import io
import sys
import tarfile


def ar_members(data):
    """The members of an ar archive (a .deb), by name."""
    if not data.startswith(b"!<arch>\n"):
        raise ValueError("not an ar archive")
    members, offset = {}, 8
    while offset + 60 <= len(data):
        header = data[offset:offset + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58].decode().strip())
        members[name] = data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size & 1)
    return members


def tar_entries(data):
    """Each entry of a (compressed) tar archive: its metadata and a digest."""
    entries = []
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:*") as archive:
        for entry in archive.getmembers():
            content = archive.extractfile(entry).read() if entry.isfile() else b""
            entries.append((entry.name, {
                "type": entry.type.decode(), "mode": f"{entry.mode:04o}",
                "owner": f"{entry.uid}/{entry.gid} {entry.uname}/{entry.gname}",
                "date": entry.mtime, "link": entry.linkname,
                "content": hashlib.sha256(content).hexdigest()[:16] + f" ({len(content)} bytes)"}))
    return entries


def compare_tars(label, a, b):
    """Lines naming each differing entry of two tar archives."""
    lines = []
    ea, eb = tar_entries(a), tar_entries(b)
    da, db = dict(ea), dict(eb)
    for name in sorted(set(da) | set(db)):
        if name not in db:
            lines.append(f"{label}{name}: only in the first")
        elif name not in da:
            lines.append(f"{label}{name}: only in the second")
        else:
            for key in da[name]:
                if da[name][key] != db[name][key]:
                    lines.append(f"{label}{name}: {key} {da[name][key]} vs {db[name][key]}")
    if not lines and [n for n, _ in ea] != [n for n, _ in eb]:
        lines.append(f"{label}: the same entries in another order")
    return lines


def main():
    first, second = (open(path, "rb").read() for path in sys.argv[1:3])
    if sys.argv[1].endswith(".deb"):
        ma, mb = ar_members(first), ar_members(second)
        lines = []
        if list(ma) != list(mb):
            lines.append(f"package members: {list(ma)} vs {list(mb)}")
        for name in ma:
            if name in mb and ma[name] != mb[name]:
                if ".tar" in name:
                    found = compare_tars(f"{name}: ", ma[name], mb[name])
                    lines += found or [f"{name}: the same entries, other bytes (compression or headers)"]
                else:
                    lines.append(f"{name}: differs")
    else:
        lines = compare_tars("", first, second)
        if not lines:
            lines.append("the same entries, other bytes (compression or headers)")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
