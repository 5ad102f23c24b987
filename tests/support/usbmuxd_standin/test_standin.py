#!/usr/bin/env python3
"""Tests of the usbmuxd stand-in.

The Library* cases drive it with standin_client, a C program built against the real
libimobiledevice, libusbmuxd and libplist (its path comes in STANDIN_CLIENT), one process per
scenario. The other cases speak the protocols directly, for what the libraries never send:
malformed packets, unknown ports, the open modes one by one, the documents area's limits.
Each case starts its own stand-in on a private socket in a temporary folder and stops it.
"""

import json
import os
import plistlib
import queue
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, 'standin.py')

UDID = '00008030-001A2B3C4D5E6F70'      # a 24-character serial: libusbmuxd adds the "-"
SERIAL = '00008030001A2B3C4D5E6F70'
LATER = '1111111111111111111111111111111111111111'
NETWORK = '2222222222222222222222222222222222222222'
NO_PAIR = '3333333333333333333333333333333333333333'
HOST_ID = '5B3C0E1E-0F8A-4C1D-9E63-6E2F8A1B2C3D'

AFC_HEADER = struct.Struct('<8sQQQQ')
CHUNK = 256 * 1024


def pattern(size):
    """The bytes standin_client writes to /big.bin."""
    return bytes(((i * 2654435761) % (1 << 32) >> 13) & 0xFF for i in range(size))


class Standin:
    """One stand-in process over a temporary folder."""

    def __init__(self, test, config):
        self.test = test
        self.tmp = tempfile.TemporaryDirectory(prefix='standin-')
        self.dir = self.tmp.name
        self.socket = os.path.join(self.dir, 'mux')
        self.control = os.path.join(self.dir, 'control')
        self.log_path = os.path.join(self.dir, 'requests.jsonl')
        self.config = config(self.dir) if callable(config) else config
        with open(os.path.join(self.dir, 'config.json'), 'w') as f:
            json.dump(self.config, f)
        self.proc = subprocess.Popen(
            [sys.executable, STANDIN, 'serve', '--socket', 'UNIX:' + self.socket,
             '--config', os.path.join(self.dir, 'config.json'), '--log', self.log_path,
             '--control', self.control],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = read_line(self.proc.stdout, 10)
        if ready != f'ready {self.socket}':
            self.proc.kill()
            _, err = self.proc.communicate()
            self.tmp.cleanup()
            raise AssertionError(f'stand-in did not start: {ready!r} {err}')
        self.stopped = False
        test.addCleanup(self.stop)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGUSR1)
            time.sleep(1)
            self.proc.kill()
            _, err = self.proc.communicate()
            self.tmp.cleanup()
            raise AssertionError('stand-in did not stop on SIGTERM; its threads:\n' + err)
        self.tmp.cleanup()
        # A traceback means a fault of the stand-in itself, whatever the client saw.
        self.test.assertEqual(err, '', 'stand-in wrote to stderr')
        self.test.assertEqual(self.proc.returncode, 0)

    def log(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f]

    def requests(self, service, **match):
        return [e for e in self.log() if e['service'] == service
                and all(e.get(k) == v for k, v in match.items())]

    def ctl(self, **request):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(30)
            s.connect(self.control)
            s.sendall((json.dumps(request) + '\n').encode())
            return json.loads(s.makefile('rb').readline())

    def client_path(self):
        exe = os.environ.get('STANDIN_CLIENT')
        if not exe or not os.access(exe, os.X_OK):
            self.test.fail('STANDIN_CLIENT must name the built standin_client (ctest sets it)')
        return exe

    def client(self, *args, timeout=60, check=True):
        exe = self.client_path()
        env = dict(os.environ, USBMUXD_SOCKET_ADDRESS='UNIX:' + self.socket)
        done = subprocess.run([exe, *args], env=env, capture_output=True, text=True, timeout=timeout)
        if check:
            self.test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout.splitlines()

    def client_process(self, *args):
        exe = self.client_path()
        env = dict(os.environ, USBMUXD_SOCKET_ADDRESS='UNIX:' + self.socket)
        proc = subprocess.Popen([exe, *args], env=env, stdout=subprocess.PIPE, text=True)
        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
        self.test.addCleanup(end)
        return proc


def read_line(stream, timeout):
    """One line of a pipe, or None after timeout seconds."""
    lines = queue.Queue()
    threading.Thread(target=lambda: lines.put(stream.readline()), daemon=True).start()
    try:
        return lines.get(timeout=timeout).rstrip('\n')
    except queue.Empty:
        return None


def media_config(tmp, **device):
    media = os.path.join(tmp, 'media')
    os.makedirs(os.path.join(media, 'Music'))
    with open(os.path.join(media, 'hello.txt'), 'w') as f:
        f.write('hello world')
    with open(os.path.join(media, 'Music', 'song.mp3'), 'wb') as f:
        f.write(b'ID3')
    spec = {'udid': UDID, 'name': 'Phone One', 'media_folder': media,
            'pair_record': {'HostID': HOST_ID},
            'lockdown': {'com.apple.disk_usage': {'TotalDiskCapacity': 64000000000,
                                                  'AmountDataAvailable': 1000}}}
    spec.update(device)
    return {'devices': [spec]}


