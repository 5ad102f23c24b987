#!/usr/bin/env python3
"""A usbmuxd stand-in for end-to-end tests.

It answers libusbmuxd's plist protocol on a private UNIX socket and plays the devices of a JSON
configuration behind it: lockdownd, AFC over a folder, house_arrest and installation_proxy. Every
request it receives is written to a JSON-lines log; a control socket attaches and detaches devices
and adds faults at runtime. Python 3 standard library only.

    standin.py serve --socket UNIX:/tmp/x/mux --config config.json --log requests.jsonl \
                     [--control /tmp/x/control]
    standin.py ctl /tmp/x/control attach|detach UDID | status | ping | shutdown | wait-listeners N [SECONDS]

The configuration format, the log records and the control commands are described in README.md.
"""

import argparse
import base64
import datetime
import errno
import faulthandler
import fcntl
import json
import os
import plistlib
import selectors
import shutil
import signal
import socket
import stat
import struct
import sys
import threading
import time
import traceback
import uuid

# ---- Protocol constants -------------------------------------------------------------------------

MUX_HEADER = struct.Struct('<IIII')       # length, version, message, tag
MUX_VERSION = 1
MUX_MESSAGE_PLIST = 8
MUX_MAX_PACKET = 1 << 20
RESULT_OK = 0
RESULT_BADCOMMAND = 1
RESULT_BADDEV = 2
RESULT_CONNREFUSED = 3

LOCKDOWN_PORT = 62078
FIRST_SERVICE_PORT = 49152
MAX_PENDING_PORTS = 64
FRAME_MAX = 16 << 20                      # plist services: 4-byte big-endian length, then the plist
HUGE_LENGTH = 0xFFFFFFFF

AFC_SERVICE = 'com.apple.afc'
HOUSE_ARREST_SERVICE = 'com.apple.mobile.house_arrest'
INSTPROXY_SERVICE = 'com.apple.mobile.installation_proxy'

AFC_MAGIC = b'CFA6LPAA'
AFC_HEADER = struct.Struct('<8sQQQQ')     # magic, entire length, this length, packet number, operation
AFC_HEADER_SIZE = AFC_HEADER.size         # 40
AFC_MAX_PACKET = 64 << 20
AFC_MAX_READ = 16 << 20
AFC_MAX_HANDLES = 256

AFC_OPS = {
    0x01: 'STATUS', 0x02: 'DATA', 0x03: 'READ_DIR', 0x04: 'READ_FILE', 0x05: 'WRITE_FILE',
    0x06: 'WRITE_PART', 0x07: 'TRUNCATE', 0x08: 'REMOVE_PATH', 0x09: 'MAKE_DIR',
    0x0A: 'GET_FILE_INFO', 0x0B: 'GET_DEVINFO', 0x0C: 'WRITE_FILE_ATOM', 0x0D: 'FILE_OPEN',
    0x0E: 'FILE_OPEN_RES', 0x0F: 'FILE_READ', 0x10: 'FILE_WRITE', 0x11: 'FILE_SEEK',
    0x12: 'FILE_TELL', 0x13: 'FILE_TELL_RES', 0x14: 'FILE_CLOSE', 0x15: 'FILE_SET_SIZE',
    0x16: 'GET_CON_INFO', 0x17: 'SET_CON_OPTIONS', 0x18: 'RENAME_PATH', 0x19: 'SET_FS_BS',
    0x1A: 'SET_SOCKET_BS', 0x1B: 'FILE_LOCK', 0x1C: 'MAKE_LINK', 0x1D: 'GET_FILE_HASH',
    0x1E: 'SET_FILE_MOD_TIME', 0x1F: 'GET_FILE_HASH_RANGE', 0x20: 'FILE_SET_IMMUTABLE_HINT',
    0x21: 'GET_SIZE_OF_PATH_CONTENTS', 0x22: 'REMOVE_PATH_AND_CONTENTS', 0x23: 'DIR_OPEN',
    0x24: 'DIR_OPEN_RESULT', 0x25: 'DIR_READ', 0x26: 'DIR_CLOSE', 0x27: 'FILE_READ_OFFSET',
    0x28: 'FILE_WRITE_OFFSET',
}
AFC_OP_CODES = {name: code for code, name in AFC_OPS.items()}
OP_STATUS, OP_DATA, OP_FILE_OPEN_RES, OP_FILE_TELL_RES = 0x01, 0x02, 0x0E, 0x13

# AFC status codes, as the device sends them.
AFC_SUCCESS = 0
AFC_UNKNOWN_ERROR = 1
AFC_OP_HEADER_INVALID = 2
AFC_NO_RESOURCES = 3
AFC_READ_ERROR = 4
AFC_WRITE_ERROR = 5
AFC_UNKNOWN_PACKET_TYPE = 6
AFC_INVALID_ARG = 7
AFC_OBJECT_NOT_FOUND = 8
AFC_OBJECT_IS_DIR = 9
AFC_PERM_DENIED = 10
AFC_OP_NOT_SUPPORTED = 15
AFC_OBJECT_EXISTS = 16
AFC_OBJECT_BUSY = 17
AFC_NO_SPACE_LEFT = 18
AFC_OP_WOULD_BLOCK = 19
AFC_IO_ERROR = 20

# Open modes by number: 1 r, 2 r+, 3 w, 4 w+, 5 a, 6 a+.
AFC_OPEN_FLAGS = {
    1: os.O_RDONLY,
    2: os.O_RDWR | os.O_CREAT,
    3: os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
    4: os.O_RDWR | os.O_CREAT | os.O_TRUNC,
    5: os.O_WRONLY | os.O_APPEND | os.O_CREAT,
    6: os.O_RDWR | os.O_APPEND | os.O_CREAT,
}

ERRNO_TO_AFC = {
    errno.ENOENT: AFC_OBJECT_NOT_FOUND,
    errno.ENOTDIR: AFC_OBJECT_NOT_FOUND,
    errno.ELOOP: AFC_OBJECT_NOT_FOUND,
    errno.EEXIST: AFC_OBJECT_EXISTS,
    errno.EISDIR: AFC_OBJECT_IS_DIR,
    errno.EACCES: AFC_PERM_DENIED,
    errno.EPERM: AFC_PERM_DENIED,
    errno.EBADF: AFC_PERM_DENIED,
    errno.EROFS: AFC_PERM_DENIED,
    errno.EINVAL: AFC_INVALID_ARG,
    errno.ENAMETOOLONG: AFC_INVALID_ARG,
    errno.EBUSY: AFC_OBJECT_BUSY,
    errno.ENOSPC: AFC_NO_SPACE_LEFT,
    errno.EDQUOT: AFC_NO_SPACE_LEFT,
    errno.EWOULDBLOCK: AFC_OP_WOULD_BLOCK,
    errno.EIO: AFC_IO_ERROR,
    # A device answers the removal of a folder that is not empty with "unknown error";
    # libimobiledevice reports that as AFC_E_DIR_NOT_EMPTY (33).
    errno.ENOTEMPTY: AFC_UNKNOWN_ERROR,
}

SYSTEM_SOCKETS = ('/var/run/usbmuxd', '/run/usbmuxd')
UNIX_PATH_MAX = 107


class ConfigError(Exception):
    """The configuration (file or control command) is not usable; the message says where."""


class ProtocolError(Exception):
    """The client sent bytes the protocol does not allow; the connection is logged and closed."""


class PeerClosed(Exception):
    """The client closed the connection between two messages."""


class CloseConnection(Exception):
    """A fault asks for the connection to end here."""


class AfcStatus(Exception):
    def __init__(self, code, reason=None):
        super().__init__(code)
        self.code = code
        self.reason = reason


# ---- Sockets and framing ------------------------------------------------------------------------

def recv_exact(sock, count, boundary=False):
    """Reads exactly count bytes. A close before the first byte at a message boundary is a normal
    end (PeerClosed); anywhere else it is a truncated message."""
    buf = bytearray(count)
    view = memoryview(buf)
    got = 0
    while got < count:
        try:
            n = sock.recv_into(view[got:], count - got)
        except ConnectionError:
            n = 0
        if n == 0:
            if got == 0 and boundary:
                raise PeerClosed()
            raise ProtocolError(f'connection closed after {got} of {count} bytes')
        got += n
    return bytes(buf)


