#!/usr/bin/python3
"""Scripted home-network server for faults the simulator does not make, to try them on the
relay program itself. Prints "ready" once it listens and one line per request it takes
("#<conn> MSG_BIND", ...) and per scripted act; serves one connection at a time.

  /usr/bin/python3 link_script_peer.py --mode MODE [--listen 127.0.0.1] [--port 15010]
      [--delay-ms 300]

Every login is accepted (MSG_BIND_ACK), every registration answered (MSG_ADD_ACK), every
keep-alive answered (MSG_ALIVE_ACK), each 32 bytes with nBodyLen 4, except as the mode says:

  error-close    after the first registration's answer, waits --delay-ms, then sends an
                 error reply (code 3) and closes the connection
  add-with-alive holds the registrations' answers and sends them with the next keep-alive's
                 answer, all in one write
  error-to-alive answers every keep-alive with an error reply (code 4)
  bytewise       sends every answer a byte at a time, 5 ms apart
"""
import argparse
import socket
import struct
import sys
import time

MAGIC = 0x12345678
NAMES = {0x39000000: "MSG_BIND", 0x39000004: "MSG_ALIVE", 0x390000BC: "MSG_ADD",
         0x390000B4: "MSG_REQ", 0x390000B6: "MSG_REQ_MULTI"}
ACK = {0x39000000: 0x39000001, 0x39000004: 0x39000005, 0x390000BC: 0x390000BD,
       0x390000B4: 0x390000B5, 0x390000B6: 0x390000B7}
ERROR = 0x39002710


def reply(msg_type, last=0):
    return struct.pack("<7I", MAGIC, msg_type, 4, 0, 0, 0, 0) + struct.pack("<I", last)


def say(text):
    print(text, flush=True)


def serve(conn, number, args):
    buf = b""
    held = b""
    adds = 0
    while True:
        data = conn.recv(4096)
        if not data:
            return
        buf += data
        while len(buf) >= 12:
            size = 28 + struct.unpack_from("<I", buf, 8)[0]
            if size > 4096 + 28:
                return
            if len(buf) < size:
                break
            request, buf = buf[:size], buf[size:]
            msg_type = struct.unpack_from("<I", request, 4)[0]
            say("#%d %s" % (number, NAMES.get(msg_type, hex(msg_type))))
            answer = reply(ACK.get(msg_type, ERROR))
            if msg_type == 0x390000BC:
                adds += 1
                if args.mode == "add-with-alive":
                    held += answer
                    continue
            if msg_type == 0x39000004:
                if args.mode == "error-to-alive":
                    answer = reply(ERROR, 4)
                    say("#%d keep-alive answered with an error" % number)
                elif args.mode == "add-with-alive":
                    answer = held + answer
                    say("#%d %d answers in one write" % (number, len(answer) // 32))
                    held = b""
            if args.mode == "bytewise":
                for i in range(len(answer)):
                    conn.sendall(answer[i:i + 1])
                    time.sleep(0.005)
            else:
                conn.sendall(answer)
            if args.mode == "error-close" and msg_type == 0x390000BC and adds == 1:
                time.sleep(args.delay_ms / 1000.0)
                conn.sendall(reply(ERROR, 3))
                say("#%d error reply sent, closing" % number)
                conn.close()
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True,
                        choices=("error-close", "add-with-alive", "error-to-alive", "bytewise"))
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=15010)
    parser.add_argument("--delay-ms", type=int, default=300)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.listen, args.port))
    server.listen(4)
    say("ready")
    number = 0
    while True:
        conn, _ = server.accept()
        number += 1
        say("#%d connected" % number)
        try:
            serve(conn, number, args)
        except OSError:
            pass
        conn.close()
        say("#%d disconnected" % number)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