def apps_config(tmp, faults=()):
    folders = {}
    for name in ('notes', 'private'):
        folders[name] = os.path.join(tmp, 'apps', name)
        os.makedirs(os.path.join(folders[name], 'Library'))
    return {'devices': [{
        'udid': UDID, 'pair_record': {'HostID': HOST_ID}, 'faults': list(faults),
        'apps': {
            'com.example.notes': {'folder': folders['notes'], 'attributes': {
                'CFBundleDisplayName': 'Notes', 'UIFileSharingEnabled': True,
                'CFBundleVersion': '2.1'}},
            'com.example.private': {'folder': folders['private'],
                                    'attributes': {'CFBundleDisplayName': 'Private'}},
            'com.example.system': {'attributes': {'ApplicationType': 'System',
                                                  'CFBundleDisplayName': 'Settings'}},
        }}]}


# ---- Through the real libraries -----------------------------------------------------------------

class LibraryEventsTest(unittest.TestCase):
    def test_attach_at_subscribe_attach_later_and_detach(self):
        s = Standin(self, {'devices': [
            {'udid': UDID, 'name': 'Phone One'},
            {'udid': LATER, 'name': 'Phone Two', 'attached': False},
            {'udid': NETWORK, 'connection': 'Network'}]})
        proc = s.client_process('events', UDID, LATER)
        seen = []

        def expect(line):
            while True:
                got = read_line(proc.stdout, 15)
                self.assertIsNotNone(got, f'no "{line}" from the client; saw {seen}')
                seen.append(got)
                if got == line:
                    return
                self.assertTrue(got.startswith('network '), f'unexpected line {got!r}')

        expect(f'added {UDID} name=Phone One')
        self.assertTrue(s.ctl(cmd='attach', udid=LATER)['ok'])
        expect(f'added {LATER} name=Phone Two')
        self.assertTrue(s.ctl(cmd='detach', udid=LATER)['ok'])
        expect(f'removed {LATER}')
        self.assertEqual(proc.wait(timeout=15), 0)
        self.assertIn(f'network add {NETWORK}', seen)
        self.assertEqual(len(s.requests('usbmuxd', command='Listen')), 1)


class LibraryLockdownTest(unittest.TestCase):
    def test_session_values_unknown_service(self):
        s = Standin(self, media_config)
        out = s.client('lockdown', UDID)
        self.assertEqual(out, ['DeviceName=Phone One',
                               'disk_usage keys=2 TotalDiskCapacity=64000000000',
                               'unknown service -27', 'ok'])
        commands = [(e['command'], e.get('domain'), e.get('key'), e.get('name'))
                    for e in s.requests('lockdownd')]
        self.assertEqual(commands, [
            ('StartSession', None, None, None),
            ('GetValue', None, 'DeviceName', None),
            ('GetValue', 'com.apple.disk_usage', None, None),
            ('GetValue', None, 'NoSuchKey', None),
            ('StartService', None, None, 'com.example.no-such-service'),
            ('StopSession', None, None, None),
            # The second client: no session, then a HostID the device does not know.
            ('StartService', None, None, 'com.apple.afc'),
            ('StartSession', None, None, None)])
        sessions = s.requests('lockdownd', command='StartSession')
        self.assertEqual(sessions[0]['host_id'], HOST_ID)
        self.assertEqual(s.requests('usbmuxd', command='ReadPairRecord')[0]['record_id'], UDID)

    def test_device_without_pair_record(self):
        s = Standin(self, {'devices': [{'udid': NO_PAIR, 'pair_record': None}]})
        self.assertEqual(s.client('nopair', NO_PAIR), ['no pair record -2'])
        self.assertEqual(len(s.requests('usbmuxd', command='ReadPairRecord', record_id=NO_PAIR)), 1)
        pairing = [e for e in s.requests('lockdownd')
                   if e['command'] in ('StartSession', 'Pair', 'ValidatePair')]
        self.assertEqual(pairing, [])
        self.assertEqual(s.requests('usbmuxd', command='SavePairRecord'), [])


