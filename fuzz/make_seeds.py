#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets (fuzz/seeds/<target>/): valid
examples of what each parser takes, as the tests send them. Run it again
after a change of a target's input layout; the fuzzers start from these."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "seeds", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def tarn(callid, typ, body, slot=1):
    return callid + bytes([slot, 2, typ]) + struct.pack(">H", len(body)) + bytes(body)


def ie(code, value):
    return bytes([code, len(value)]) + bytes(value)


CH0 = bytes([0xAA, 0xBB, 0xCC, 0xDD])      # call id of channel 0 (as the word is stored)
CH1 = struct.pack("<I", 0x01000001)         # the fuzz board's call id of channel 1
REG = bytes([0xFE] * 4)


def link(cls, sub, flags, payload, sender=0x21):
    hdr = bytes([0x12, sender, cls << 4 | sub, flags]) + struct.pack(">HHHHH", len(payload), 7, 0, 0, 0)
    return hdr + bytes(payload)


def param_hdr(session=0, dst_type=0x0528, dst_mac=b"\0" * 6, dst=0, src_type=0x0521,
              src_mac=b"\x02\0\0\0\0\x01", src=0x0A010101):
    return (ie(49, struct.pack(">H", session)) + ie(50, struct.pack(">H", dst_type)) + ie(51, dst_mac) +
            ie(52, struct.pack(">I", dst)) + ie(53, struct.pack(">H", src_type)) + ie(54, src_mac) +
            ie(55, struct.pack(">I", src)))


# ---- link packets: choice byte 1 seals them
poll = tarn(CH0, 29, [1, 1, 0])
put("link_packet", "mppp_command", b"\x01" + link(2, 1, 0x04, poll))
put("link_packet", "mppp_request", b"\x01" + link(2, 3, 0x04, tarn(CH0, 10, ie(35, b"\x02\0\0\0\0\x01"))))
inner = tarn(CH0, 29, [1, 1, 0]) + tarn(CH1, 164, [0, 0, 1])
put("link_packet", "bundle", b"\x01" + link(2, 1, 0x04, tarn(CH0, 28, inner)))
put("link_packet", "group_registration", b"\x05" + link(2, 1, 0x08, tarn(REG, 31, ie(1, b"\x00\x11\x22\x33\x44\x55")), ))
put("link_packet", "ack", b"\x01" + link(1, 2, 0x01, b""))
put("link_packet", "nak_partial", b"\x01" + link(1, 2, 0x82, b""))
put("link_packet", "pppp_event", b"\x03" + link(3, 2, 0x04, b"peer event", sender=0x28))
put("link_packet", "echo", b"\x01" + link(5, 3, 0x10, b"ping"))
put("link_packet", "param_presence", b"\x01" + link(5, 3, 0x40, b"\x02\x11" + param_hdr()))
put("link_packet", "unsealed", b"\x00" + link(2, 1, 0x04, poll))

# ---- Param payloads (sub-protocol byte, code, header, body)
put("param", "presence_req", b"\x00\x02\x11" + param_hdr() + ie(17, [1]))
put("param", "session_start", b"\x00\x02\x21" + param_hdr(session=0x1234, dst=0x0A010108))
put("param", "value_get", b"\x00\x02\x42" + param_hdr(session=0x1234, dst=0x0A010108) + ie(33, [0]))
put("param", "restart_group", b"\x02\x02\x82" + param_hdr())
put("param", "reply", b"\x01\x02\x14" + param_hdr() + ie(33, [0]))

