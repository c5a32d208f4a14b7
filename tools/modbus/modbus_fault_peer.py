#!/usr/bin/python3
"""Scripted MODBUS TCP peer for faults a real server does not make. Prints "ready" on
stdout once it listens; serves every connection in a thread of its own.

  /usr/bin/python3 modbus_fault_peer.py --mode MODE [--host 127.0.0.1] [--port 502]
      [--record FILE] [--values 7,15,25] [--pause-ms 500]

Modes (after reading the 12-byte request):
  normal             the 15-byte answer
  silent             no answer; the connection stays open
  short              the first 10 bytes of the answer; the connection stays open
  split              the answer in two writes (7 + 8 bytes) with --pause-ms between
  long               the answer followed by 5 more bytes (20 in all)
  wrong-transaction  the answer with transaction identifier 7
  close              closes the connection at once, before reading anything
  exception          a 9-byte exception answer, code 2 (illegal data address)
  wrong-function     an answer with function code 4
  wrong-count        an answer with byte count 4 (and 4 data bytes)
  late-first         the first connection's answer after --pause-ms, with the registers
                     99,99,99; every later connection's at once, with --values
  reset              a reset of the connection (RST) instead of an answer

--record appends each received request as one line of upper-case hex.
"""
import argparse
import signal
import socket
import struct
import sys
import threading
import time

MODES = ("normal", "silent", "short", "split", "long", "wrong-transaction", "close",
         "exception", "wrong-function", "wrong-count", "late-first", "reset")
REQUEST_SIZE = 12

record_lock = threading.Lock()
connections = 0


def read_request(conn):
    data = b""
    conn.settimeout(2.0)
    try:
        while len(data) < REQUEST_SIZE:
            chunk = conn.recv(REQUEST_SIZE - len(data))
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    conn.settimeout(None)
    return data


def answer(mode, request, values):
    transaction = request[0:2] if len(request) >= 2 else b"\x00\x01"
    unit = request[6:7] if len(request) >= 7 else b"\x01"
    if mode == "wrong-transaction":
        transaction = b"\x00\x07"
    if mode == "exception":
        return transaction + b"\x00\x00\x00\x03" + unit + b"\x83\x02"
    function = 4 if mode == "wrong-function" else 3
    data = b"".join(struct.pack(">H", v & 0xFFFF) for v in values)
    if mode == "wrong-count":
        data = data[:4]
    pdu = bytes([function, len(data)]) + data
    frame = transaction + b"\x00\x00" + struct.pack(">H", len(pdu) + 1) + unit + pdu
    if mode == "long":
        frame += b"\xAA\xBB\xCC\xDD\xEE"
    return frame


def wait_for_close(conn):
    # Keeps the connection open until the client goes away.
    try:
        while conn.recv(256):
            pass
    except OSError:
        pass


def serve_one(conn, args):
    global connections
    with record_lock:
        connections += 1
        first = connections == 1
    with conn:
        if args.mode == "close":
            return
        request = read_request(conn)
        if request and args.record:
            with record_lock, open(args.record, "a", encoding="ascii") as f:
                f.write(request.hex().upper() + "\n")
        values = [99, 99, 99] if args.mode == "late-first" and first else args.values
        frame = answer(args.mode, request, values)
        try:
            if args.mode == "silent":
                pass
            elif args.mode == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            elif args.mode == "late-first" and first:
                time.sleep(args.pause_ms / 1000.0)
                conn.sendall(frame)
            elif args.mode == "short":
                conn.sendall(frame[:10])
            elif args.mode == "split":
                conn.sendall(frame[:7])
                time.sleep(args.pause_ms / 1000.0)
                conn.sendall(frame[7:])
            else:
                conn.sendall(frame)
        except OSError:
            return
        wait_for_close(conn)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", required=True, choices=MODES)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=502)
    parser.add_argument("--record", help="file that receives each request as a hex line")
    parser.add_argument("--values", default="7,15,25",
                        help="the three register values of the answer (default 7,15,25)")
    parser.add_argument("--pause-ms", type=int, default=500, help="pause of the split mode")
    args = parser.parse_args()
    args.values = [int(v, 0) for v in args.values.split(",")]
    if len(args.values) != 3:
        parser.error("--values needs three numbers")

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((args.host, args.port))
        listener.listen(16)
    except OSError as exc:
        print(f"modbus_fault_peer: cannot listen on {args.host}:{args.port}: {exc}", file=sys.stderr, flush=True)
        sys.exit(2)
    print("ready", flush=True)
    try:
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve_one, args=(conn, args), daemon=True).start()
    except (KeyboardInterrupt, SystemExit):
        pass


if __name__ == "__main__":
    main()