class LibraryAfcTest(unittest.TestCase):
    def test_listing_large_file_and_write_mode(self):
        s = Standin(self, media_config)
        out = s.client('afc', UDID)
        self.assertEqual(out, ['dir / . .. Music hello.txt', f'big {600 * 1024} identical',
                               'hello 5', 'ok'])
        with open(s.path('media', 'big.bin'), 'rb') as f:
            self.assertEqual(f.read(), pattern(600 * 1024))
        with open(s.path('media', 'hello.txt'), 'rb') as f:
            self.assertEqual(f.read(), b'abcde')
        self.assertEqual([e['length'] for e in s.requests('afc', operation='FILE_WRITE',
                                                          path='/big.bin')],
                         [CHUNK, CHUNK, 600 * 1024 - 2 * CHUNK])
        # The Music folder, refused as not empty, is still there.
        self.assertTrue(os.path.exists(s.path('media', 'Music', 'song.mp3')))

    def test_information_links_times_and_confinement(self):
        s = Standin(self, lambda tmp: media_config(tmp, product_type='iPhone14,5', afc_device_info={
            'FSTotalBytes': 128000000000, 'FSFreeBytes': 4096, 'FSBlockSize': 4096}))
        out = s.client('afc-meta', UDID)
        info = dict(kv.split('=', 1) for kv in out[0].split()[2:])
        self.assertEqual(out[0].split()[:2], ['info', '/hello.txt'])
        self.assertEqual(list(info), ['st_size', 'st_blocks', 'st_nlink', 'st_ifmt', 'st_mtime',
                                      'st_birthtime'])
        self.assertEqual((info['st_size'], info['st_ifmt']), ('11', 'S_IFREG'))
        self.assertGreater(int(info['st_mtime']), 10 ** 18)        # nanoseconds
        self.assertGreater(int(info['st_birthtime']), 10 ** 18)
        self.assertEqual(out[1], 'devinfo Model=iPhone14,5 FSTotalBytes=128000000000 '
                                 'FSFreeBytes=4096 FSBlockSize=4096')
        self.assertEqual(out[2:], ['ok'])
        with open(s.path('media', 'Music', 'moved.txt'), 'rb') as f:
            self.assertEqual(f.read(), b'hell')
        # "/../outside" landed inside the served folder, and nothing next to it.
        self.assertTrue(os.path.isdir(s.path('media', 'outside')))
        self.assertFalse(os.path.exists(s.path('outside')))
        self.assertEqual(os.readlink(s.path('media', 'link')), 'hello.txt')


class LibraryAppsTest(unittest.TestCase):
    def test_vends_land_in_the_app_folders(self):
        s = Standin(self, apps_config)
        self.assertEqual(s.client('vend', UDID, 'com.example.notes', 'VendDocuments',
                                  '/Documents/NewFolder'), ['vended'])
        self.assertTrue(os.path.isdir(s.path('apps', 'notes', 'Documents', 'NewFolder')))
        self.assertEqual(s.client('vend', UDID, 'com.example.private', 'VendContainer',
                                  '/Library/Made'), ['vended'])
        self.assertTrue(os.path.isdir(s.path('apps', 'private', 'Library', 'Made')))
        vends = [(e['command'], e['identifier']) for e in s.requests('house_arrest')]
        self.assertEqual(vends, [('VendDocuments', 'com.example.notes'),
                                 ('VendContainer', 'com.example.private')])
        areas = {e['area'] for e in s.requests('afc', operation='MAKE_DIR')}
        self.assertEqual(areas, {'documents:com.example.notes', 'container:com.example.private'})

    def test_refused_vends(self):
        s = Standin(self, lambda tmp: apps_config(tmp, faults=[
            {'type': 'refuse_vend', 'identifier': 'com.example.notes', 'error': 'Busy', 'count': 1}]))
        cases = [
            ('com.example.notes', 'VendDocuments', 'refused Busy'),          # the fault, once
            ('com.example.notes', 'VendDocuments', 'vended'),
            ('com.example.private', 'VendDocuments', 'refused InstallationLookupFailed'),
            ('com.example.system', 'VendContainer', 'refused InstallationLookupFailed'),
            ('com.example.unknown', 'VendContainer', 'refused InstallationLookupFailed'),
        ]
        for bundle, command, wanted in cases:
            with self.subTest(bundle=bundle, command=command):
                self.assertEqual(s.client('vend', UDID, bundle, command, '/Documents/x'), [wanted])

    def test_lookup_and_browse(self):
        s = Standin(self, apps_config)
        out = s.client('instproxy', UDID)
        self.assertEqual(sorted(out[:3]), [
            'app com.example.notes type=User name=Notes keys=3',
            'app com.example.private type=User name=Private keys=3',
            'app com.example.system type=System name=Settings keys=3'])
        self.assertEqual(out[3:], ['browse User 2', 'ok'])
        lookup = s.requests('installation_proxy', command='Lookup')
        self.assertEqual(lookup[0]['return_attributes'],
                         ['CFBundleIdentifier', 'ApplicationType', 'CFBundleDisplayName'])
        self.assertEqual(lookup[1]['bundle_ids'], ['com.example.system'])