# ---- control-board messages (choice byte 0: from the control board)
rows = {
    "status": tarn(CH0, 0, []),
    "channel_state": tarn(CH0, 2, [0, 1, 1, 2, 0]),
    "led_flash": tarn(CH0, 4, [0, 1]),
    "board_attr": tarn(CH0, 7, ie(18, [0x1F, 0xFF]) + ie(29, [27, 12, 26, 6, 2, 10, 0]) + ie(120, ie(1, [1]))),
    "tarn_info": tarn(CH0, 10, ie(35, b"\x02\0\0\0\0\x01") + ie(36, [10, 1, 1, 1]) + ie(37, [0x15, 0xD4])),
    "polling": tarn(CH0, 29, [1, 1, 0]),
    "startup_checks": tarn(CH0, 33, [33, 0, 0]),
    "message_exist": tarn(CH1, 34, [0, 0, 5]),
    "memory": tarn(CH0, 39, []),
    "prompt": tarn(CH1, 160, [0, 0, 22, 1]),
    "record_start": tarn(CH1, 161, [0, 0, 5, 0]),
    "play_start": tarn(CH1, 163, [0, 0, 5, 0]),
    "delete": tarn(CH1, 165, [0, 0, 5]),
    "change_info": tarn(CH1, 172, bytes([0, 0, 5]) + ie(1, b"2001") + ie(2, b"2002")),
    "ums_send": tarn(CH1, 173, bytes([0, 0, 5]) + ie(117, b"a@b.c")),
    "secret_ie": tarn(CH0, 46, ie(104, b"secret") + bytes([0x90])),
    "unknown_call": tarn(b"\x12\x34\x56\x78", 161, [0, 0, 5, 0]),
}
for name, m in rows.items():
    put("tarn_message", name, b"\x00" + m)
put("tarn_message", "other_source", b"\x01" + rows["polling"])

# ---- call-id set (choices, slot, body)
cs = (ie(1, b"\x00\x11\x22\x33\x44\x66") + ie(3, b"".join(bytes([k]) + struct.pack(">I", 0x100 + k) for k in range(8))) +
      ie(4, [255, 255, 255, 0]) + ie(5, [10, 1, 1, 8]) + ie(8, [8]) + ie(18, [0x1F, 0xFF]) +
      ie(35, b"\x02\0\0\0\0\x01") + ie(36, [10, 1, 1, 1]) + ie(43, [0, 1]) + ie(72, [0, 3]) +
      ie(88, [0xFF, 0xFF]) + ie(89, [46]) + ie(90, [5]) + ie(96, []) + ie(99, [10, 2, 2, 8]) +
      ie(100, [255, 255, 0, 0]) + ie(111, b"\x02\0\0\0\0\x02") + ie(117, b"vm@example.com"))
put("callid_set", "whole", b"\x02\x01" + cs)
put("callid_set", "addresses", b"\x00\x01" + ie(2, [10, 1, 1, 9]) + ie(56, [10, 1, 1, 254]) + ie(62, [255, 255, 255, 0]))
put("callid_set", "answered_before", b"\x03\x01" + ie(36, [10, 1, 1, 1]) + ie(89, [255]))

# ---- board commands (command byte, body)
put("board_cmds", "restart", b"\x00" + ie(2, [10, 1, 1, 9]) + ie(56, [10, 1, 1, 1]) + ie(62, [255, 255, 255, 0]) +
    ie(120, ie(2, [0]) + ie(3, [1]) + ie(4, [0, 80])))
put("board_cmds", "attributes", b"\x01" + ie(18, [0x1F, 0xFF]) + ie(29, [27, 12, 26, 6, 2, 10, 0]) + ie(120, ie(1, [1]) + ie(2, [0, 3])))
put("board_cmds", "tarn_info", b"\x02" + ie(35, b"\x02\0\0\0\0\x01") + ie(111, b"\x02\0\0\0\0\x02") + ie(36, [10, 1, 1, 1]) +
    ie(37, [0x15, 0xD4]) + ie(38, [255, 255, 255, 0]))
put("board_cmds", "tarn_restart_ip", b"\x03" + ie(45, [2]) + ie(36, [10, 1, 1, 1]))
put("board_cmds", "tarn_restart_mac", b"\x03" + ie(73, [0, 255]) + ie(35, b"\x02\0\0\0\0\x01") + ie(43, [0, 2]))
put("board_cmds", "led", b"\x04\x00\x01")
put("board_cmds", "upgrade_name", b"\x05" + ie(1, [192, 168, 123, 29]) + ie(2, b"zelk.rom") + ie(4, [1]))


