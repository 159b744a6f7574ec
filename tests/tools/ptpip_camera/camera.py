#!/usr/bin/env python3
"""A Nikon body speaking PTP/IP, for tests: written from the wire format
(CIPA DC-005 packets, the standard PTP operations and the Nikon vendor
operations the workstation uses), not from the workstation's code.

One TCP port carries both channels: a connection that opens with an
InitCommandRequest (type 1) is a command channel, one that opens with an
InitEventRequest (type 3) is the event channel of that connection number.

    camera.py CONFIG.json     prints "READY <port> <control port>" once listening

The control port takes one JSON object per line and answers one per line:
  {"op": "shoot", "name": "DCIM/100NIKON/DSC_0002.JPG", "file": path | "size": n, ...}
        a new photo on the card and in the transfer queue, then ObjectAdded
  {"op": "event", "code": 0x4006, "params": [..], "txn": 0}
  {"op": "raw_event", "hex": "...", "split": n, "delay_ms": d}   bytes on the event channel
  {"op": "fault", "opcode": 0x101B, "action": "...", "skip": n, ...}
        the next request with that opcode (after `skip` of them) misbehaves
  {"op": "set", "<config key>": value, ...}
  {"op": "cut"} / {"op": "close_events"}     close both channels / the event channel
  {"op": "log"}      requests received, acknowledgements, decisions, bytes served
  {"op": "state"}    card, queue, trusted stations
  {"op": "quit"}

Config keys (all optional): host, port, control_host, control_port, name, guid (32 hex
digits), mode ("open" or "trusted"), trusted (list of GUID hex), init_command
and init_event ({"fail": reason} | {"raw": hex} | {"silent": true}),
devinfo_failures (GetDeviceInfo attempts answered 0x2019 with no data),
devinfo_hex (dataset to send instead of the built one), open_session_rc,
pin (list of byte values), pin_rc, confirm_rc, abort_rc, device_ready_rc,
close_session_rc, layout ({"data_phase": 1, "shape": "AckOnly"|"ModeAck"|
"ModeOnly"}), reject_rc (answer to other layouts), objects (list of objects:
handle, name, filename, file | size + seed, declared_size, format, capture_date, thumb
("jpeg" | "bad" | "none"), queued), data_chunk, on_error_ack ("drop" or
"retry"), stuck (the queue never advances), hold_9010_ms (the next 0x9010
answers wait this long), state_byte (0x9010 answers with this state),
announce ({"address": ip, "host": name}: mDNS announcement with zeroconf).
"""
import asyncio
import hashlib
import json
import os
import socket
import struct
import sys

OK = 0x2001
GENERAL_ERROR = 0x2002
INVALID_HANDLE = 0x2009
BUSY = 0x2019
NOT_SUPPORTED = 0x2005