class LibraryFaultsTest(unittest.TestCase):
    def start(self, *faults):
        def config(tmp):
            c = media_config(tmp, faults=list(faults))
            with open(os.path.join(tmp, 'media', 'big.bin'), 'wb') as f:
                f.write(pattern(600 * 1024))
            return c
        return Standin(self, config)

    def test_connection_closed_in_the_middle_of_a_read(self):
        # The reply that crosses the offset announces its whole length and breaks off there.
        # libimobiledevice 1.3 does not notice inside that reply (it reports it complete, the
        # missing bytes unwritten); the read after it fails. So the bytes before the offset arrive
        # and the file's end never does.
        for after in (300 * 1024, 550 * 1024):
            with self.subTest(after=after):
                s = self.start({'type': 'close_during_read', 'path': '/big.bin', 'after_bytes': after})
                out = s.client('read', UDID, '/big.bin', str(CHUNK))
                total, status = (int(part.split('=')[1]) for part in out[0].split()[1:])
                self.assertGreaterEqual(total, after)
                self.assertEqual(status, 30)        # AFC_E_MUX_ERROR
                self.assertEqual([e['offset'] for e in s.requests('afc', fault='close_during_read')],
                                 [after])
                s.stop()

    def test_status_in_the_middle_of_a_read(self):
        s = self.start({'type': 'afc_status', 'operation': 'FILE_READ', 'path': '/big.bin',
                        'after_bytes': 300 * 1024, 'status': 32})
        self.assertEqual(s.client('read', UDID, '/big.bin', str(CHUNK)),
                         [f'read total={300 * 1024} status=32'])

    # An AFC reply announcing 0xFFFFFFFF is shown here at the service layer only: afc_file_read of
    # libimobiledevice 1.3 allocates the 4 GiB announced and then spins on the closed connection.
    def test_huge_lengths_as_raw_frames(self):
        cases = [
            ({'type': 'huge_length', 'service': 'installation_proxy'},
             'com.apple.mobile.installation_proxy', 'frame length=ffffffff'),
            ({'type': 'huge_length', 'service': 'afc', 'field': 'both'},
             'com.apple.afc', 'afc entire=ffffffff this=ffffffff op=2'),
            ({'type': 'huge_length', 'service': 'afc'},
             'com.apple.afc', 'afc entire=ffffffff this=28 op=2'),
        ]
        for fault, service, wanted in cases:
            with self.subTest(fault=fault):
                s = self.start(fault)
                self.assertEqual(s.client('raw', UDID, service), [wanted, 'then closed'])
                s.stop()


# ---- The protocols spoken directly --------------------------------------------------------------

def mux_packet(message, version=1, kind=8, tag=7):
    body = plistlib.dumps(message)
    return struct.pack('<IIII', 16 + len(body), version, kind, tag) + body


def recv_exact(sock, n):
    data = b''
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError(f'closed after {len(data)} of {n} bytes')
        data += chunk
    return data


def mux_read(sock):
    length, version, kind, tag = struct.unpack('<IIII', recv_exact(sock, 16))
    return plistlib.loads(recv_exact(sock, length - 16))


def mux_open(s):
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(10)
    sock.connect(s.socket)
    return sock


def mux_request(s, message):
    with mux_open(s) as sock:
        sock.sendall(mux_packet(message))
        return mux_read(sock)


def mux_connect(s, device_id, port):
    """The socket of a device connection, or the Result number when it is refused."""
    sock = mux_open(s)
    swapped = ((port & 0xFF) << 8) | (port >> 8)
    sock.sendall(mux_packet({'MessageType': 'Connect', 'DeviceID': device_id, 'PortNumber': swapped}))
    reply = mux_read(sock)
    if reply['Number'] != 0:
        sock.close()
        return reply['Number']
    return sock


def closed(sock):
    try:
        return sock.recv(1) == b''
    except ConnectionError:
        return True


def check_closed_without_answer(test, s, service, connect, cases, half_close=()):
    """Each case's bytes, sent on a fresh connection, end it without an answer and log an error.
    Only the cases named in half_close end their sending side, so a length the stand-in failed to
    check would leave it waiting (and the test failing on the socket's timeout)."""
    for name, data in cases.items():
        with test.subTest(name):
            with connect() as sock:
                sock.sendall(data)
                if name in half_close:
                    sock.shutdown(socket.SHUT_WR)
                test.assertTrue(closed(sock))
    test.assertEqual(len([e for e in s.requests(service) if 'error' in e]), len(cases))


def framed(sock, message):
    body = plistlib.dumps(message)
    sock.sendall(struct.pack('>I', len(body)) + body)
    (length,) = struct.unpack('>I', recv_exact(sock, 4))
    return plistlib.loads(recv_exact(sock, length))


def start_service(s, name, device_id=1):
    ld = mux_connect(s, device_id, 62078)
    framed(ld, {'Request': 'StartSession', 'HostID': HOST_ID})
    reply = framed(ld, {'Request': 'StartService', 'Service': name})
    ld.close()
    if 'Error' in reply:
        return reply['Error']
    return mux_connect(s, device_id, reply['Port'])