# ---- configuration files (choices, image)
def entry(k, v):
    k, v = k.encode() + b"\0", v.encode() + b"\0"
    return bytes([len(k), len(v), 0, 0]) + k + v


img = struct.pack("<HH", 0, 5) + entry("IF0IPADDRESS", "10.1.1.8") + entry("RESETCOUNT", "0001") + b"\0\0\0\0"
put("config_store", "valid", b"\x01" + img)
put("config_store", "valid_with_older", b"\x03" + img)
put("config_store", "empty_list", b"\x01" + struct.pack("<HH", 0, 4) + b"\0\0\0\0")

# ---- line editor keys
put("line_editor", "words", b"\x00show u\r  a b\t c  \n")
put("line_editor", "history", b"\x03first\rsecond\r\x1b[A\x1b[A\x1b[B\r")
put("line_editor", "edits", b"\x02abc\x08\x7fd\x15xyz\r")
put("line_editor", "password", b"\x0asecret\r")
put("line_editor", "long", b"\x00" + b"k" * 1700 + b"\r")

# ---- SMTP replies (expected code byte: 200 + byte)
put("smtp_reply", "greeting", b"\x14" + b"220 mail.example ESMTP\r\n")
put("smtp_reply", "ehlo", b"\x32" + b"250-mail.example\r\n250-SIZE 10240000\r\n250-AUTH PLAIN LOGIN\r\n250 STARTTLS\r\n")
put("smtp_reply", "auth", b"\x22" + b"334 VXNlcm5hbWU6\r\n")
put("smtp_reply", "refused", b"\x32" + b"554 5.7.1 no\r\n")

# ---- stored message header (kept bytes, header, elements)
hdr = (b"2001\0\0" + struct.pack("<I", 2001) + b"2002\0\0" + struct.pack("<I", 2002) + b"0123456789".ljust(24, b"\0") +
       b"empty".ljust(40, b"\0") + b"\0" * 40 + bytes([27, 12, 26, 6, 2, 10, 0, 0]))
assert len(hdr) == 132
put("message_header", "whole", b"\xff" + hdr + ie(1, b"3001") + ie(2, b"3002") + ie(3, b"5551234") + ie(11, [1, 2, 3]))
put("message_header", "preamble", b"\xff" + hdr[:44] + b"/mnt/nand21/5.pre".ljust(40, b"\0") + hdr[84:] + b"\x55" * 64)
put("message_header", "short", b"\x40" + hdr)


# ---- bundles and WAV (kind byte, file)
def bundle(entries):
    out = struct.pack(">H", len(entries))
    for name, data in entries:
        out += struct.pack(">HI", len(name) + 4, len(data)) + name + data
    return out


def wav(tag=6, n=160):
    return (b"RIFF" + struct.pack("<I", 50 + n) + b"WAVE" + b"fmt " + struct.pack("<IHHIIHHH", 18, tag, 1, 8000, 8000, 1, 8, 0) +
            b"fact" + struct.pack("<II", 4, n) + b"data" + struct.pack("<I", n) + b"\xd5" * n)


put("bundle", "web", b"\x00" + bundle([(b"index.htm", b"<html></html>"), (b"a.js", b"x=1"), (b"zHtmlEnd.dat", b"v1".ljust(200, b"\0"))]))
put("bundle", "prompts", b"\x01" + bundle([(b"1.sys", wav()), (b"2.sys", wav(7)), (b"prompt.ver", b"1.0".ljust(200, b"\0"))]))
put("bundle", "greetings", b"\x02" + bundle([(b"1.sys", wav()), (b"12.sys", wav())]))
put("bundle", "single_prompt", b"\x03" + wav())
put("bundle", "single_greeting", b"\x04" + wav(7))
put("bundle", "wav_check", b"\x05" + wav())