def ptp_string(text):
    if text == "":
        return b"\x00"
    units = text.encode("utf-16-le")
    return bytes([len(units) // 2 + 1]) + units + b"\x00\x00"


def u16_array(values):
    return struct.pack("<I", len(values)) + b"".join(struct.pack("<H", v) for v in values)


def u32_array(values):
    return struct.pack("<I", len(values)) + b"".join(struct.pack("<I", v) for v in values)


def packet(ptype, body=b""):
    return struct.pack("<II", 8 + len(body), ptype) + body


def response(code, txn, params=()):
    return packet(7, struct.pack("<HI", code, txn) + b"".join(struct.pack("<I", p) for p in params))


def event_packet(code, txn=0, params=()):
    return packet(8, struct.pack("<HI", code, txn) + b"".join(struct.pack("<I", p) for p in params))


def device_info():
    return (struct.pack("<HIH", 100, 0x0000000A, 0x0100) + ptp_string("microsoft.com: 1.0; nikon.com: 1.0")
            + struct.pack("<H", 0)
            + u16_array([0x1001, 0x1002, 0x1003, 0x1007, 0x1008, 0x100A, 0x101B, 0x9010, 0x90C8, 0x935A, 0x952B])
            + u16_array([0x4002, 0x4006, 0x400D]) + u16_array([0x5001, 0xD1FF, 0xD200])
            + u16_array([0x3801]) + u16_array([0x3801, 0x3000])
            + ptp_string("Nikon Corporation") + ptp_string("Z 6_2") + ptp_string("V1.00") + ptp_string("2001234"))


def tiny_jpeg(seed):
    return b"\xFF\xD8" + hashlib.sha256(seed.encode()).digest() * 4 + b"\xFF\xD9"


FILES = {}  # contents by path: photos given many times are read once


class CardObject:
    def __init__(self, desc):
        self.handle = desc["handle"]
        self.name = desc.get("name", "DCIM/100NIKON/DSC_%04d.JPG" % self.handle)
        if "file" in desc:
            if desc["file"] not in FILES:
                with open(desc["file"], "rb") as f:
                    FILES[desc["file"]] = f.read()
            self.content = FILES[desc["file"]]
        else:
            size = desc.get("size", 1000)
            seed = desc.get("seed", self.name).encode()
            block = hashlib.sha256(seed).digest() * 64
            self.content = (block * (size // len(block) + 1))[:size]
        self.declared_size = desc.get("declared_size", len(self.content))
        self.format = desc.get("format", 0x3801)
        self.capture_date = desc.get("capture_date", "20250301T091542")
        self.thumb = desc.get("thumb", "jpeg")

        self.filename = desc.get("filename", self.name.rsplit("/", 1)[-1])

    def object_info(self):
        head = struct.pack("<IHHIHIIIIIIIHII", 0x00010001, self.format, 0, self.declared_size, 0x3801, 0, 160, 120,
                           6000, 4000, 24, 0x00100000, 0, 0, 0)
        assert len(head) == 52
        return head + ptp_string(self.filename) + ptp_string(self.capture_date) + ptp_string(self.capture_date) + b"\x00"

    def thumbnail(self):
        if self.thumb == "jpeg":
            return tiny_jpeg(self.name)
        if self.thumb == "bad":
            return b"NOTAJPEG" * 4
        return b""


class Camera:
    def __init__(self, config):
        self.cfg = config
        self.name = config.get("name", "Z 6_2001234")
        self.guid = bytes.fromhex(config.get("guid", "00112233445566778899aabbccddeeff"))
        self.trusted = set(config.get("trusted", []))
        self.card = {}
        self.queue = []
        for desc in config.get("objects", []):
            obj = CardObject(desc)
            self.card[obj.handle] = obj
            if desc.get("queued", True):
                self.queue.append(obj.handle)
        self.outstanding = None
        self.next_conn = 1
        self.cmd_writers = {}
        self.evt_writers = {}
        self.faults = {}
        self.requests = []
        self.acks = []
        self.decisions = []
        self.served = {}
        self.inits = []
        self.devinfo_attempts = 0
        self.zeroconf = None

    # ---- helpers -------------------------------------------------------------

    def log_request(self, opcode, txn, phase, params):
        self.requests.append({"op": opcode, "txn": txn, "phase": phase, "params": list(params)})

    async def send_data(self, writer, code, txn, data):
        """StartData, Data packets of `data_chunk` bytes, EndData with the
        last piece, then the response. Pieces go out as views, uncopied."""
        chunk = self.cfg.get("data_chunk", 65536)
        if data:
            view = memoryview(data)
            writer.write(packet(9, struct.pack("<IQ", txn, len(data))))
            starts = list(range(0, len(data), chunk))
            for i, start in enumerate(starts):
                piece = view[start:start + chunk]
                ptype = 12 if i == len(starts) - 1 else 10
                writer.write(struct.pack("<III", 12 + len(piece), ptype, txn))
                writer.write(piece)
        writer.write(response(code, txn))
        await writer.drain()

    def layout_matches(self, phase, params):
        want = self.cfg.get("layout", {"data_phase": 1, "shape": "AckOnly"})
        if phase != want.get("data_phase", 1):
            return False, OK
        shape = want.get("shape", "AckOnly")
        if shape == "ModeAck":
            return (len(params) == 2 and params[0] == 1), (params[1] if len(params) == 2 else OK)
        if shape == "AckOnly":
            return (len(params) == 1 and params[0] in (OK, GENERAL_ERROR)), (params[0] if params else OK)
        return (len(params) == 1 and params[0] == 1), OK

    def advanced_transfer(self, phase, params):
        ok, ack = self.layout_matches(phase, params)
        if not ok:
            return self.cfg.get("reject_rc", NOT_SUPPORTED), b""
        if self.outstanding is not None:
            self.acks.append({"handle": self.outstanding, "ack": ack})
            if not self.cfg.get("stuck") and (ack == OK or self.cfg.get("on_error_ack", "drop") == "drop"):
                if self.outstanding in self.queue:
                    self.queue.remove(self.outstanding)
            self.outstanding = None
        if "state_byte" in self.cfg:
            return OK, bytes([self.cfg["state_byte"]])
        if not self.queue:
            return OK, b"\x01"
        obj = self.card[self.queue[0]]
        self.outstanding = obj.handle
        return OK, b"\x02" + struct.pack("<I", obj.handle) + ptp_string(obj.name)

    # ---- the channels ----------------------------------------------------------

    async def read_packet(self, reader):
        head = await reader.readexactly(8)
        length, ptype = struct.unpack("<II", head)
        body = await reader.readexactly(length - 8) if length > 8 else b""
        return ptype, body

    async def on_connection(self, reader, writer):
        try:
            ptype, body = await self.read_packet(reader)
            if ptype == 1:
                await self.command_channel(reader, writer, body)
            elif ptype == 3:
                await self.event_channel(reader, writer, body)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    async def init_override(self, writer, key):
        desc = self.cfg.get(key)
        if not desc:
            return False
        if "fail" in desc:
            writer.write(packet(5, struct.pack("<I", desc["fail"])))
        elif "raw" in desc:
            writer.write(bytes.fromhex(desc["raw"]))
        elif desc.get("silent"):
            pass
        await writer.drain()
        await asyncio.sleep(3600)
        return True

    async def command_channel(self, reader, writer, body):
        guid = body[:16].hex()
        name_units = body[16:-4]
        name = name_units.decode("utf-16-le", errors="replace").split("\x00")[0]
        version = struct.unpack("<I", body[-4:])[0] if len(body) >= 4 else None
        self.inits.append({"guid": guid, "name": name, "version": version, "length": len(body) + 8})
        if await self.init_override(writer, "init_command"):
            return
        if self.cfg.get("mode", "open") == "trusted" and guid not in self.trusted:
            writer.write(packet(5, struct.pack("<I", 1)))
            await writer.drain()
            await asyncio.sleep(3600)
            return
        conn = self.next_conn
        self.next_conn += 1
        writer.write(packet(2, struct.pack("<I", conn) + self.guid + self.name.encode("utf-16-le") + b"\x00\x00"
                            + struct.pack("<I", 0x00010000)))
        await writer.drain()
        self.cmd_writers[conn] = writer
        try:
            while True:
                ptype, body = await self.read_packet(reader)
                if ptype != 6:
                    continue
                phase, opcode, txn = struct.unpack("<IHI", body[:10])
                params = list(struct.unpack("<%dI" % ((len(body) - 10) // 4), body[10:]))
                self.log_request(opcode, txn, phase, params)
                if await self.apply_fault(writer, opcode, txn):
                    continue
                await self.operation(writer, opcode, txn, phase, params, guid)
        finally:
            self.cmd_writers.pop(conn, None)

    async def apply_fault(self, writer, opcode, txn):
        pending = self.faults.get(opcode)
        if not pending:
            return False
        if pending[0].get("skip", 0) > 0:
            pending[0]["skip"] -= 1
            return False
        fault = pending.pop(0)
        action = fault["action"]
        if action == "delay":
            await asyncio.sleep(fault.get("ms", 1000) / 1000)
            return False
        if action == "length4":
            writer.write(struct.pack("<II", 4, 7))
        elif action == "huge":
            writer.write(struct.pack("<II", 0x80000000, 7))
        elif action == "cut":
            writer.write(response(OK, txn)[:fault.get("bytes", 6)])
            await writer.drain()
            writer.close()
            return True
        elif action == "silent":
            pass
        elif action == "event_on_cmd":
            writer.write(event_packet(0x4002, 0, [1]))
        elif action == "short_response":
            writer.write(struct.pack("<IIHI", 15, 7, OK, txn) + b"\x00")
        elif action == "raw":
            writer.write(bytes.fromhex(fault["hex"]))
        elif action == "rc":
            writer.write(response(fault["rc"], txn))
        elif action == "empty":
            writer.write(response(OK, txn))
        await writer.drain()
        return True

    async def operation(self, writer, opcode, txn, phase, params, guid):
        cfg = self.cfg
        if opcode == 0x1001:
            self.devinfo_attempts += 1
            if self.devinfo_attempts <= cfg.get("devinfo_failures", 0):
                writer.write(response(BUSY, txn))
                await writer.drain()
                return
            data = bytes.fromhex(cfg["devinfo_hex"]) if "devinfo_hex" in cfg else device_info()
            await self.send_data(writer, OK, txn, data)
        elif opcode == 0x1002:
            writer.write(response(cfg.get("open_session_rc", OK), txn))
        elif opcode == 0x1003:
            writer.write(response(cfg.get("close_session_rc", OK), txn))
        elif opcode == 0x952B:
            rc = cfg.get("pin_rc", OK)
            await self.send_data(writer, rc, txn, bytes(cfg.get("pin", [1, 2, 3, 4, 5, 6])) if rc == OK else b"")
        elif opcode == 0x935A:
            decision = params[0] if params else 0
            self.decisions.append(decision)
            if decision == OK:
                rc = cfg.get("confirm_rc", OK)
                if rc == OK:
                    self.trusted.add(guid)
            else:
                rc = cfg.get("abort_rc", OK)
            writer.write(response(rc, txn))
        elif opcode == 0x90C8:
            writer.write(response(cfg.get("device_ready_rc", OK), txn))
        elif opcode == 0x1007:
            await self.send_data(writer, OK, txn, u32_array(sorted(self.card)))
        elif opcode == 0x1008:
            obj = self.card.get(params[0] if params else -1)
            if obj is None:
                writer.write(response(INVALID_HANDLE, txn))
            else:
                await self.send_data(writer, OK, txn, obj.object_info())
        elif opcode == 0x100A:
            obj = self.card.get(params[0] if params else -1)
            thumb = obj.thumbnail() if obj else b""
            if not thumb:
                writer.write(response(INVALID_HANDLE if obj is None else 0x2010, txn))
            else:
                await self.send_data(writer, OK, txn, thumb)
        elif opcode == 0x101B:
            handle, offset, length = (params + [0, 0, 0])[:3]
            obj = self.card.get(handle)
            if obj is None:
                writer.write(response(INVALID_HANDLE, txn))
            else:
                piece = memoryview(obj.content)[offset:offset + length]
                # What was served, as (offset, length); hashed when the log is asked.
                ranges = self.served.setdefault(handle, [])
                if offset == 0:
                    ranges.clear()
                ranges.append((offset, len(piece)))
                await self.send_data(writer, OK, txn, piece)
        elif opcode == 0x9010:
            hold = cfg.get("hold_9010_ms", 0)
            if hold:
                await asyncio.sleep(hold / 1000)
            rc, data = self.advanced_transfer(phase, params)
            await self.send_data(writer, rc, txn, data)
        else:
            writer.write(response(NOT_SUPPORTED, txn))
        await writer.drain()

    async def event_channel(self, reader, writer, body):
        conn = struct.unpack("<I", body[:4])[0] if len(body) >= 4 else 0
        if await self.init_override(writer, "init_event"):
            return
        writer.write(packet(4))
        await writer.drain()
        self.evt_writers[conn] = writer
        try:
            while await reader.read(1024):
                pass
        finally:
            if self.evt_writers.get(conn) is writer:
                self.evt_writers.pop(conn, None)

    def event_writer(self):
        return self.evt_writers[max(self.evt_writers)] if self.evt_writers else None

    # ---- control -----------------------------------------------------------------

    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                answer = await self.command(json.loads(line))
            except Exception as e:  # a test's mistake: say it plainly
                answer = {"error": repr(e)}
            writer.write((json.dumps(answer) + "\n").encode())
            await writer.drain()
            if answer.get("quit"):
                os._exit(0)

    async def command(self, c):
        op = c["op"]
        if op == "shoot":
            handle = c.get("handle", max(self.card, default=0) + 1)
            desc = dict(c)
            desc["handle"] = handle
            obj = CardObject(desc)
            self.card[handle] = obj
            self.queue.append(handle)
            if c.get("event", True):
                await self.send_event(event_packet(0x4002, 0, [handle]))
            return {"handle": handle, "sha256": hashlib.sha256(obj.content).hexdigest(), "bytes": len(obj.content)}
        if op == "event":
            await self.send_event(event_packet(c["code"], c.get("txn", 0), c.get("params", [])))
            return {"ok": True}
        if op == "raw_event":
            data = bytes.fromhex(c["hex"])
            split = c.get("split")
            if split:
                await self.send_event(data[:split])
                await asyncio.sleep(c.get("delay_ms", 100) / 1000)
                await self.send_event(data[split:])
            else:
                await self.send_event(data)
            return {"ok": True}
        if op == "fault":
            self.faults.setdefault(c["opcode"], []).append(c)
            return {"ok": True}
        if op == "set":
            for k, v in c.items():
                if k != "op":
                    self.cfg[k] = v
            return {"ok": True}
        if op == "cut":
            for w in list(self.cmd_writers.values()) + list(self.evt_writers.values()):
                w.close()
            return {"ok": True}
        if op == "close_events":
            for w in list(self.evt_writers.values()):
                w.close()
            return {"ok": True}
        if op == "log":
            return {"requests": self.requests, "acks": self.acks, "decisions": self.decisions, "inits": self.inits,
                    "served": {str(h): self.served_summary(h) for h in self.served}}
        if op == "state":
            return {"card": sorted(self.card), "queue": list(self.queue), "trusted": sorted(self.trusted),
                    "connected": bool(self.cmd_writers)}
        if op == "quit":
            return {"quit": True}
        return {"error": "unknown op " + op}

    def served_summary(self, handle):
        content = self.card[handle].content
        sha = hashlib.sha256()
        total = 0
        for offset, length in self.served[handle]:
            sha.update(content[offset:offset + length])
            total += length
        return {"bytes": total, "sha256": sha.hexdigest()}

    async def send_event(self, data):
        w = self.event_writer()
        if w is None:
            raise RuntimeError("no event channel")
        w.write(data)
        await w.drain()

    def announce(self, port):
        desc = self.cfg.get("announce")
        if not desc:
            return
        from zeroconf import IPVersion, ServiceInfo, Zeroconf
        address = desc["address"]
        service_name = desc.get("fullname", self.name + "._ptp._tcp.local.")
        info = ServiceInfo("_ptp._tcp.local.", service_name, addresses=[socket.inet_aton(address)],
                           port=desc.get("port", port), server=desc.get("host", "nikon-z6.local."),
                           properties={"model": "Z 6_2"})
        self.zeroconf = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
        self.zeroconf.register_service(info, allow_name_change=False)


async def main():
    with open(sys.argv[1]) as f:
        config = json.load(f)
    cam = Camera(config)
    host = config.get("host", "127.0.0.1")
    server = await asyncio.start_server(cam.on_connection, host, config.get("port", 0), reuse_address=True)
    control = await asyncio.start_server(cam.control, config.get("control_host", "127.0.0.1"), config.get("control_port", 0))
    port = server.sockets[0].getsockname()[1]
    cport = control.sockets[0].getsockname()[1]
    await asyncio.get_running_loop().run_in_executor(None, cam.announce, port)
    print("READY %d %d" % (port, cport), flush=True)
    async with server, control:
        await asyncio.gather(server.serve_forever(), control.serve_forever())


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