def recv_plist_frame(sock):
    (length,) = struct.unpack('>I', recv_exact(sock, 4, boundary=True))
    if length == 0 or length > FRAME_MAX:
        raise ProtocolError(f'frame length {length} outside 1..{FRAME_MAX}')
    return parse_plist_dict(recv_exact(sock, length))


def parse_plist_dict(data):
    try:
        value = plistlib.loads(data)
    except Exception as e:  # plistlib raises several kinds for malformed input
        raise ProtocolError(f'not a property list ({type(e).__name__}: {e})') from None
    if not isinstance(value, dict):
        raise ProtocolError(f'property list is a {type(value).__name__}, not a dictionary')
    return value


def plist_bytes(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_XML, sort_keys=False)


def send_plist_frame(sock, value):
    data = plist_bytes(value)
    # Length and body in one write: libimobiledevice reads the 4-byte length in one receive.
    sock.sendall(struct.pack('>I', len(data)) + data)


def swap16(value):
    return ((value & 0xFF) << 8) | ((value >> 8) & 0xFF)


# ---- Configuration ------------------------------------------------------------------------------

def plist_value(value, where):
    """A JSON value as a property-list value: {"$data": base64} is data, {"$date": ISO 8601} a date."""
    if isinstance(value, (bool, str, float)):
        return value
    if isinstance(value, int):
        if not -(1 << 63) <= value < (1 << 64):
            raise ConfigError(f'{where}: integer {value} does not fit in 64 bits')
        return value
    if isinstance(value, list):
        return [plist_value(v, f'{where}[{i}]') for i, v in enumerate(value)]
    if isinstance(value, dict):
        if set(value) == {'$data'}:
            try:
                return base64.b64decode(value['$data'], validate=True)
            except (TypeError, ValueError):
                raise ConfigError(f'{where}: "$data" is not base64') from None
        if set(value) == {'$date'}:
            try:
                return datetime.datetime.fromisoformat(value['$date'])
            except (TypeError, ValueError):
                raise ConfigError(f'{where}: "$date" is not an ISO 8601 date') from None
        return {str(k): plist_value(v, f'{where}.{k}') for k, v in value.items()}
    raise ConfigError(f'{where}: null has no property-list form')


def jsonable(value):
    if isinstance(value, bytes):
        return {'$data': base64.b64encode(value).decode('ascii')}
    if isinstance(value, datetime.datetime):
        return {'$date': value.isoformat()}
    return repr(value)


class Spec:
    """Reads one JSON object of the configuration, refusing unknown keys and wrong types."""

    def __init__(self, obj, where):
        if not isinstance(obj, dict):
            raise ConfigError(f'{where}: expected an object')
        self.obj = obj
        self.where = where
        self.used = set()

    def get(self, key, types, default=None, required=False):
        self.used.add(key)
        if key not in self.obj:
            if required:
                raise ConfigError(f'{self.where}: "{key}" is required')
            return default
        value = self.obj[key]
        if not isinstance(value, types) or (isinstance(value, bool) and bool not in _as_tuple(types)):
            names = '/'.join(t.__name__ for t in _as_tuple(types))
            raise ConfigError(f'{self.where}.{key}: expected {names}')
        return value

    def has(self, key):
        return key in self.obj

    def done(self):
        unknown = sorted(set(self.obj) - self.used)
        if unknown:
            raise ConfigError(f'{self.where}: unknown key "{unknown[0]}"')


def _as_tuple(types):
    return types if isinstance(types, tuple) else (types,)


def existing_folder(path, where):
    if not os.path.isdir(path):
        raise ConfigError(f'{where}: folder "{path}" does not exist')
    return os.path.realpath(path)


def normalize_afc_path(path):
    parts = []
    for part in path.split('/'):
        if part in ('', '.'):
            continue
        if part == '..':
            if parts:
                parts.pop()
            continue
        parts.append(part)
    return '/' + '/'.join(parts)


FAULT_FIELDS = {
    'close_during_read': {'path': (str, True), 'after_bytes': (int, True), 'area': (str, False)},
    'afc_status': {'operation': (str, True), 'status': (int, True), 'path': (str, False),
                   'after_bytes': (int, False), 'area': (str, False)},
    'huge_length': {'service': (str, True), 'operation': (str, False), 'command': (str, False),
                    'path': (str, False), 'field': (str, False), 'area': (str, False)},
    'refuse_vend': {'identifier': (str, False), 'command': (str, False), 'error': (str, False)},
    'refuse_service': {'name': (str, True), 'error': (str, False)},
}
HUGE_LENGTH_SERVICES = ('afc', 'lockdownd', 'house_arrest', 'installation_proxy')


class Fault:
    def __init__(self, obj, where):
        spec = Spec(obj, where)
        self.type = spec.get('type', str, required=True)
        if self.type not in FAULT_FIELDS:
            raise ConfigError(f'{where}.type: unknown fault "{self.type}" '
                              f'(one of {", ".join(sorted(FAULT_FIELDS))})')
        self.count = spec.get('count', int)
        if self.count is not None and self.count < 1:
            raise ConfigError(f'{where}.count: must be at least 1')
        self.fields = {}
        for key, (kind, required) in FAULT_FIELDS[self.type].items():
            self.fields[key] = spec.get(key, kind, required=required)
        spec.done()
        for key in ('after_bytes',):
            if self.fields.get(key) is not None and self.fields[key] < 0:
                raise ConfigError(f'{where}.{key}: must not be negative')
        if self.fields.get('path') is not None:
            self.fields['path'] = normalize_afc_path(self.fields['path'])
        op = self.fields.get('operation')
        if op is not None and op not in AFC_OP_CODES:
            raise ConfigError(f'{where}.operation: unknown AFC operation "{op}"')
        if self.type == 'afc_status':
            if self.fields['status'] == 0:
                raise ConfigError(f'{where}.status: a fault status must not be 0')
            if self.fields['after_bytes'] is not None and op != 'FILE_READ':
                raise ConfigError(f'{where}.after_bytes: only for the operation FILE_READ')
        if self.type == 'huge_length':
            if self.fields['service'] not in HUGE_LENGTH_SERVICES:
                raise ConfigError(f'{where}.service: one of {", ".join(HUGE_LENGTH_SERVICES)}')
            if self.fields.get('field') not in (None, 'entire', 'this', 'both'):
                raise ConfigError(f'{where}.field: one of entire, this, both')
        self._lock = threading.Lock()

    def __getitem__(self, key):
        return self.fields.get(key)

    def matches_area(self, area):
        wanted = self.fields.get('area')
        return wanted is None or wanted == area

    def matches_path(self, path):
        wanted = self.fields.get('path')
        return wanted is None or (path is not None and wanted == normalize_afc_path(path))

    def take(self):
        """True when the fault fires now (and counts one use)."""
        with self._lock:
            if self.count is None:
                return True
            if self.count > 0:
                self.count -= 1
                return True
            return False

    def describe(self):
        d = {'type': self.type}
        d.update({k: v for k, v in self.fields.items() if v is not None})
        return d


class App:
    def __init__(self, bundle_id, obj, where):
        spec = Spec(obj, where)
        attributes = plist_value(spec.get('attributes', dict, {}), f'{where}.attributes')
        folder = spec.get('folder', str)
        spec.done()
        self.bundle_id = bundle_id
        attributes.setdefault('CFBundleIdentifier', bundle_id)
        attributes.setdefault('ApplicationType', 'User')
        attributes.setdefault('Container', '/private/var/mobile/Containers/Data/Application/'
                              + str(uuid.uuid5(uuid.NAMESPACE_URL, bundle_id)).upper())
        self.attributes = attributes
        self.folder = existing_folder(folder, f'{where}.folder') if folder is not None else None

    @property
    def file_sharing(self):
        return self.attributes.get('UIFileSharingEnabled') is True


def device_class(product_type):
    for prefix in ('iPhone', 'iPad', 'iPod', 'AppleTV', 'Watch'):
        if product_type.startswith(prefix):
            return prefix
    return 'iPhone'


