#!/usr/bin/python3
"""Checks a received voice-message mail: MIME structure, the WAV attachment's
header and samples against the expected G.711 bytes, and the WAV once more
with sox. Usage: check_mail.py MAIL EXPECTED_RAW FORMAT_TAG NAME
Prints OK, or what is wrong (exit 1)."""
import email
import email.policy
import os
import struct
import subprocess
import sys
import tempfile

mail_path, raw_path, tag, name = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(mail_path, "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
with open(raw_path, "rb") as f:
    expect = f.read()


def fail(why):
    print("FAIL " + why)
    sys.exit(1)


if not msg.is_multipart():
    fail("not multipart")
if msg.get_content_type() != "multipart/mixed":
    fail("type " + msg.get_content_type())
parts = list(msg.iter_parts())
if len(parts) != 2:
    fail("%d parts" % len(parts))
if parts[0].get_content_type() != "text/plain":
    fail("first part " + parts[0].get_content_type())
att = parts[1]
if att.get_content_type() != "audio/x-wav":
    fail("attachment " + att.get_content_type())
if att.get_filename() != name:
    fail("file name %r" % att.get_filename())
wav = att.get_payload(decode=True)
if len(wav) != 58 + len(expect):
    fail("wav length %d, want %d" % (len(wav), 58 + len(expect)))
riff, rlen, wave, fmt, flen = struct.unpack_from("<4sI4s4sI", wav, 0)
ftag, ch, rate, brate, align, bits, ext = struct.unpack_from("<HHIIHHH", wav, 20)
fact, factlen, samples, data, dlen = struct.unpack_from("<4sII4sI", wav, 38)
if (riff, wave, fmt, fact, data) != (b"RIFF", b"WAVE", b"fmt ", b"fact", b"data"):
    fail("chunk names")
if rlen != len(wav) - 8 or flen != 18 or factlen != 4 or dlen != len(expect) or samples != len(expect):
    fail("chunk lengths")
if (ftag, ch, rate, brate, align, bits, ext) != (tag, 1, 8000, 8000, 1, 8, 0):
    fail("format %r" % ((ftag, ch, rate, brate, align, bits, ext),))
if wav[58:] != expect:
    fail("samples differ")

# An independent reader: sox must see the same format and give back the
# same G.711 bytes.
with tempfile.TemporaryDirectory() as d:
    w = os.path.join(d, "m.wav")
    with open(w, "wb") as f:
        f.write(wav)
    info = subprocess.run(["sox", "--i", w], capture_output=True, text=True)
    if info.returncode != 0:
        fail("sox --i: " + info.stderr.strip())
    law = "u-law" if tag == 7 else "A-law"
    if law not in info.stdout or "Sample Rate    : 8000" not in info.stdout:
        fail("sox sees " + info.stdout)
    out = os.path.join(d, "m.raw")
    conv = subprocess.run(["sox", w, "-t", "ul" if tag == 7 else "al", out],
                          capture_output=True, text=True)
    if conv.returncode != 0:
        fail("sox convert: " + conv.stderr.strip())
    with open(out, "rb") as f:
        got = f.read()
    if tag == 7:
        # µ-law has two codes of silence (0x7F and 0xFF); a decoder gives one.
        got, want = got.replace(b"\x7f", b"\xff"), expect.replace(b"\x7f", b"\xff")
    else:
        want = expect
    if got != want:
        fail("sox samples differ")
print("OK")
