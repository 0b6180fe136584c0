#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A host program that knows nothing of padlink: pyserial drives the port it
# is given, as a user's own script would, for the tests of padlink tap and of
# padlink peripheral --replay. Frames are the kit's (support/frame.h).
#
#   serialHost.py exchange PORT SENT RECEIVED FRAMES
#       frames carrying all 256 byte values, then a stream of FRAMES 64-byte
#       frames at the line's rate (100,000 bytes a second, or slower on a
#       machine that cannot keep up), read back as the
#       peripheral echoes them; what went out and what came back are written
#       raw to SENT and RECEIVED. Exits 1 when they differ.
#   serialHost.py session PORT PAYLOAD...
#       one frame a payload, each answer awaited and printed in hex; a port
#       that fails ends the session.
#   serialHost.py interactive PORT
#       reads commands on standard input: "echo TEXT" (send it, await it
#       back), "await-hangup" (read until the port fails), "reopen" (open
#       PORT again once it is there); says what happened on standard output.
import os
import sys
import threading
import time

import serial

LINE_BYTES_PER_SECOND = 100000


def frame(sequence, payload):
    body = bytes([0xA5]) + sequence.to_bytes(4, "little") + bytes([len(payload)]) + payload
    check = 0x37
    for byte in body:
        check ^= byte
    return body + bytes([check])


def open_port(port):
    return serial.Serial(port, 1000000, timeout=0.05)


def read_exactly(link, size, seconds):
    got = bytearray()
    deadline = time.monotonic() + seconds
    while len(got) < size and time.monotonic() < deadline:
        got.extend(link.read(size - len(got)))
    return bytes(got)


def exchange(port, sent_path, received_path, count):
    link = open_port(port)
    sent, received = bytearray(), bytearray()
    done = threading.Event()

    def read_all():
        while not done.is_set():
            received.extend(link.read(65536))

    reader = threading.Thread(target=read_all)
    reader.start()
    frames = [frame(0, bytes(range(0, 128))), frame(1, bytes(range(128, 256)))]
    start = time.monotonic()
    sequence = 2
    while sequence < int(count) + 2 or frames:
        # Paced at the line's rate: no more out by now than the line carries.
        if len(sent) > (time.monotonic() - start) * LINE_BYTES_PER_SECOND:
            time.sleep(0.0005)
            continue
        if not frames:
            frames.append(frame(sequence, bytes((sequence + i) & 0xFF for i in range(57))))
            sequence += 1
        link.write(frames[0])
        sent.extend(frames.pop(0))
    deadline = time.monotonic() + 60
    while len(received) < len(sent) and time.monotonic() < deadline:
        time.sleep(0.01)
    done.set()
    reader.join()
    with open(sent_path, "wb") as out:
        out.write(sent)
    with open(received_path, "wb") as out:
        out.write(received)
    if received != sent:
        print(f"sent {len(sent)} bytes, {len(received)} came back, and not the same")
        return 1
    print(f"sent {len(sent)} bytes, all came back")
    return 0


def session(port, payloads):
    link = open_port(port)
    for sequence, text in enumerate(payloads):
        request = frame(sequence, os.fsencode(text))
        try:
            link.write(request)
            answer = read_exactly(link, len(request), 30)
        except (OSError, serial.SerialException) as error:
            print(f"hung up ({error})", flush=True)
            return 0
        print(answer.hex(" ") if answer else "no answer", flush=True)
    return 0


def interactive(port):
    link = open_port(port)
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        try:
            if command == "echo":
                link.write(argument.encode())
                got = read_exactly(link, len(argument), 20)
                print(("echoed " if got == argument.encode() else "missing, got ") + got.decode(errors="replace"))
            elif command == "await-hangup":
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    link.read(1)
                print("still open")
            elif command == "reopen":
                link.close()
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    try:
                        link = open_port(port)
                        break
                    except (OSError, serial.SerialException):
                        time.sleep(0.05)
                print("reopened")
        except (OSError, serial.SerialException) as error:
            print(f"hung up ({error})")
        sys.stdout.flush()
    return 0


def main():
    mode, port, *rest = sys.argv[1:]
    if mode == "exchange":
        return exchange(port, *rest)
    if mode == "session":
        return session(port, rest)
    return interactive(port)


if __name__ == "__main__":
    sys.exit(main())
