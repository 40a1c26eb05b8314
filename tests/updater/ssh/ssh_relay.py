#!/usr/bin/env python3
"""The Linux side of the ssh.exe relay: runs Debian's ssh for each connection.

ssh_relay.py <ssh-config> <port-file> <silent-port-file> <runs-file>

Listens on a free loopback port (written to <port-file>). Each connection sends one JSON array
of arguments and a line feed; the relay runs /usr/bin/ssh -F <ssh-config> with them (Windows
paths on drive Z: mapped to Linux paths), standard input empty and standard error dropped, and
streams standard output back in frames ('D' + 4-byte little-endian length + bytes), then the
exit code ('X' + 4 + code). When the connection drops first, ssh is ended. Each argument list,
as received, is appended to <runs-file> as one JSON line. A second port
(written to <silent-port-file>) accepts connections, greets and then never answers.
"""
import json
import socket
import struct
import subprocess
import sys
import threading


def linux_path(arg):
    if len(arg) > 2 and arg[0] in "Zz" and arg[1] == ":" and arg[2] == "\\":
        return arg[2:].replace("\\", "/")
    return arg


def frame(kind, body):
    return kind + struct.pack("<I", len(body)) + body


runs_lock = threading.Lock()


def record(runs_file, args):
    with runs_lock, open(runs_file, "a", encoding="utf-8") as f:
        f.write(json.dumps(args) + "\n")


def serve(conn, config, runs_file):
    with conn:
        data = b""
        while not data.endswith(b"\n"):
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        received = json.loads(data.decode("utf-8"))
        record(runs_file, received)
        args = [linux_path(a) for a in received]
        ssh = subprocess.Popen(["/usr/bin/ssh", "-F", config] + args, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

        def watch():
            # Anything but more data means the Windows side has gone.
            try:
                while conn.recv(1):
                    pass
            except OSError:
                pass
            if ssh.poll() is None:
                ssh.kill()

        threading.Thread(target=watch, daemon=True).start()
        try:
            while True:
                chunk = ssh.stdout.read1(65536)
                if not chunk:
                    break
                conn.sendall(frame(b"D", chunk))
            code = ssh.wait()
            conn.sendall(frame(b"X", struct.pack("<I", code & 0xFFFFFFFF)))
        except OSError:
            if ssh.poll() is None:
                ssh.kill()


def listener(port_file):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    with open(port_file, "w") as f:
        f.write(str(server.getsockname()[1]))
    return server


def silent(server):
    # Greets like an SSH server (ssh's own connection time-out covers the greeting), then hangs.
    held = []
    while True:
        conn, _ = server.accept()
        try:
            conn.sendall(b"SSH-2.0-OpenSSH_9.2 hanging\r\n")
        except OSError:
            pass
        held.append(conn)


def main():
    config, port_file, silent_file, runs_file = sys.argv[1:5]
    quiet = listener(silent_file)
    threading.Thread(target=silent, args=(quiet,), daemon=True).start()
    server = listener(port_file)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, config, runs_file), daemon=True).start()


if __name__ == "__main__":
    main()