class Afc:
    def __init__(self, sock):
        self.sock = sock
        self.packet = 0

    def send(self, op, data=b'', payload=b''):
        self.packet += 1
        self.sock.sendall(AFC_HEADER.pack(b'CFA6LPAA', 40 + len(data) + len(payload), 40 + len(data),
                                          self.packet, op) + data + payload)

    def receive(self):
        magic, entire, this, packet, op = AFC_HEADER.unpack(recv_exact(self.sock, 40))
        assert (magic, packet) == (b'CFA6LPAA', self.packet), (magic, packet)
        # Data replies carry their bytes as payload; the others 8 bytes of header data.
        assert this == (40 if op == 2 else 48), (op, this)
        rest = recv_exact(self.sock, entire - 40)
        return op, rest

    def call(self, op, data=b'', payload=b''):
        self.send(op, data, payload)
        return self.receive()

    def status(self, op, data=b'', payload=b''):
        reply_op, rest = self.call(op, data, payload)
        assert reply_op == 1, reply_op
        return struct.unpack('<Q', rest)[0]

    def check_statuses(self, test, cases):
        """(name, operation, request data, the status it must answer) in turn."""
        for name, op, data, status in cases:
            with test.subTest(name):
                test.assertEqual(self.status(op, data), status)

    def open(self, path, mode):
        op, rest = self.call(0x0D, struct.pack('<Q', mode) + path.encode() + b'\0')
        return struct.unpack('<Q', rest)[0] if op == 0x0E else -struct.unpack('<Q', rest)[0]

    def read(self, handle, length):
        op, rest = self.call(0x0F, struct.pack('<QQ', handle, length))
        assert op == 2, op
        return rest

    def write(self, handle, data):
        return self.status(0x10, struct.pack('<Q', handle), data)

    def listing(self, path):
        op, rest = self.call(0x03, path.encode() + b'\0')
        if op == 1:
            return struct.unpack('<Q', rest)[0]
        return rest.split(b'\0')[:-1]