class Device:
    def __init__(self, obj, where, device_id):
        spec = Spec(obj, where)
        self.udid = spec.get('udid', str, required=True)
        if not self.udid or len(self.udid) > 40 or not all(c.isalnum() or c == '-' for c in self.udid):
            raise ConfigError(f'{where}.udid: 1 to 40 letters, digits or "-"')
        self.device_id = spec.get('device_id', int, device_id)
        if not 0 < self.device_id < (1 << 32):
            raise ConfigError(f'{where}.device_id: 1 to 2^32-1')
        self.name = spec.get('name', str, 'Test iPhone')
        self.product_type = spec.get('product_type', str, 'iPhone12,1')
        self.product_version = spec.get('product_version', str, '17.0')
        self.product_id = spec.get('product_id', int, 0x12A8)
        self.connection = spec.get('connection', str, 'USB')
        if self.connection not in ('USB', 'Network'):
            raise ConfigError(f'{where}.connection: "USB" or "Network"')
        self.attached = spec.get('attached', bool, True)
        self.require_session = spec.get('require_session_for_services', bool, True)

        lockdown = spec.get('lockdown', dict, {})
        self.domains = {'': {
            'DeviceName': self.name,
            'DeviceClass': device_class(self.product_type),
            'ProductType': self.product_type,
            'ProductVersion': self.product_version,
            'UniqueDeviceID': self.udid,
        }}
        for domain, values in lockdown.items():
            if not isinstance(values, dict):
                raise ConfigError(f'{where}.lockdown.{domain}: expected an object of keys')
            converted = plist_value(values, f'{where}.lockdown.{domain}')
            self.domains.setdefault(domain, {}).update(converted)

        if spec.has('pair_record') and spec.obj['pair_record'] is None:
            spec.used.add('pair_record')
            self.pair_record = None
        else:
            record = spec.get('pair_record', dict)
            if record is None:
                record = {'HostID': str(uuid.uuid5(uuid.NAMESPACE_OID, 'host:' + self.udid)).upper()}
            self.pair_record = plist_value(record, f'{where}.pair_record')
            if not isinstance(self.pair_record.get('HostID'), str):
                raise ConfigError(f'{where}.pair_record: "HostID" must be a string')

        media = spec.get('media_folder', str)
        self.media_folder = existing_folder(media, f'{where}.media_folder') if media is not None else None
        info = spec.get('afc_device_info', dict, {})
        self.afc_device_info = {}
        for key, value in info.items():
            if not isinstance(value, (str, int)) or isinstance(value, bool):
                raise ConfigError(f'{where}.afc_device_info.{key}: expected a string or an integer')
            self.afc_device_info[key] = str(value)

        apps = spec.get('apps', dict, {})
        self.apps = {bid: App(bid, a, f'{where}.apps.{bid}') for bid, a in apps.items()}
        faults = spec.get('faults', list, [])
        self.faults = [Fault(f, f'{where}.faults[{i}]') for i, f in enumerate(faults)]
        spec.done()

        self.lock = threading.RLock()
        self.ports = {}                  # port -> service name, until one Connect takes it
        self.next_port = FIRST_SERVICE_PORT
        self.sockets = set()             # open device connections, closed on detach

    # What usbmuxd sends as "SerialNumber": the USB serial, without the "-" libusbmuxd puts back
    # into 24-character serials.
    def serial(self):
        if len(self.udid) == 25 and self.udid[8] == '-':
            return self.udid[:8] + self.udid[9:]
        return self.udid

    def matches_record_id(self, record_id):
        return record_id in (self.udid, self.serial())

    def properties(self):
        if self.connection == 'Network':
            return {
                'ConnectionType': 'Network',
                'DeviceID': self.device_id,
                'EscapedFullServiceName': f'{self.serial()}._apple-mobdev2._tcp.local.',
                'InterfaceIndex': 2,
                # A BSD sockaddr_in: length, family, port, 10.0.0.2.
                'NetworkAddress': bytes([16, 2, 0, 0, 10, 0, 0, 2]) + bytes(8),
                'SerialNumber': self.serial(),
            }
        return {
            'ConnectionSpeed': 480000000,
            'ConnectionType': 'USB',
            'DeviceID': self.device_id,
            'LocationID': 0x01100000 + self.device_id,
            'ProductID': self.product_id,
            'SerialNumber': self.serial(),
            'USBSerialNumber': self.serial(),
        }

    def attached_message(self):
        return {'DeviceID': self.device_id, 'MessageType': 'Attached', 'Properties': self.properties()}

    def services(self):
        names = {HOUSE_ARREST_SERVICE, INSTPROXY_SERVICE}
        if self.media_folder is not None:
            names.add(AFC_SERVICE)
        return names

    def value(self, domain, key):
        values = self.domains.get(domain or '')
        if values is None:
            return None
        if key is None:
            return values
        return values.get(key)

    def allocate_port(self, service_name):
        with self.lock:
            while len(self.ports) >= MAX_PENDING_PORTS:
                self.ports.pop(next(iter(self.ports)))
            port = self.next_port
            self.next_port = FIRST_SERVICE_PORT if port >= 65535 else port + 1
            if self.next_port == LOCKDOWN_PORT:
                self.next_port += 1
            self.ports[port] = service_name
            return port

    def take_port(self, port):
        with self.lock:
            return self.ports.pop(port, None)

    def faults_of(self, kind):
        with self.lock:
            return [f for f in self.faults if f.type == kind]

    def add_fault(self, fault):
        with self.lock:
            self.faults.append(fault)

    def clear_faults(self):
        with self.lock:
            self.faults = []

    def add_socket(self, sock):
        with self.lock:
            self.sockets.add(sock)

    def remove_socket(self, sock):
        with self.lock:
            self.sockets.discard(sock)

    def drop_connections(self):
        with self.lock:
            sockets = list(self.sockets)
            self.ports.clear()
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def load_devices(config, existing=()):
    spec = Spec(config, 'config')
    buid = spec.get('buid', str, 'F1E2D3C4-B5A6-4978-8695-A4B3C2D1E0F9')
    devices_spec = spec.get('devices', list, [])
    spec.done()
    devices = []
    used_ids = {d.device_id for d in existing}
    used_udids = {d.udid for d in existing}
    next_id = 1
    for i, obj in enumerate(devices_spec):
        while next_id in used_ids:
            next_id += 1
        device = Device(obj, f'devices[{i}]', next_id)
        if device.device_id in used_ids:
            raise ConfigError(f'devices[{i}].device_id: {device.device_id} is used twice')
        if device.udid in used_udids:
            raise ConfigError(f'devices[{i}].udid: "{device.udid}" is used twice')
        used_ids.add(device.device_id)
        used_udids.add(device.udid)
        devices.append(device)
    return buid, devices


# ---- The request log ----------------------------------------------------------------------------

class RequestLog:
    """One JSON object per line, flushed as it is written, so a test can read it while we run."""

    def __init__(self, path):
        self._file = open(path, 'w', encoding='ascii')
        self._lock = threading.Lock()
        self._seq = 0

    def write(self, service, **fields):
        with self._lock:
            if self._file.closed:       # a connection thread still finishing after the stop
                return
            self._seq += 1
            entry = {'seq': self._seq, 'service': service}
            entry.update({k: v for k, v in fields.items() if v is not None})
            self._file.write(json.dumps(entry, default=jsonable) + '\n')
            self._file.flush()

    def close(self):
        with self._lock:
            self._file.close()


# ---- AFC ----------------------------------------------------------------------------------------

class AfcArea:
    """The folder an AFC connection serves. Paths are resolved the way a chroot resolves them:
    ".." stops at the top and links are followed inside the folder, so nothing outside it is ever
    reached. With documents_only (a documents vend) only "/" and "/Documents/..." are open."""

    MAX_LINK_HOPS = 32

    def __init__(self, root, label, documents_only=False):
        self.root = root
        self.label = label
        self.documents_only = documents_only

    @staticmethod
    def _parts(path):
        return [p for p in path.split('/') if p not in ('', '.')]

    def resolve(self, path, follow_last=True):
        """(host path, device path) of an AFC path."""
        done = []
        pending = self._parts(path)
        hops = 0
        while pending:
            part = pending.pop(0)
            if part == '..':
                if done:
                    done.pop()
                continue
            host = os.path.join(self.root, *done, part)
            if (pending or follow_last) and os.path.islink(host):
                hops += 1
                if hops > self.MAX_LINK_HOPS:
                    raise AfcStatus(AFC_OBJECT_NOT_FOUND, 'too many levels of links')
                target = os.readlink(host)
                if target.startswith('/'):
                    done = []
                pending = self._parts(target) + pending
                continue
            done.append(part)
        if self.documents_only and done and done[0] != 'Documents':
            raise AfcStatus(AFC_PERM_DENIED, 'outside Documents')
        return os.path.join(self.root, *done), '/' + '/'.join(done)


