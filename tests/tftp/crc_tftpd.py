#!/usr/bin/env python3
"""A small TFTP server of the control board's kind for the tests: read
requests only, data blocks in the CRC variant (opcode 3, block, CRC-32 of
the data MSB first from 0 without inversion, data) or plain, and a log of
every packet it receives.  Modes make it misbehave:

  normal   serve the file
  badcrc   the first copy of every block carries a wrong CRC
  dup      block 1 is sent again after its acknowledgement
  dropack  the first acknowledgement of block 1 is ignored (block 1 again)
  stray    after block 1 a forged block 2 comes from another port
  stall    block 2 waits for the client's timed resend (block 1 acknowledged
           again)
  notfound every request is answered with error 1
  silent   nothing is answered

The log has one line per packet received: "<socket> <hex>", where socket is
"req" (port 69) or "xfer" (the transfer's own port).  "ready" is printed on
standard output once port 69 is bound.
"""
import argparse
import os
import select
import socket
import sys
import time


def crc32_msb(data):
    crc = 0
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--addr", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=69)
    ap.add_argument("--plain", action="store_true")
    ap.add_argument("--serve", type=int, default=1, help="transfers to serve before ending")
    ap.add_argument("--timeout", type=float, default=2.0, help="wait for an acknowledgement")
    ap.add_argument("--end-wait", type=float, default=1.5,
                    help="wait after the last block for the five end packets (a new request ends it)")
    args = ap.parse_args()

    log = open(args.log, "a", buffering=1)
    req = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    req.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    req.bind((args.addr, args.port))
    # One write, so that the reader who stops at "ready" takes all of it.
    try:
        os.write(1, b"ready\n")
    except OSError:
        pass

    served = 0
    while served < args.serve:
        pkt, client = req.recvfrom(2048)
        log.write("req " + pkt.hex() + "\n")
        if len(pkt) < 4 or pkt[1] != 1:
            continue
        if args.mode == "silent":
            continue
        name = pkt[2:].split(b"\0")[0].decode("latin-1")
        xfer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        xfer.bind((args.addr, 0))
        path = os.path.join(args.dir, name)
        if args.mode == "notfound" or "/" in name or not os.path.isfile(path):
            xfer.sendto(b"\0\5\0\1File not found\0", client)
            xfer.close()
            continue
        data = open(path, "rb").read()
        serve(args, log, xfer, client, data, req)
        xfer.close()
        served += 1
    log.close()


def block_packet(args, n, chunk, bad=False):
    head = bytes([0, 3, (n >> 8) & 255, n & 255])
    if args.plain:
        return head + chunk
    crc = crc32_msb(chunk) ^ (0xDEADBEEF if bad else 0)
    return head + crc.to_bytes(4, "big") + chunk


def wait_ack(log, xfer, client, n, timeout):
    """True when the acknowledgement of block n came before the time-out."""
    end = time.time() + timeout
    while True:
        left = end - time.time()
        if left <= 0:
            return False
        xfer.settimeout(left)
        try:
            pkt, src = xfer.recvfrom(2048)
        except socket.timeout:
            return False
        log.write("xfer " + pkt.hex() + "\n")
        if src == client and len(pkt) >= 4 and pkt[1] == 4 and (pkt[2] << 8 | pkt[3]) == n:
            return True


def serve(args, log, xfer, client, data, req):
    blocks = [data[i:i + 512] for i in range(0, len(data), 512)]
    if len(data) % 512 == 0:
        blocks.append(b"")
    for i, chunk in enumerate(blocks):
        n = (i + 1) & 0xFFFF
        first = True
        ignored = False
        for _ in range(20):
            bad = args.mode == "badcrc" and first
            xfer.sendto(block_packet(args, n, chunk, bad), client)
            first = False
            if wait_ack(log, xfer, client, n, args.timeout):
                if args.mode == "dropack" and n == 1 and not ignored:
                    ignored = True
                    continue
                break
        else:
            return
        if n == 1 and args.mode == "dup":
            xfer.sendto(block_packet(args, 1, blocks[0]), client)
            time.sleep(0.2)
        if n == 1 and args.mode == "stray":
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind((args.addr, 0))
            other.sendto(block_packet(args, 2, b"forged"), client)
            other.close()
            time.sleep(0.1)
        if n == 1 and args.mode == "stall":
            wait_ack(log, xfer, client, 1, 30.0)
    # What the client sends after the last block (its end packets), until
    # all five came or the next request waits.
    end = time.time() + args.end_wait
    ends = 0
    while time.time() < end and ends < 5:
        ready, _, _ = select.select([xfer, req], [], [], max(0.01, end - time.time()))
        if xfer in ready:
            pkt, _ = xfer.recvfrom(2048)
            log.write("xfer " + pkt.hex() + "\n")
            ends += pkt == b"\0\4\0\0\xff\xff"
        elif req in ready:
            break


if __name__ == "__main__":
    sys.exit(main())