class MuxProtocolTest(unittest.TestCase):
    def setUp(self):
        self.s = Standin(self, {'devices': [
            {'udid': UDID, 'pair_record': {'HostID': HOST_ID}},
            {'udid': LATER, 'attached': False}]})

    def test_malformed_packets_close_the_connection_without_an_answer(self):
        good = mux_packet({'MessageType': 'ListDevices'})
        cases = {
            'binary protocol (version 0, Listen)': struct.pack('<IIII', 16, 0, 3, 1),
            'version 2': mux_packet({'MessageType': 'ListDevices'}, version=2),
            'length below the header': struct.pack('<IIII', 8, 1, 8, 1),
            'length over 1 MiB': struct.pack('<IIII', (1 << 20) + 1, 1, 8, 1),
            'not a property list': struct.pack('<IIII', 16 + 5, 1, 8, 1) + b'hello',
            'an array': struct.pack('<IIII', 16 + len(plistlib.dumps([])), 1, 8, 1) + plistlib.dumps([]),
            'truncated payload': good[:-10],
        }
        check_closed_without_answer(self, self.s, 'usbmuxd', lambda: mux_open(self.s), cases,
                                    half_close={'truncated payload'})
        # The stand-in still answers.
        self.assertIn('DeviceList', mux_request(self.s, {'MessageType': 'ListDevices'}))

    def test_device_list_and_pair_records(self):
        listing = mux_request(self.s, {'MessageType': 'ListDevices'})['DeviceList']
        self.assertEqual([d['Properties']['SerialNumber'] for d in listing], [SERIAL])
        props = listing[0]['Properties']
        self.assertEqual((props['ConnectionType'], props['DeviceID'], listing[0]['MessageType']),
                         ('USB', 1, 'Attached'))
        for record_id in (UDID, SERIAL):
            reply = mux_request(self.s, {'MessageType': 'ReadPairRecord', 'PairRecordID': record_id})
            self.assertEqual(plistlib.loads(reply['PairRecordData'])['HostID'], HOST_ID)
        cases = [
            ({'MessageType': 'ReadPairRecord', 'PairRecordID': 'nobody'}, 2),
            ({'MessageType': 'SavePairRecord', 'PairRecordID': UDID, 'PairRecordData': b'x'}, 1),
            ({'MessageType': 'Connect', 'DeviceID': 1}, 1),
            ({'MessageType': 'Frobnicate'}, 1),
        ]
        for message, number in cases:
            with self.subTest(message=message['MessageType']):
                self.assertEqual(mux_request(self.s, message), {'MessageType': 'Result', 'Number': number})
        self.assertIn('BUID', mux_request(self.s, {'MessageType': 'ReadBUID'}))

    def test_connect_refusals(self):
        self.assertEqual(mux_connect(self.s, 9, 62078), 2)           # no such device
        self.assertEqual(mux_connect(self.s, 2, 62078), 2)           # detached
        self.assertEqual(mux_connect(self.s, 1, 49152), 3)           # no service started there
        afc = start_service(self.s, 'com.apple.mobile.installation_proxy')
        port = self.s.requests('usbmuxd', command='Connect')[-1]['port']
        self.assertEqual(mux_connect(self.s, 1, port), 3)            # a port serves one connection
        afc.close()

    def test_listen_sees_attach_add_and_detach(self):
        with mux_open(self.s) as sock:
            sock.sendall(mux_packet({'MessageType': 'Listen'}))
            self.assertEqual(mux_read(sock), {'MessageType': 'Result', 'Number': 0})
            self.assertEqual(mux_read(sock)['Properties']['SerialNumber'], SERIAL)
            self.assertTrue(self.s.ctl(cmd='wait_listeners', count=1, timeout=30)['ok'])
            self.assertTrue(self.s.ctl(cmd='attach', udid=LATER)['ok'])
            self.assertEqual(mux_read(sock)['Properties']['SerialNumber'], LATER)
            self.assertFalse(self.s.ctl(cmd='attach', udid=LATER)['changed'])
            added = self.s.ctl(cmd='add_device', device={'udid': 'NEW1'})
            self.assertEqual(added['device_id'], 3)
            self.assertEqual(mux_read(sock)['Properties']['SerialNumber'], 'NEW1')
            self.assertTrue(self.s.ctl(cmd='detach', udid=UDID)['ok'])
            self.assertEqual(mux_read(sock), {'DeviceID': 1, 'MessageType': 'Detached'})
        listing = mux_request(self.s, {'MessageType': 'ListDevices'})['DeviceList']
        self.assertEqual([d['DeviceID'] for d in listing], [2, 3])

    def test_detach_ends_the_device_connections(self):
        lockdown = mux_connect(self.s, 1, 62078)
        service = start_service(self.s, 'com.apple.mobile.installation_proxy')
        # The lockdown connection that started the service is closed by now; the stand-in
        # counts it until it has read the end of it.
        deadline = time.monotonic() + 30
        while self.s.ctl(cmd='status')['devices'][0]['connections'] != 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.s.ctl(cmd='status')['devices'][0]['connections'], 2)
        self.assertTrue(self.s.ctl(cmd='detach', udid=UDID)['ok'])
        self.assertTrue(closed(lockdown))
        self.assertTrue(closed(service))
        self.assertEqual(mux_connect(self.s, 1, 62078), 2)
        lockdown.close()
        service.close()

    def test_control_errors(self):
        cases = [
            ({'cmd': 'attach', 'udid': 'nobody'}, 'no device'),
            ({'cmd': 'explode'}, 'unknown command'),
            ({'cmd': 'add_fault', 'udid': UDID, 'fault': {'type': 'gremlins'}}, 'unknown fault'),
            ({'cmd': 'add_device', 'device': {'udid': UDID}}, 'used twice'),
            ({'cmd': 'wait_listeners', 'count': 1, 'timeout': 0.2}, 'listeners'),
        ]
        for request, text in cases:
            with self.subTest(request=request):
                reply = self.s.ctl(**request)
                self.assertFalse(reply['ok'])
                self.assertIn(text, reply['error'])
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(10)
            sock.connect(self.s.control)
            sock.sendall(b'{not json\n')
            self.assertFalse(json.loads(sock.makefile('rb').readline())['ok'])


class LockdownProtocolTest(unittest.TestCase):
    def setUp(self):
        self.s = Standin(self, {'devices': [{
            'udid': UDID, 'pair_record': {'HostID': HOST_ID},
            'lockdown': {'': {'WiFiAddress': 'aa:bb'},
                         'com.example.kinds': {'Blob': {'$data': 'AAEC'}, 'When': {'$date': '2024-05-01T10:00:00'},
                                               'Count': 3, 'Flag': True, 'List': ['a', 1]}},
            'faults': [{'type': 'refuse_service', 'name': 'com.apple.mobile.house_arrest',
                        'error': 'ServiceProhibited'}]}]})

    def test_values_of_every_kind(self):
        ld = mux_connect(self.s, 1, 62078)
        reply = framed(ld, {'Request': 'GetValue', 'Domain': 'com.example.kinds'})
        self.assertEqual(reply['Request'], 'GetValue')
        self.assertEqual(reply['Value']['Blob'], b'\0\1\2')
        self.assertEqual(reply['Value']['When'].year, 2024)
        self.assertEqual((reply['Value']['Count'], reply['Value']['Flag'], reply['Value']['List']),
                         (3, True, ['a', 1]))
        whole = framed(ld, {'Request': 'GetValue'})['Value']
        self.assertEqual((whole['WiFiAddress'], whole['UniqueDeviceID']), ('aa:bb', UDID))
        self.assertEqual(framed(ld, {'Request': 'GetValue', 'Domain': 'com.example.none'})['Error'],
                         'MissingValue')
        self.assertEqual(framed(ld, {'Request': 'QueryType'})['Type'], 'com.apple.mobile.lockdown')
        self.assertEqual(framed(ld, {'Request': 'Pair'})['Error'], 'UserDeniedPairing')
        self.assertEqual(framed(ld, {'Request': 'StopSession', 'SessionID': 'x'})['Error'],
                         'SessionInactive')
        session = framed(ld, {'Request': 'StartSession', 'HostID': HOST_ID})
        self.assertIs(session['EnableSessionSSL'], False)
        self.assertEqual(framed(ld, {'Request': 'StartSession', 'HostID': HOST_ID})['Error'],
                         'SessionActive')
        self.assertEqual(framed(ld, {'Request': 'StartService',
                                     'Service': 'com.apple.mobile.house_arrest'})['Error'],
                         'ServiceProhibited')
        self.assertEqual(framed(ld, {'Request': 'StopSession', 'SessionID': 'other'})['Error'],
                         'InvalidSessionID')
        self.assertNotIn('Error', framed(ld, {'Request': 'StopSession',
                                              'SessionID': session['SessionID']}))
        self.assertEqual(framed(ld, {'Request': 'Goodbye'})['Result'], 'Success')
        self.assertTrue(closed(ld))
        ld.close()

    def test_malformed_frames_close_the_connection(self):
        cases = {
            'length 0': struct.pack('>I', 0),
            'length over 16 MiB': struct.pack('>I', (16 << 20) + 1),
            'not a property list': struct.pack('>I', 3) + b'abc',
            'no Request': struct.pack('>I', len(plistlib.dumps({'X': 1}))) + plistlib.dumps({'X': 1}),
        }
        check_closed_without_answer(self, self.s, 'lockdownd', lambda: mux_connect(self.s, 1, 62078),
                                    cases)