# ---- ROM archives (choices, archive)
def rom_entry(typ, data, name=b"", tag=b"TEST", storage=0):
    return (b"VUDE" + struct.pack(">HH", typ, storage) + tag + name.ljust(20, b"\0") + struct.pack(">I", len(data)) + data)


def rom(entries):
    body = b"".join(entries)
    return (b"TavroROM" + b"\0" * 4 + b"\0" * 4 + struct.pack(">H", len(entries)) + b"\0\0" + b"\0" * 4 +
            struct.pack(">II", len(body), zlib.crc32(body)) + body)


gz = zlib.compressobj(9, zlib.DEFLATED, 31)
packed = gz.compress(b"hosts file\n" * 20) + gz.flush()
put("rom_archive", "signed_shape", b"\x00" + rom([rom_entry(6, b"127.0.0.1 localhost\n", b"hosts"),
                                                 rom_entry(0x5349, b"\x11" * 64)]))
put("rom_archive", "gzip_entry", b"\x03" + rom([rom_entry(6, packed, b"hosts".ljust(16, b"\0") + struct.pack(">I", 220), storage=1),
                                               rom_entry(0x5349, b"\x22" * 64)]))
put("rom_archive", "bad_crc", b"\x00" + rom([rom_entry(5, b"\x7fELF")])[:-1] + b"\x00")


# ---- DSP records (choices: frames - 1; per frame a byte count and the bytes)
def frame(cls, typ, fcode, params, index=0):
    body = bytes([index, 6 + 2 * len(params), cls, typ]) + struct.pack("<HH", fcode, len(params))
    body += b"".join(struct.pack("<H", p) for p in params)
    return struct.pack(">H", len(body)) + body


put("dsp_inbound", "tone_event", b"\x00" + frame(2, 3, 0x800D, [0, 0x20, 0x1111, 0x2222, 0x0033]))
put("dsp_inbound", "status_event", b"\x00" + frame(2, 3, 0x8017, [0, 0x46]))
put("dsp_inbound", "voice", b"\x00" + frame(2, 3, 0x9403, [0] + [0xD5D5] * 80))
put("dsp_inbound", "link_state", b"\x10\xff\xff" + frame(6, 3, 0x9333, [0, 1]))
put("dsp_inbound", "memory_full", b"\x10\xff\xff" + frame(0xC1, 0x75, 0, [0, 0]))
put("dsp_inbound", "answer", b"\x00" + frame(2, 2, 0x0001, [0, 0]))
put("dsp_inbound", "byte_answer", b"\x00" + frame(4, 0, 0x0001, [0, 0, 0]))
put("dsp_inbound", "two_frames", b"\x01" + frame(2, 3, 0x8020, [0, 1, 2, 3], 1) + frame(2, 3, 0x8020, [4, 5, 6], 2))


# ---- HTTP requests (choices, what the browser sends)
def form(body, extra=b""):
    return b"POST /index.htm HTTP/1.0\r\nHost: 10.1.1.8\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(body) + body