class Fields:
    """The little-endian numbers and NUL-terminated strings of a request."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def u64(self):
        if self.pos + 8 > len(self.data):
            raise AfcStatus(AFC_OP_HEADER_INVALID, 'request too short')
        (value,) = struct.unpack_from('<Q', self.data, self.pos)
        self.pos += 8
        return value

    def i64(self):
        value = self.u64()
        return value - (1 << 64) if value >= (1 << 63) else value

    def string(self):
        if self.pos >= len(self.data):
            raise AfcStatus(AFC_OP_HEADER_INVALID, 'string missing')
        end = self.data.find(b'\0', self.pos)
        if end < 0:
            end = len(self.data)
        value = os.fsdecode(self.data[self.pos:end])
        self.pos = end + 1
        return value


class OpenFile:
    def __init__(self, fd, path, mode):
        self.fd = fd
        self.path = path
        self.mode = mode


def os_status(e):
    return ERRNO_TO_AFC.get(e.errno, AFC_UNKNOWN_ERROR)


class AfcSession:
    def __init__(self, standin, device, sock, area):
        self.standin = standin
        self.device = device
        self.sock = sock
        self.area = area
        self.files = {}
        self.next_handle = 1

    def log(self, op, **fields):
        self.standin.log.write('afc', udid=self.device.udid, area=self.area.label, operation=op, **fields)

    def serve(self):
        try:
            while True:
                header = recv_exact(self.sock, AFC_HEADER_SIZE, boundary=True)
                magic, entire, this, packet, op = AFC_HEADER.unpack(header)
                if magic != AFC_MAGIC:
                    raise ProtocolError(f'AFC magic {magic!r}')
                if this < AFC_HEADER_SIZE or entire < this:
                    raise ProtocolError(f'AFC lengths: entire {entire}, this {this}')
                if entire - AFC_HEADER_SIZE > AFC_MAX_PACKET:
                    raise ProtocolError(f'AFC packet of {entire} bytes is over {AFC_MAX_PACKET}')
                header_data = recv_exact(self.sock, this - AFC_HEADER_SIZE)
                payload = recv_exact(self.sock, entire - this)
                self.dispatch(op, packet, header_data, payload)
        finally:
            for f in self.files.values():
                os.close(f.fd)
            self.files.clear()

    def send(self, op, packet, header_data=b'', payload=b'', entire=None, this=None):
        this_length = AFC_HEADER_SIZE + len(header_data)
        entire_length = this_length + len(payload)
        header = AFC_HEADER.pack(AFC_MAGIC, entire_length if entire is None else entire,
                                 this_length if this is None else this, packet, op)
        # The header and its data in one write: libimobiledevice reads each with one receive.
        self.sock.sendall(header + header_data)
        if payload:
            self.sock.sendall(payload)

    def send_status(self, packet, code):
        self.send(OP_STATUS, packet, struct.pack('<Q', code))

    def dispatch(self, op, packet, header_data, payload):
        name = AFC_OPS.get(op, f'0x{op:x}')
        handler = getattr(self, 'op_' + name.lower(), None) if op in AFC_OPS else None
        if op == 0x10:   # FILE_WRITE: the handle is header data, the bytes follow
            fields = Fields(header_data[:8])
            data = header_data[8:] + payload
        else:
            fields = Fields(header_data + payload)
            data = None
        try:
            if handler is None:
                self.log(name)
                raise AfcStatus(AFC_UNKNOWN_PACKET_TYPE if op not in AFC_OPS else AFC_OP_NOT_SUPPORTED)
            if data is None:
                handler(packet, fields)
            else:
                handler(packet, fields, data)
        except AfcStatus as s:
            self.send_status(packet, s.code)
        except ConnectionError:
            raise
        except OSError as e:
            self.send_status(packet, os_status(e))

    # Faults that answer a request in place of the operation: a huge length or a given status.
    # (Reads have their own, offset-dependent faults: see op_file_read.)
    def fault_reply(self, name, packet, path):
        for fault in self.device.faults_of('huge_length'):
            if (fault['service'] == 'afc' and fault['operation'] in (None, name)
                    and fault.matches_area(self.area.label) and fault.matches_path(path) and fault.take()):
                field = fault['field'] or 'entire'
                self.standin.log.write('afc', udid=self.device.udid, fault='huge_length', operation=name)
                reply_op = OP_DATA if name in ('FILE_READ', 'READ_DIR', 'GET_FILE_INFO',
                                               'GET_DEVINFO') else OP_STATUS
                self.send(reply_op, packet,
                          entire=HUGE_LENGTH if field in ('entire', 'both') else AFC_HEADER_SIZE,
                          this=HUGE_LENGTH if field in ('this', 'both') else AFC_HEADER_SIZE)
                raise CloseConnection()
        if name == 'FILE_READ':
            return
        for fault in self.device.faults_of('afc_status'):
            if fault['operation'] == name and fault.matches_area(self.area.label) \
                    and fault.matches_path(path) and fault.take():
                self.fault_status(fault, name)

    def fault_status(self, fault, name):
        self.standin.log.write('afc', udid=self.device.udid, fault='afc_status', operation=name,
                               status=fault['status'])
        raise AfcStatus(fault['status'])

    def read_faults(self, packet, path, offset, data):
        """The bytes a FILE_READ answers at offset, after the faults on reads had their say."""
        for fault in self.device.faults_of('afc_status'):
            if fault['operation'] != 'FILE_READ' or not fault.matches_area(self.area.label) \
                    or not fault.matches_path(path):
                continue
            after = fault['after_bytes']
            if after is not None:
                if not data or offset + len(data) <= after:
                    continue
                if offset < after:
                    data = data[:after - offset]     # a short read up to the fault's offset first
                    continue
            if fault.take():
                self.fault_status(fault, 'FILE_READ')
        for fault in self.device.faults_of('close_during_read'):
            after = fault['after_bytes']
            if fault.matches_area(self.area.label) and fault.matches_path(path) \
                    and offset + len(data) > after and fault.take():
                cut = max(0, after - offset)
                self.standin.log.write('afc', udid=self.device.udid, fault='close_during_read',
                                       path=path, offset=offset + cut)
                if cut > 0:
                    # The reply announces all it read, then the connection ends inside it.
                    self.send(OP_DATA, packet, entire=AFC_HEADER_SIZE + len(data))
                    self.sock.sendall(data[:cut])
                raise CloseConnection()
        return data

    def handle(self, fields):
        handle = fields.u64()
        f = self.files.get(handle)
        if f is None:
            raise AfcStatus(AFC_INVALID_ARG, 'unknown handle')
        return handle, f

    # -- Operations on paths

    def op_read_dir(self, packet, fields):
        path = fields.string()
        self.log('READ_DIR', path=path)
        self.fault_reply('READ_DIR', packet, path)
        host, dpath = self.area.resolve(path)
        st = os.stat(host)
        if not stat.S_ISDIR(st.st_mode):
            raise AfcStatus(AFC_READ_ERROR)
        names = sorted(os.listdir(host))
        if self.area.documents_only and dpath == '/':
            names = [n for n in names if n == 'Documents']
        body = b''.join(os.fsencode(n) + b'\0' for n in ['.', '..'] + names)
        self.send(OP_DATA, packet, payload=body)

    def op_get_file_info(self, packet, fields):
        path = fields.string()
        self.log('GET_FILE_INFO', path=path)
        self.fault_reply('GET_FILE_INFO', packet, path)
        host, _ = self.area.resolve(path, follow_last=False)
        st = os.lstat(host)
        kinds = {stat.S_IFREG: 'S_IFREG', stat.S_IFDIR: 'S_IFDIR', stat.S_IFLNK: 'S_IFLNK',
                 stat.S_IFCHR: 'S_IFCHR', stat.S_IFBLK: 'S_IFBLK', stat.S_IFIFO: 'S_IFIFO',
                 stat.S_IFSOCK: 'S_IFSOCK'}
        # Linux file systems seldom tell a birth time: the earlier of the change and modification
        # times stands in for it.
        birth = getattr(st, 'st_birthtime_ns', None) or min(st.st_mtime_ns, st.st_ctime_ns)
        info = [('st_size', st.st_size), ('st_blocks', st.st_blocks), ('st_nlink', st.st_nlink),
                ('st_ifmt', kinds.get(stat.S_IFMT(st.st_mode), 'S_IFREG')),
                ('st_mtime', st.st_mtime_ns), ('st_birthtime', birth)]
        if stat.S_ISLNK(st.st_mode):
            info.append(('LinkTarget', os.readlink(host)))
        self.send(OP_DATA, packet, payload=self.pairs(info))

    @staticmethod
    def pairs(items):
        return b''.join(os.fsencode(str(k)) + b'\0' + os.fsencode(str(v)) + b'\0' for k, v in items)

    def op_get_devinfo(self, packet, fields):
        self.log('GET_DEVINFO')
        self.fault_reply('GET_DEVINFO', packet, None)
        vfs = os.statvfs(self.area.root)
        info = {'Model': self.device.product_type,
                'FSTotalBytes': str(vfs.f_blocks * vfs.f_frsize),
                'FSFreeBytes': str(vfs.f_bavail * vfs.f_frsize),
                'FSBlockSize': str(vfs.f_bsize)}
        info.update(self.device.afc_device_info)
        self.send(OP_DATA, packet, payload=self.pairs(info.items()))

    def op_make_dir(self, packet, fields):
        path = fields.string()
        self.log('MAKE_DIR', path=path)
        self.fault_reply('MAKE_DIR', packet, path)
        host, dpath = self.area.resolve(path)
        if dpath != '/':
            os.makedirs(host, exist_ok=True)   # a file in the way raises EEXIST
        self.send_status(packet, AFC_SUCCESS)

    def op_remove_path(self, packet, fields, contents=False):
        path = fields.string()
        name = 'REMOVE_PATH_AND_CONTENTS' if contents else 'REMOVE_PATH'
        self.log(name, path=path)
        self.fault_reply(name, packet, path)
        host, dpath = self.area.resolve(path, follow_last=False)
        if dpath == '/' or (self.area.documents_only and dpath == '/Documents'):
            raise AfcStatus(AFC_PERM_DENIED)
        st = os.lstat(host)
        if stat.S_ISDIR(st.st_mode):
            shutil.rmtree(host) if contents else os.rmdir(host)
        else:
            os.unlink(host)
        self.send_status(packet, AFC_SUCCESS)

    def op_remove_path_and_contents(self, packet, fields):
        self.op_remove_path(packet, fields, contents=True)

    def op_rename_path(self, packet, fields):
        source = fields.string()
        target = fields.string()
        self.log('RENAME_PATH', path=source, to=target)
        self.fault_reply('RENAME_PATH', packet, source)
        src_host, src = self.area.resolve(source, follow_last=False)
        dst_host, dst = self.area.resolve(target, follow_last=False)
        if '/' in (src, dst):
            raise AfcStatus(AFC_PERM_DENIED)
        os.rename(src_host, dst_host)
        self.send_status(packet, AFC_SUCCESS)

    def op_make_link(self, packet, fields):
        kind = fields.u64()
        target = fields.string()
        link = fields.string()
        self.log('MAKE_LINK', kind={1: 'hard', 2: 'symbolic'}.get(kind, kind), target=target, path=link)
        self.fault_reply('MAKE_LINK', packet, link)
        link_host, dpath = self.area.resolve(link, follow_last=False)
        if dpath == '/':
            raise AfcStatus(AFC_OBJECT_EXISTS)
        if kind == 2:
            os.symlink(target, link_host)      # kept as given; resolve() keeps it inside the area
        elif kind == 1:
            target_host, _ = self.area.resolve(target)
            os.link(target_host, link_host)
        else:
            raise AfcStatus(AFC_INVALID_ARG, 'link type')
        self.send_status(packet, AFC_SUCCESS)

    def op_truncate(self, packet, fields):
        size = fields.u64()
        path = fields.string()
        self.log('TRUNCATE', path=path, size=size)
        self.fault_reply('TRUNCATE', packet, path)
        host, _ = self.area.resolve(path)
        os.truncate(host, size)
        self.send_status(packet, AFC_SUCCESS)

    def op_set_file_mod_time(self, packet, fields):
        mtime = fields.u64()
        path = fields.string()
        self.log('SET_FILE_MOD_TIME', path=path, mtime=mtime)
        self.fault_reply('SET_FILE_MOD_TIME', packet, path)
        host, _ = self.area.resolve(path)
        st = os.stat(host)
        os.utime(host, ns=(st.st_atime_ns, mtime))
        self.send_status(packet, AFC_SUCCESS)

    # -- Operations on open files

    def op_file_open(self, packet, fields):
        mode = fields.u64()
        path = fields.string()
        self.log('FILE_OPEN', path=path, mode=mode)
        self.fault_reply('FILE_OPEN', packet, path)
        flags = AFC_OPEN_FLAGS.get(mode)
        if flags is None:
            raise AfcStatus(AFC_INVALID_ARG, 'open mode')
        if len(self.files) >= AFC_MAX_HANDLES:
            raise AfcStatus(AFC_NO_RESOURCES)
        host, _ = self.area.resolve(path)
        if os.path.isdir(host):
            raise AfcStatus(AFC_OBJECT_IS_DIR)
        fd = os.open(host, flags | os.O_CLOEXEC | os.O_NOFOLLOW, 0o644)
        handle = self.next_handle
        self.next_handle += 1
        self.files[handle] = OpenFile(fd, normalize_afc_path(path), mode)
        self.send(OP_FILE_OPEN_RES, packet, struct.pack('<Q', handle))

    def op_file_read(self, packet, fields):
        handle, f = self.handle(fields)
        length = fields.u64()
        self.log('FILE_READ', handle=handle, path=f.path, length=length)
        self.fault_reply('FILE_READ', packet, f.path)
        offset = os.lseek(f.fd, 0, os.SEEK_CUR)
        data = os.pread(f.fd, min(length, AFC_MAX_READ), offset)
        data = self.read_faults(packet, f.path, offset, data)
        os.lseek(f.fd, offset + len(data), os.SEEK_SET)
        self.send(OP_DATA, packet, payload=data)

    def op_file_write(self, packet, fields, data):
        handle, f = self.handle(fields)
        self.log('FILE_WRITE', handle=handle, path=f.path, length=len(data))
        self.fault_reply('FILE_WRITE', packet, f.path)
        view = memoryview(data)
        while view:
            n = os.write(f.fd, view)
            view = view[n:]
        self.send_status(packet, AFC_SUCCESS)

    def op_file_seek(self, packet, fields):
        handle, f = self.handle(fields)
        whence = fields.u64()
        offset = fields.i64()
        self.log('FILE_SEEK', handle=handle, path=f.path, whence=whence, offset=offset)
        self.fault_reply('FILE_SEEK', packet, f.path)
        if whence not in (os.SEEK_SET, os.SEEK_CUR, os.SEEK_END):
            raise AfcStatus(AFC_INVALID_ARG, 'whence')
        os.lseek(f.fd, offset, whence)
        self.send_status(packet, AFC_SUCCESS)

    def op_file_tell(self, packet, fields):
        handle, f = self.handle(fields)
        self.log('FILE_TELL', handle=handle, path=f.path)
        self.fault_reply('FILE_TELL', packet, f.path)
        self.send(OP_FILE_TELL_RES, packet, struct.pack('<Q', os.lseek(f.fd, 0, os.SEEK_CUR)))

    def op_file_set_size(self, packet, fields):
        handle, f = self.handle(fields)
        size = fields.u64()
        self.log('FILE_SET_SIZE', handle=handle, path=f.path, size=size)
        self.fault_reply('FILE_SET_SIZE', packet, f.path)
        os.ftruncate(f.fd, size)
        self.send_status(packet, AFC_SUCCESS)

    def op_file_lock(self, packet, fields):
        handle, f = self.handle(fields)
        operation = fields.u64()
        self.log('FILE_LOCK', handle=handle, path=f.path, lock=operation)
        self.fault_reply('FILE_LOCK', packet, f.path)
        kinds = {1: fcntl.LOCK_SH, 2: fcntl.LOCK_EX, 8: fcntl.LOCK_UN}
        kind = kinds.get(operation & ~4)
        if kind is None:
            raise AfcStatus(AFC_INVALID_ARG, 'lock operation')
        fcntl.flock(f.fd, kind | (fcntl.LOCK_NB if operation & 4 else 0))
        self.send_status(packet, AFC_SUCCESS)

    def op_file_close(self, packet, fields):
        handle, f = self.handle(fields)
        self.log('FILE_CLOSE', handle=handle, path=f.path)
        self.fault_reply('FILE_CLOSE', packet, f.path)
        del self.files[handle]
        os.close(f.fd)
        self.send_status(packet, AFC_SUCCESS)


# ---- The server ---------------------------------------------------------------------------------

class Listener:
    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def push(self, message):
        data = plist_bytes(message)
        packet = MUX_HEADER.pack(MUX_HEADER.size + len(data), MUX_VERSION, MUX_MESSAGE_PLIST, 0) + data
        with self.lock:
            self.sock.sendall(packet)


class Standin:
    def __init__(self, buid, devices, log):
        self.buid = buid
        self.devices = devices
        self.log = log
        self.lock = threading.RLock()
        self.listeners_changed = threading.Condition(self.lock)
        self.listeners = set()
        self.sockets = set()
        self.threads = set()
        self.stop = threading.Event()
        self.wakeup_w = None

    # -- Devices

    def find_device(self, match):
        with self.lock:
            return next((d for d in self.devices if match(d)), None)

    def broadcast(self, message):
        with self.lock:
            listeners = list(self.listeners)
        for listener in listeners:
            try:
                listener.push(message)
            except OSError:
                pass

    def set_attached(self, device, attached):
        with self.lock:
            if device.attached == attached:
                return False
            device.attached = attached
            # Under the lock, so a Listen that starts now sees either the old state and then this
            # message, or the new state alone.
            if attached:
                self.broadcast(device.attached_message())
            else:
                # As usbmuxd does, the device's connections end before its listeners hear of the
                # removal: a client that heard it finds its connections closed.
                device.drop_connections()
                self.broadcast({'DeviceID': device.device_id, 'MessageType': 'Detached'})
        return True

    # -- Sockets

    def track(self, sock):
        with self.lock:
            self.sockets.add(sock)

    def untrack(self, sock):
        with self.lock:
            self.sockets.discard(sock)

    def spawn(self, target, sock):
        self.track(sock)

        def run():
            try:
                target(sock)
            except Exception:
                traceback.print_exc(file=sys.stderr)
                self.log.write('standin', error='internal error: ' + traceback.format_exc(limit=3))
            finally:
                self.untrack(sock)
                try:
                    sock.close()
                except OSError:
                    pass

        thread = threading.Thread(target=run, daemon=True)
        with self.lock:
            self.threads = {t for t in self.threads if t.is_alive()}
            self.threads.add(thread)
        thread.start()

    # -- usbmuxd

    def send_mux(self, sock, tag, message):
        data = plist_bytes(message)
        sock.sendall(MUX_HEADER.pack(MUX_HEADER.size + len(data), MUX_VERSION, MUX_MESSAGE_PLIST, tag)
                     + data)

    def send_result(self, sock, tag, number):
        self.send_mux(sock, tag, {'MessageType': 'Result', 'Number': number})

    def serve_mux_client(self, sock):
        try:
            while True:
                header = recv_exact(sock, MUX_HEADER.size, boundary=True)
                length, version, message, tag = MUX_HEADER.unpack(header)
                if version != MUX_VERSION or message != MUX_MESSAGE_PLIST:
                    # Never answered with "bad version": that would switch libusbmuxd to the
                    # binary protocol for the rest of its process.
                    raise ProtocolError(f'usbmuxd packet version {version}, message {message}: '
                                        f'only plist messages of version 1 are spoken')
                if not MUX_HEADER.size <= length <= MUX_MAX_PACKET:
                    raise ProtocolError(f'usbmuxd packet length {length}')
                request = parse_plist_dict(recv_exact(sock, length - MUX_HEADER.size))
                if not self.mux_request(sock, tag, request):
                    return
        except PeerClosed:
            pass
        except ProtocolError as e:
            self.log.write('usbmuxd', error=str(e))
        except OSError:
            pass

    def mux_request(self, sock, tag, request):
        """Answers one request; False when the connection has been handed over or is done."""
        kind = request.get('MessageType')
        prog = request.get('ProgName') if isinstance(request.get('ProgName'), str) else None
        if kind == 'ListDevices':
            self.log.write('usbmuxd', command=kind, prog=prog)
            with self.lock:
                listing = [d.attached_message() for d in self.devices if d.attached]
            self.send_mux(sock, tag, {'DeviceList': listing})
        elif kind == 'Listen':
            self.log.write('usbmuxd', command=kind, prog=prog)
            self.listen(sock, tag)
            return False
        elif kind == 'Connect':
            device_id = request.get('DeviceID')
            port = request.get('PortNumber')
            if not isinstance(device_id, int) or not isinstance(port, int) or not 0 <= port <= 0xFFFF:
                self.log.write('usbmuxd', command=kind, error='DeviceID or PortNumber missing')
                self.send_result(sock, tag, RESULT_BADCOMMAND)
                return True
            port = swap16(port)     # sent in network byte order
            device = self.find_device(lambda d: d.device_id == device_id)
            self.log.write('usbmuxd', command=kind, device_id=device_id, port=port,
                           udid=device.udid if device else None)
            return self.connect(sock, tag, device, port)
        elif kind == 'ReadBUID':
            self.log.write('usbmuxd', command=kind)
            self.send_mux(sock, tag, {'BUID': self.buid})
        elif kind == 'ReadPairRecord':
            record_id = request.get('PairRecordID')
            self.log.write('usbmuxd', command=kind, record_id=record_id)
            device = self.find_device(lambda d: isinstance(record_id, str)
                                      and d.matches_record_id(record_id))
            if device is None or device.pair_record is None:
                self.send_result(sock, tag, RESULT_BADDEV)
            else:
                self.send_mux(sock, tag, {'PairRecordData': plist_bytes(device.pair_record)})
        else:
            # SavePairRecord and DeletePairRecord included: nothing here is ever stored.
            self.log.write('usbmuxd', command=kind if isinstance(kind, str) else repr(kind),
                           record_id=request.get('PairRecordID')
                           if isinstance(request.get('PairRecordID'), str) else None)
            self.send_result(sock, tag, RESULT_BADCOMMAND)
        return True

    def listen(self, sock, tag):
        listener = Listener(sock)
        with self.lock:
            self.send_result(sock, tag, RESULT_OK)
            for d in self.devices:
                if d.attached:
                    listener.push(d.attached_message())
            self.listeners.add(listener)
            self.listeners_changed.notify_all()
        try:
            while sock.recv(4096):     # a listening client sends nothing more
                pass
        except OSError:
            pass
        finally:
            with self.lock:
                self.listeners.discard(listener)
                self.listeners_changed.notify_all()

    def connect(self, sock, tag, device, port):
        if device is None or not device.attached:
            self.send_result(sock, tag, RESULT_BADDEV)
            return True
        service = 'lockdownd' if port == LOCKDOWN_PORT else device.take_port(port)
        if service is None:
            self.send_result(sock, tag, RESULT_CONNREFUSED)
            return True
        device.add_socket(sock)
        try:
            self.send_result(sock, tag, RESULT_OK)
            self.serve_device(device, sock, service)
        finally:
            device.remove_socket(sock)
        return False

    def serve_device(self, device, sock, service):
        names = {'lockdownd': 'lockdownd', AFC_SERVICE: 'afc',
                 HOUSE_ARREST_SERVICE: 'house_arrest', INSTPROXY_SERVICE: 'installation_proxy'}
        log_name = names.get(service, service)
        try:
            if service == 'lockdownd':
                self.serve_lockdown(device, sock)
            elif service == AFC_SERVICE:
                AfcSession(self, device, sock, AfcArea(device.media_folder, 'media')).serve()
            elif service == HOUSE_ARREST_SERVICE:
                self.serve_house_arrest(device, sock)
            elif service == INSTPROXY_SERVICE:
                self.serve_instproxy(device, sock)
        except (PeerClosed, CloseConnection):
            pass
        except ProtocolError as e:
            self.log.write(log_name, udid=device.udid, error=str(e))
        except ConnectionError:
            pass

    def huge_frame_fault(self, device, sock, service, command):
        for fault in device.faults_of('huge_length'):
            if fault['service'] == service and fault['command'] in (None, command) and fault.take():
                self.log.write(service, udid=device.udid, fault='huge_length', command=command)
                sock.sendall(struct.pack('>I', HUGE_LENGTH))
                raise CloseConnection()

    # -- lockdownd

    def serve_lockdown(self, device, sock):
        session = None
        while True:
            request = recv_plist_frame(sock)
            kind = request.get('Request')
            if not isinstance(kind, str):
                raise ProtocolError('lockdown request without "Request"')
            entry = {'command': kind}
            for key, field in (('Domain', 'domain'), ('Key', 'key'), ('Service', 'name'),
                               ('HostID', 'host_id'), ('SessionID', 'session_id'), ('Label', 'label')):
                if isinstance(request.get(key), str):
                    entry[field] = request[key]
            self.log.write('lockdownd', udid=device.udid, **entry)
            self.huge_frame_fault(device, sock, 'lockdownd', kind)
            reply = {'Request': kind}
            if kind == 'QueryType':
                reply['Type'] = 'com.apple.mobile.lockdown'
            elif kind == 'GetValue':
                domain, key = request.get('Domain'), request.get('Key')
                if not isinstance(domain, (str, type(None))) or not isinstance(key, (str, type(None))):
                    reply['Error'] = 'InvalidRequest'
                else:
                    value = device.value(domain, key)
                    if domain is not None:
                        reply['Domain'] = domain
                    if key is not None:
                        reply['Key'] = key
                    if value is None:
                        reply['Error'] = 'MissingValue'
                    else:
                        reply['Value'] = value
            elif kind == 'SetValue' or kind == 'RemoveValue':
                reply['Error'] = 'SetProhibited' if kind == 'SetValue' else 'RemoveProhibited'
            elif kind == 'StartSession':
                host_id = request.get('HostID')
                if device.pair_record is None or host_id != device.pair_record.get('HostID'):
                    reply['Error'] = 'InvalidHostID'
                elif session is not None:
                    reply['Error'] = 'SessionActive'
                else:
                    session = str(uuid.uuid4()).upper()
                    reply['SessionID'] = session
                    reply['EnableSessionSSL'] = False
            elif kind == 'StopSession':
                if session is None:
                    reply['Error'] = 'SessionInactive'
                elif request.get('SessionID') != session:
                    reply['Error'] = 'InvalidSessionID'
                else:
                    session = None
            elif kind == 'StartService':
                self.start_service(device, request.get('Service'), session, reply)
            elif kind in ('Pair', 'ValidatePair', 'Unpair'):
                reply['Error'] = 'UserDeniedPairing'
            elif kind == 'Goodbye':
                reply['Result'] = 'Success'
                send_plist_frame(sock, reply)
                return
            else:
                reply['Error'] = 'InvalidRequest'
            send_plist_frame(sock, reply)

    def start_service(self, device, name, session, reply):
        if isinstance(name, str):
            reply['Service'] = name
        for fault in device.faults_of('refuse_service'):
            if fault['name'] == name and fault.take():
                reply['Error'] = fault['error'] or 'ServiceProhibited'
                return
        if device.require_session and session is None:
            reply['Error'] = 'SessionInactive'
        elif not isinstance(name, str) or name not in device.services():
            reply['Error'] = 'InvalidService'
        else:
            reply['Port'] = device.allocate_port(name)
            reply['EnableServiceSSL'] = False

    # -- house_arrest

    def serve_house_arrest(self, device, sock):
        while True:
            request = recv_plist_frame(sock)
            command = request.get('Command')
            ident = request.get('Identifier')
            command = command if isinstance(command, str) else None
            ident = ident if isinstance(ident, str) else None
            self.log.write('house_arrest', udid=device.udid, command=command, identifier=ident)
            self.huge_frame_fault(device, sock, 'house_arrest', command)
            error = None
            app = device.apps.get(ident) if ident is not None else None
            if command not in ('VendContainer', 'VendDocuments'):
                error = 'UnknownCommand'
            else:
                for fault in device.faults_of('refuse_vend'):
                    if fault['identifier'] in (None, ident) and fault['command'] in (None, command) \
                            and fault.take():
                        error = fault['error'] or 'InstallationLookupFailed'
                        break
            if error is None and (app is None or app.folder is None
                                  or (command == 'VendDocuments' and not app.file_sharing)):
                error = 'InstallationLookupFailed'
            if error is not None:
                send_plist_frame(sock, {'Error': error})
                continue
            send_plist_frame(sock, {'Status': 'Complete'})
            if command == 'VendDocuments':
                os.makedirs(os.path.join(app.folder, 'Documents'), exist_ok=True)
                area = AfcArea(app.folder, 'documents:' + ident, documents_only=True)
            else:
                area = AfcArea(app.folder, 'container:' + ident)
            AfcSession(self, device, sock, area).serve()
            return

    # -- installation_proxy

    def serve_instproxy(self, device, sock):
        while True:
            request = recv_plist_frame(sock)
            command = request.get('Command')
            options = request.get('ClientOptions', {})
            if not isinstance(options, dict):
                options = {}
            attributes = options.get('ReturnAttributes')
            app_type = options.get('ApplicationType')
            bundle_ids = options.get('BundleIDs')
            self.log.write('installation_proxy', udid=device.udid,
                           command=command if isinstance(command, str) else None,
                           application_type=app_type if isinstance(app_type, str) else None,
                           return_attributes=attributes if isinstance(attributes, list) else None,
                           bundle_ids=bundle_ids if isinstance(bundle_ids, list) else None)
            self.huge_frame_fault(device, sock, 'installation_proxy', command)
            apps = self.select_apps(device, attributes, app_type, bundle_ids)
            if command == 'Lookup':
                send_plist_frame(sock, {'LookupResult': dict(apps), 'Status': 'Complete'})
            elif command == 'Browse':
                page = 20
                found = [attrs for _, attrs in apps]
                for start in range(0, len(found), page):
                    part = found[start:start + page]
                    send_plist_frame(sock, {'CurrentAmount': len(part), 'CurrentIndex': start,
                                            'CurrentList': part, 'Status': 'BrowsingApplications',
                                            'Total': len(found)})
                send_plist_frame(sock, {'Status': 'Complete'})
            else:
                send_plist_frame(sock, {'Error': 'UnknownCommand',
                                        'ErrorDescription': f'unknown command {command!r}'})

    @staticmethod
    def select_apps(device, attributes, app_type, bundle_ids):
        wanted = None
        if isinstance(attributes, list):
            wanted = [a for a in attributes if isinstance(a, str)]
        chosen = []
        for bid, app in device.apps.items():
            if isinstance(bundle_ids, list) and bid not in bundle_ids:
                continue
            if isinstance(app_type, str) and app_type != 'Any' \
                    and app.attributes.get('ApplicationType') != app_type:
                continue
            attrs = app.attributes if wanted is None else \
                {k: app.attributes[k] for k in wanted if k in app.attributes}
            chosen.append((bid, attrs))
        return chosen

    # -- Control

    def serve_control(self, sock):
        reader = sock.makefile('rb')
        try:
            while True:
                line = reader.readline(1 << 20)
                if not line:
                    return
                try:
                    request = json.loads(line)
                    if not isinstance(request, dict):
                        raise ConfigError('a control request is a JSON object')
                    reply = self.control(request)
                except (ConfigError, ValueError) as e:
                    reply = {'ok': False, 'error': str(e)}
                sock.sendall((json.dumps(reply, default=jsonable) + '\n').encode())
        except OSError:
            pass
        finally:
            reader.close()

    def control(self, request):
        cmd = request.get('cmd')
        self.log.write('control', command=cmd if isinstance(cmd, str) else repr(cmd),
                       udid=request.get('udid') if isinstance(request.get('udid'), str) else None)
        if cmd == 'ping':
            return {'ok': True}
        if cmd in ('attach', 'detach', 'add_fault', 'clear_faults'):
            device = self.find_device(lambda d: d.udid == request.get('udid'))
            if device is None:
                raise ConfigError(f'no device "{request.get("udid")}"')
            if cmd == 'add_fault':
                device.add_fault(Fault(request.get('fault'), 'fault'))
                return {'ok': True}
            if cmd == 'clear_faults':
                device.clear_faults()
                return {'ok': True}
            return {'ok': True, 'changed': self.set_attached(device, cmd == 'attach')}
        if cmd == 'add_device':
            if not isinstance(request.get('device'), dict):
                raise ConfigError('"device" must be an object')
            with self.lock:
                _, (device,) = load_devices({'devices': [request['device']]}, self.devices)
                attached = device.attached
                device.attached = False
                self.devices.append(device)
            if attached:
                self.set_attached(device, True)
            return {'ok': True, 'device_id': device.device_id}
        if cmd == 'status':
            return self.status()
        if cmd == 'wait_listeners':
            count = request.get('count', 1)
            timeout = request.get('timeout', 10)
            if not isinstance(count, int) or not isinstance(timeout, (int, float)) or timeout < 0:
                raise ConfigError('"count" is an integer and "timeout" a number of seconds')
            with self.lock:
                ok = self.listeners_changed.wait_for(lambda: len(self.listeners) >= count,
                                                     timeout=min(timeout, 300))
                return {'ok': ok, 'listeners': len(self.listeners),
                        **({} if ok else {'error': f'{len(self.listeners)} listeners, not {count}'})}
        if cmd == 'shutdown':
            self.request_stop()
            return {'ok': True}
        raise ConfigError(f'unknown command {cmd!r}')

    def status(self):
        with self.lock:
            return {'ok': True, 'listeners': len(self.listeners),
                    'devices': [{'udid': d.udid, 'device_id': d.device_id, 'attached': d.attached,
                                 'connections': len(d.sockets)} for d in self.devices]}

    def request_stop(self):
        self.stop.set()
        if self.wakeup_w is not None:
            try:
                os.write(self.wakeup_w, b'x')
            except OSError:
                pass

    def close_all(self, timeout=3.0):
        """Ends every connection and gives their threads a moment to finish."""
        with self.lock:
            sockets = list(self.sockets)
            threads = list(self.threads)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + timeout
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))


def unix_listener(path):
    """A listening socket that appears at path only once it accepts connections: it is bound
    under a temporary name and renamed into place."""
    if os.path.realpath(path) in SYSTEM_SOCKETS or path in SYSTEM_SOCKETS:
        raise ConfigError(f'refusing the system socket {path}')
    if os.path.lexists(path):
        raise ConfigError(f'{path} exists already')
    temporary = f'{path}.{os.getpid()}.tmp'
    if len(os.fsencode(temporary)) > UNIX_PATH_MAX:
        raise ConfigError(f'socket path {path} is too long for a UNIX socket')
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.bind(temporary)
        sock.listen(64)
        os.rename(temporary, path)
    except OSError as e:
        sock.close()
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise ConfigError(f'cannot listen on {path}: {e.strerror}') from None
    return sock


def socket_path(address):
    if address.startswith('UNIX:'):
        address = address[5:]
    if not address.startswith('/'):
        raise ConfigError(f'socket address "{address}": an absolute path, optionally as UNIX:/path')
    return address


def serve(args):
    try:
        with open(args.config, encoding='utf-8') as f:
            config = json.load(f)
        buid, devices = load_devices(config)
        mux_path = socket_path(args.socket)
    except (OSError, ValueError, ConfigError) as e:
        print(f'standin: {e}', file=sys.stderr)
        return 2
    try:
        log = RequestLog(args.log)
    except OSError as e:
        print(f'standin: log {args.log}: {e.strerror}', file=sys.stderr)
        return 2
    standin = Standin(buid, devices, log)

    listeners = []
    try:
        if args.control:
            listeners.append((unix_listener(args.control), args.control, standin.serve_control))
        listeners.append((unix_listener(mux_path), mux_path, standin.serve_mux_client))
    except ConfigError as e:
        for sock, path, _ in listeners:
            sock.close()
            os.unlink(path)
        print(f'standin: {e}', file=sys.stderr)
        return 2

    wakeup_r, standin.wakeup_w = os.pipe()
    # A test that finds the stand-in hanging asks for the stacks of its threads.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    # A signal may reach any thread; the wakeup descriptor makes sure the main thread's select
    # returns to run the handler, wherever the signal landed.
    os.set_blocking(standin.wakeup_w, False)
    signal.set_wakeup_fd(standin.wakeup_w)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: standin.request_stop())
    selector = selectors.DefaultSelector()
    for sock, _, handler in listeners:
        selector.register(sock, selectors.EVENT_READ, handler)
    selector.register(wakeup_r, selectors.EVENT_READ, None)
    print(f'ready {mux_path}', flush=True)
    try:
        while not standin.stop.is_set():
            for key, _ in selector.select():
                if key.data is None:
                    continue
                try:
                    client, _ = key.fileobj.accept()
                except OSError:
                    continue
                standin.spawn(key.data, client)
    finally:
        for sock, path, _ in listeners:
            sock.close()
            try:
                os.unlink(path)
            except OSError:
                pass
        standin.close_all()
        log.write('standin', command='stopped')
        log.close()
    return 0


def ctl(args):
    words = args.words
    if not words:
        print('standin ctl: a command is needed', file=sys.stderr)
        return 2
    cmd, rest = words[0], words[1:]
    if cmd in ('attach', 'detach', 'clear-faults') and len(rest) == 1:
        request = {'cmd': cmd.replace('-', '_'), 'udid': rest[0]}
    elif cmd in ('status', 'ping', 'shutdown') and not rest:
        request = {'cmd': cmd}
    elif cmd == 'wait-listeners' and 1 <= len(rest) <= 2 and rest[0].isdigit():
        try:
            timeout = float(rest[1]) if len(rest) > 1 else 10.0
        except ValueError:
            timeout = -1.0
        request = {'cmd': 'wait_listeners', 'count': int(rest[0]), 'timeout': timeout}
    elif cmd == 'json' and len(rest) == 1:
        try:
            request = json.loads(rest[0])
        except ValueError as e:
            print(f'standin ctl: {e}', file=sys.stderr)
            return 2
    else:
        print(f'standin ctl: cannot run "{" ".join(words)}"', file=sys.stderr)
        return 2
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(330)
            sock.connect(args.control)
            sock.sendall((json.dumps(request) + '\n').encode())
            reply = sock.makefile('rb').readline()
    except OSError as e:
        print(f'standin ctl: {args.control}: {e}', file=sys.stderr)
        return 2
    print(reply.decode().strip())
    try:
        return 0 if json.loads(reply).get('ok') else 1
    except ValueError:
        return 1


def main(argv):
    parser = argparse.ArgumentParser(description='usbmuxd stand-in for end-to-end tests')
    sub = parser.add_subparsers(dest='mode', required=True)
    s = sub.add_parser('serve', help='run the stand-in')
    s.add_argument('--socket', required=True, help='UNIX:/path of the usbmuxd socket to offer')
    s.add_argument('--config', required=True, help='JSON configuration (see README.md)')
    s.add_argument('--log', required=True, help='JSON-lines file of every request received')
    s.add_argument('--control', help='path of a UNIX control socket')
    c = sub.add_parser('ctl', help='send one command to a running stand-in')
    c.add_argument('control', help='path of its control socket')
    c.add_argument('words', nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    return serve(args) if args.mode == 'serve' else ctl(args)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