class AfcProtocolTest(unittest.TestCase):
    def setUp(self):
        self.s = Standin(self, lambda tmp: media_config(tmp, faults=[
            {'type': 'afc_status', 'operation': 'GET_FILE_INFO', 'path': '/hello.txt', 'status': 17,
             'count': 1}]))
        self.afc = Afc(start_service(self.s, 'com.apple.afc'))
        self.addCleanup(self.afc.sock.close)

    def hello(self):
        with open(self.s.path('media', 'hello.txt'), 'rb') as f:
            return f.read()

    def test_open_modes(self):
        # mode: what a read at the start gives, what writing "XY" leaves (None: refused)
        cases = {
            1: (b'hello world', None),
            2: (b'hello world', b'XYllo world'),
            3: (None, b'XY'),
            4: (b'', b'XY'),
            5: (None, b'hello worldXY'),
            6: (b'hello world', b'hello worldXY'),
        }
        for mode, (read, written) in cases.items():
            with self.subTest(mode=mode):
                with open(self.s.path('media', 'hello.txt'), 'wb') as f:
                    f.write(b'hello world')
                handle = self.afc.open('/hello.txt', mode)
                self.assertGreater(handle, 0)
                if read is None:
                    self.assertEqual(self.afc.call(0x0F, struct.pack('<QQ', handle, 64)),
                                     (1, struct.pack('<Q', 10)))
                else:
                    self.assertEqual(self.afc.read(handle, 64), read)
                    self.afc.status(0x11, struct.pack('<QQq', handle, 0, 0))
                status = self.afc.write(handle, b'XY')
                self.assertEqual(self.afc.status(0x14, struct.pack('<Q', handle)), 0)
                if written is None:
                    self.assertEqual((status, self.hello()), (10, b'hello world'))
                else:
                    self.assertEqual((status, self.hello()), (0, written))
        self.assertEqual(self.afc.open('/missing', 1), -8)
        self.assertGreater(self.afc.open('/created', 2), 0)        # r+ creates
        self.assertTrue(os.path.isfile(self.s.path('media', 'created')))
        self.assertEqual(self.afc.open('/hello.txt', 7), -7)
        self.assertEqual(self.afc.open('/Music', 1), -9)

    def test_malformed_requests_answer_a_status(self):
        cases = [
            ('read with a short request', 0x0F, b'\1\0\0\0', 2),
            ('unknown handle', 0x14, struct.pack('<Q', 99), 7),
            ('unknown operation', 0x99, b'', 6),
            ('an operation only a device sends', 0x02, b'', 15),
            ('rename without a target', 0x18, b'/hello.txt\0', 2),
            ('link of an unknown kind', 0x1C, struct.pack('<Q', 5) + b'a\0/b\0', 7),
        ]
        self.afc.check_statuses(self, cases)
        # A status fault with a count answers once, then the operation runs.
        self.assertEqual(self.afc.status(0x0A, b'/hello.txt\0'), 17)
        self.assertEqual(self.afc.call(0x0A, b'/hello.txt\0')[0], 2)

    def test_malformed_headers_close_the_connection(self):
        cases = {
            'magic': AFC_HEADER.pack(b'XXXXXXXX', 40, 40, 1, 0x0B),
            'this length below 40': AFC_HEADER.pack(b'CFA6LPAA', 40, 39, 1, 0x0B),
            'entire below this': AFC_HEADER.pack(b'CFA6LPAA', 48, 56, 1, 0x0B),
            'over 64 MiB': AFC_HEADER.pack(b'CFA6LPAA', (64 << 20) + 41, 40, 1, 0x10),
        }
        check_closed_without_answer(self, self.s, 'afc', lambda: start_service(self.s, 'com.apple.afc'),
                                    cases)