def multipart(parts, boundary=b"----zelkB0undary"):
    body = b""
    for name, value, filename in parts:
        body += b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"" + name + b"\""
        if filename is not None:
            body += b"; filename=\"" + filename + b"\"\r\nContent-Type: application/octet-stream"
        body += b"\r\n\r\n" + value + b"\r\n"
    body += b"--" + boundary + b"--\r\n"
    return (b"POST /upload.htm HTTP/1.0\r\nHost: 10.1.1.8\r\nContent-Type: multipart/form-data; boundary=" + boundary +
            b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


for name, req in {
    "get_page": b"GET /index.htm HTTP/1.0\r\n\r\n",
    "get_default": b"GET / HTTP/1.0\r\n\r\n",
    "get_query": b"get /a.js?x=1&y=2 HTTP/1.0\r\n\r\n",
    "get_greeting": b"GET /1_5.wav HTTP/1.0\r\n\r\n",
    "get_bundle": b"GET /SGTYPE1.rom HTTP/1.0\r\n\r\n",
    "get_log": b"GET /log.htm HTTP/1.0\r\n\r\n",
    "get_list": b"GET /sg_ind_down.htm HTTP/1.0\r\n\r\n",
    "get_logout": b"GET /logout.htm HTTP/1.0\r\n\r\n",
    "form": form(b"REDIRECT=settings.htm&WEBCOLOUR=blue+green&.HIDDEN=%41%2f%zz"),
    "form_origin": form(b"K=v", b"Origin: http://10.1.1.8\r\n"),
    "form_other_site": form(b"K=v", b"Referer: http://evil.example/x\r\n"),
    "multipart": multipart([(b"VSFPT_UPLOAD", b"11", None), (b"uploadfile", b"\x01\x02" * 1500, b"C:\\voice\\12.wav")]),
    "multipart_vars": multipart([(b"A", b"1", None), (b"B", b"two", None)]),
}.items():
    put("http_request", name, b"\x00" + req)
put("http_request", "password_on", b"\x01" + form(b".PASSWORD=secret&X=1"))
put("http_request", "multipart_refused", b"\x01" + multipart([(b"A", b"1", None)]))
put("http_request", "send_file", b"\x0a" + form(b"LOGVIEW=1&LAST_OPT=on"))
put("http_request", "redirect_to_value", b"\x80" + form(b"R=%22%3E%3Cx%3E" + b"A" * 300))
put("http_request", "upload_fails", b"\x30" + multipart([(b"uploadfile", b"x" * 3000, b"a.rom")]))

# ---- URL-encoded values
for name, text in {"plain": b"abc", "escapes": b"a%20b+c%2F%7e", "cut": b"x%4", "bad_digits": b"%zz%g1",
                   "nul": b"a%00b", "lone": b"%"}.items():
    put("url_decode", name, text)

# ---- FTP replies (piece size, line room, server bytes)
put("ftp_reply", "dialogue", b"\x07\x40" + b"220 ready\r\n331 pw\r\n230-welcome\r\n230-more\r\n230 in\r\n"
    b"227 Entering Passive Mode (127,0,0,1,26,144)\r\n150 ok\r\n226 done\r\n")
put("ftp_reply", "overlong", b"\xff\xff" + b"220 " + b"x" * 1500 + b"\r\n221 bye\r\n")
put("ftp_reply", "bare_lf", b"\x00\x08" + b"220-a\n220-b\n220 c\n")
put("ftp_reply", "pasv_forms", b"\x20\x80" + b"227 (10,1,1,1,4,1)\r\n227 =(1,2,3,4,300,1)\r\n227 (1,2,3,4,5)\r\n")

# ---- FTP transfer dialogue (messages - 1, server lines)
pasv = b"227 Entering Passive Mode (127,0,0,1,26,144)\r\n"
put("ftp_backup", "one_message", b"\x00" + b"220 ready\r\n331 pw\r\n230 in\r\n200 type\r\n" + pasv + b"150 ok\r\n226 done\r\n220 bye\r\n")
put("ftp_backup", "three_messages", b"\x02" + b"220 ready\r\n331 pw\r\n230-hello\r\n230 in\r\n200 type\r\n" +
    (pasv + b"150 ok\r\n226 done\r\n") * 3 + b"220 bye\r\n")
put("ftp_backup", "refused_port", b"\x00" + b"220 ready\r\n331 pw\r\n230 in\r\n200 type\r\n227 (127,0,0,1,0,1)\r\n")
put("ftp_backup", "login_refused", b"\x00" + b"220 ready\r\n530 no\r\n")

# ---- console numbers and lines (command choice, text)
for name, text in {"message_number": b"\x04" + b"2000", "too_long": b"\x00" + b"12345678901", "hex": b"\x00" + b"0aFg",
                   "trace": b"\x00" + b"http on", "trace_bare": b"\x01", "dbg": b"\x02" + b"3",
                   "null_packets": b"\x03" + b"20", "cat_number": b"\x04" + b"65537", "dir": b"\x06" + b"/mnt/nand21",
                   "show": b"\x07" + b"u"}.items():
    put("console_number", name, text)