class DocumentsAreaTest(unittest.TestCase):
    def test_documents_vend_sees_only_documents(self):
        s = Standin(self, apps_config)
        sock = start_service(s, 'com.apple.mobile.house_arrest')
        self.addCleanup(sock.close)
        self.assertEqual(framed(sock, {'Command': 'VendDocuments', 'Identifier': 'com.example.notes'}),
                         {'Status': 'Complete'})
        afc = Afc(sock)
        self.assertEqual(afc.listing('/'), [b'.', b'..', b'Documents'])
        cases = [
            ('make a folder beside Documents', 0x09, b'/Library/x\0', 10),
            ('climb out of Documents', 0x09, b'/Documents/../Library/y\0', 10),
            ('remove Documents', 0x08, b'/Documents\0', 10),
            ('make a folder inside', 0x09, b'/Documents/z\0', 0),
            ('a link out, then through it', 0x1C, struct.pack('<Q', 2) + b'/Library\0/Documents/l\0', 0),
        ]
        afc.check_statuses(self, cases)
        self.assertEqual(afc.listing('/Documents/l'), 10)
        self.assertEqual(os.listdir(s.path('apps', 'notes', 'Library')), [])
        self.assertTrue(os.path.isdir(s.path('apps', 'notes', 'Documents', 'z')))


class ConfigTest(unittest.TestCase):
    def run_standin(self, config, socket_name='mux', before=None):
        with tempfile.TemporaryDirectory(prefix='standin-') as tmp:
            if before:
                before(tmp)
            path = os.path.join(tmp, 'config.json')
            with open(path, 'w') as f:
                f.write(config if isinstance(config, str) else json.dumps(config))
            address = socket_name if socket_name.startswith(('/', 'UNIX:')) \
                else 'UNIX:' + os.path.join(tmp, socket_name)
            done = subprocess.run([sys.executable, STANDIN, 'serve', '--socket', address,
                                   '--config', path, '--log', os.path.join(tmp, 'log')],
                                  capture_output=True, text=True, timeout=30)
            return done.returncode, done.stderr

    def test_bad_configurations_are_refused_with_a_message(self):
        cases = [
            ('not JSON', '{', {}, 'Expecting'),
            ('unknown key', {'devices': [{'udid': 'A', 'attched': True}]}, {}, 'unknown key "attched"'),
            ('missing udid', {'devices': [{}]}, {}, '"udid" is required'),
            ('missing folder', {'devices': [{'udid': 'A', 'media_folder': '/nonexistent/m'}]}, {},
             'does not exist'),
            ('udid twice', {'devices': [{'udid': 'A'}, {'udid': 'A'}]}, {}, 'used twice'),
            ('device id twice', {'devices': [{'udid': 'A', 'device_id': 4},
                                             {'udid': 'B', 'device_id': 4}]}, {}, 'used twice'),
            ('wrong type', {'devices': [{'udid': 'A', 'attached': 'yes'}]}, {}, 'expected bool'),
            ('null value', {'devices': [{'udid': 'A', 'lockdown': {'': {'K': None}}}]}, {}, 'null'),
            ('bad data', {'devices': [{'udid': 'A', 'lockdown': {'': {'K': {'$data': '!!'}}}}]}, {},
             'base64'),
            ('pair record without HostID', {'devices': [{'udid': 'A', 'pair_record': {}}]}, {}, 'HostID'),
            ('unknown fault', {'devices': [{'udid': 'A', 'faults': [{'type': 'x'}]}]}, {}, 'unknown fault'),
            ('offset on a non-read', {'devices': [{'udid': 'A', 'faults': [
                {'type': 'afc_status', 'operation': 'MAKE_DIR', 'status': 1, 'after_bytes': 3}]}]}, {},
             'only for the operation FILE_READ'),
            ('relative socket', {'devices': []}, {'socket_name': 'UNIX:relative'}, 'absolute path'),
            ('system socket', {'devices': []}, {'socket_name': '/var/run/usbmuxd'}, 'system socket'),
            ('socket exists', {'devices': []},
             {'before': lambda tmp: open(os.path.join(tmp, 'mux'), 'w').close()}, 'exists already'),
        ]
        for name, config, options, text in cases:
            with self.subTest(name):
                code, err = self.run_standin(config, **options)
                self.assertEqual(code, 2)
                self.assertIn(text, err)
                self.assertNotIn('Traceback', err)


if __name__ == '__main__':
    unittest.main()
