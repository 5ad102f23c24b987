#!/usr/bin/env python3
"""The device services over the libimobiledevice framework, end to end.

Each case starts the usbmuxd stand-in on a private socket (its Standin class, from
tests/support/usbmuxd_standin) and runs framework_driver (its path comes in FRAMEWORK_DRIVER) in
a fresh process per scenario, with USBMUXD_SOCKET_ADDRESS set for that child only. The driver
goes through the registry, the device handle and the service connection over the real
libimobiledevice, libusbmuxd and libplist; the test compares what it prints with the stand-in's
request log and folders.
"""

import os
import resource
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.environ.get('STANDIN_DIR', os.path.join(
    os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support', 'usbmuxd_standin')))

from test_standin import (CHUNK, HOST_ID, LATER, NETWORK, NO_PAIR, UDID, Standin,  # noqa: E402
                          apps_config, media_config, pattern, read_line)

BIG = 600 * 1024
# The address space a driver gets in the cases that must not allocate what a reply announces.
ADDRESS_SPACE = 1 << 30


class DriverStandin(Standin):
    """The stand-in, with framework_driver as its client."""

    def client_path(self):
        exe = os.environ.get('FRAMEWORK_DRIVER')
        if not exe or not os.access(exe, os.X_OK):
            self.test.fail('FRAMEWORK_DRIVER must name the built framework_driver (ctest sets it)')
        return exe

    def driver(self, *args, address_space=None, timeout=90):
        """The driver's lines, after checking it exited 0; with the time it took."""
        env = dict(os.environ, USBMUXD_SOCKET_ADDRESS='UNIX:' + self.socket)
        # AddressSanitizer reserves terabytes of address space for its shadow memory, so a
        # sanitized driver is held to the bound by its allocator instead: a larger allocation
        # fails with a report.
        sanitized = os.environ.get('FRAMEWORK_DRIVER_SANITIZED') == '1'
        if address_space and sanitized:
            env['ASAN_OPTIONS'] = ':'.join(filter(None, [env.get('ASAN_OPTIONS'),
                                                         f'max_allocation_size_mb={address_space >> 20}']))

        def limit():
            if address_space and not sanitized:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        started = time.monotonic()
        done = subprocess.run([self.client_path(), *args], env=env, capture_output=True, text=True,
                              timeout=timeout, preexec_fn=limit)
        self.elapsed = time.monotonic() - started
        self.test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout.splitlines()


def with_big_file(config):
    def make(tmp):
        c = config(tmp)
        with open(os.path.join(tmp, 'media', 'big.bin'), 'wb') as f:
            f.write(pattern(BIG))
        return c
    return make


def lockdown_requests(s):
    return [(e['command'], e.get('domain'), e.get('key')) for e in s.requests('lockdownd')]


class EventsTest(unittest.TestCase):
    def test_arrival_and_removal_reach_the_listener_on_the_main_thread(self):
        s = DriverStandin(self, {'devices': [
            {'udid': UDID, 'name': 'Phone One'},
            {'udid': LATER, 'name': 'Phone Two', 'attached': False},
            {'udid': NETWORK, 'name': 'Phone Far', 'connection': 'Network'}]})
        proc = s.client_process('events', UDID, LATER)
        seen = []

        def expect(line):
            got = read_line(proc.stdout, 30)
            seen.append(got)
            self.assertEqual(got, line, f'lines so far: {seen}')

        expect(f'added {UDID} name=Phone One main=yes')
        expect(f'later registry on the same framework heard {UDID}')
        expect(f'later registry on another framework heard {UDID}')
        expect('waiting')
        self.assertTrue(s.ctl(cmd='attach', udid=LATER)['ok'])
        expect(f'added {LATER} name=Phone Two main=yes')
        self.assertTrue(s.ctl(cmd='detach', udid=LATER)['ok'])
        expect(f'removed {LATER} forgotten=yes main=yes')
        # Plugged in again with the same id: a new handle, which reaches the device (its name
        # is read in a session of its own).
        self.assertTrue(s.ctl(cmd='attach', udid=LATER)['ok'])
        expect(f'added {LATER} name=Phone Two main=yes')
        # The network device was never announced, and the device plugged in again is listed once.
        expect(f'listed {UDID} {LATER}')
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(len(s.requests('usbmuxd', command='Listen')), 1)
        self.assertEqual(s.requests('lockdownd', udid=NETWORK), [])


    def test_a_removal_leaves_open_connections_answering_failures(self):
        s = DriverStandin(self, media_config)
        proc = s.client_process('removal', UDID)
        self.assertEqual(read_line(proc.stdout, 30), 'listed yes')
        self.assertEqual(read_line(proc.stdout, 30), 'quiet stream timed out')
        self.assertEqual(read_line(proc.stdout, 30), 'waiting')
        time.sleep(1.5)     # longer than the slices a receive without a limit waits in
        self.assertTrue(s.ctl(cmd='detach', udid=UDID)['ok'])
        self.assertEqual(read_line(proc.stdout, 30), 'wait without a limit closed by the device')
        self.assertEqual(read_line(proc.stdout, 30), 'closed here failed')
        self.assertEqual(read_line(proc.stdout, 30),
                         'listing after the removal: no AFCDirectoryOpen failed: Return code = 0x001E')
        self.assertEqual(read_line(proc.stdout, 30), 'service on the old handle e8000084')
        self.assertEqual(proc.wait(timeout=30), 0)


class LockdownTest(unittest.TestCase):
    def test_each_value_lookup_is_a_session_of_its_own(self):
        s = DriverStandin(self, lambda tmp: media_config(tmp, lockdown={
            '': {'SerialNumber': 'F2LXX0001'},
            'com.apple.disk_usage': {'TotalDiskCapacity': 64000000000, 'AmountDataAvailable': 1000}}))
        self.assertEqual(s.driver('values', UDID), [
            f'device name=Phone One udid={UDID}',
            'SerialNumber=F2LXX0001',
            'disk_usage keys=2 TotalDiskCapacity=64000000000',
            'NoSuchKey=none lasterror=none'])
        session = [('StartSession', None, None)]
        stop = [('StopSession', None, None)]
        self.assertEqual(lockdown_requests(s),
                         session + [('GetValue', None, 'DeviceName')] + stop
                         + session + [('GetValue', None, 'UniqueDeviceID')] + stop
                         + session + [('GetValue', None, 'SerialNumber')] + stop
                         + session + [('GetValue', 'com.apple.disk_usage', None)] + stop
                         + session + [('GetValue', None, 'NoSuchKey')] + stop)
        self.assertEqual({e['host_id'] for e in s.requests('lockdownd', command='StartSession')}, {HOST_ID})

    def test_a_device_without_a_pair_record_gets_no_session_and_is_never_paired(self):
        s = DriverStandin(self, {'devices': [{'udid': NO_PAIR, 'pair_record': None}]})
        self.assertEqual(s.driver('nopair', NO_PAIR), [
            'device name=none udid=none',
            'DeviceName=none lasterror=none',
            'session started=no lasterror=AMDeviceStartSession failed: e8000025'])
        self.assertEqual(lockdown_requests(s), [])
        self.assertTrue(s.requests('usbmuxd', command='ReadPairRecord', record_id=NO_PAIR))
        self.assertEqual(s.requests('usbmuxd', command='SavePairRecord'), [])

    def test_services_start_or_are_refused(self):
        s = DriverStandin(self, lambda tmp: media_config(tmp, faults=[
            {'type': 'refuse_service', 'name': 'com.apple.mobile.installation_proxy'}]))
        cases = [
            ('com.apple.afc', 'started'),
            ('com.example.no-such-service', 'refused e8000022'),
            ('com.apple.mobile.installation_proxy', 'refused e8000022'),
        ]
        for name, wanted in cases:
            with self.subTest(name=name):
                self.assertEqual(s.driver('service', UDID, name), [wanted])
        started = [e['name'] for e in s.requests('lockdownd', command='StartService')]
        self.assertEqual(started, [name for name, _ in cases])


class FileServiceTest(unittest.TestCase):
    def test_writes_reads_listings_and_metadata(self):
        s = DriverStandin(self, media_config)
        local = s.path('local')
        os.makedirs(local)
        self.assertEqual(s.driver('afc', UDID, local), [
            'hello written',
            f'big {BIG} identical',
            'dir / Music big.bin hello.txt',
            'dir of a file: none AFCDirectoryOpen failed: Return code = 0x0004',
            'info size=5 regular=yes',
            'devinfo Model=iPhone12,1',
            'truncated, end at 3',
            'mtime of a missing file: refused No such file or folder (SET_FILE_MOD_TIME answered status 8)',
            'remove a full folder: kept AFCRemovePath failed: Return code = 0x0021',
            'tree /Made/ /Made/moved.txt',
            'ok'])
        media = s.path('media')
        with open(os.path.join(media, 'big.bin'), 'rb') as f:
            self.assertEqual(f.read(), pattern(BIG))
        moved = os.path.join(media, 'Made', 'moved.txt')
        with open(moved, 'rb') as f:
            self.assertEqual(f.read(), b'abc')
        self.assertEqual(os.stat(moved).st_mtime_ns, 1700000000 * 10 ** 9)
        self.assertEqual(os.readlink(os.path.join(media, 'link')), 'Made/moved.txt')
        self.assertEqual(os.stat(os.path.join(media, 'hard.bin')).st_ino,
                         os.stat(os.path.join(media, 'big.bin')).st_ino)
        self.assertFalse(os.path.exists(os.path.join(media, 'Made', 'Deep')))
        self.assertTrue(os.path.exists(os.path.join(media, 'Music', 'song.mp3')))
        # Opened by meaning: write truncates (w), read only (r), read and write without truncation (r+).
        modes = [(e['path'], e['mode']) for e in s.requests('afc', operation='FILE_OPEN')]
        self.assertEqual(modes, [('/hello.txt', 3), ('/big.bin', 3), ('/big.bin', 1), ('/Made/moved.txt', 2)])
        self.assertEqual([e['length'] for e in s.requests('afc', operation='FILE_WRITE', path='/big.bin')],
                         [CHUNK, CHUNK, BIG - 2 * CHUNK])
        self.assertEqual([e['length'] for e in s.requests('afc', operation='FILE_READ', path='/big.bin')],
                         [CHUNK] * 4)


class AppsTest(unittest.TestCase):
    def test_vends_land_in_the_app_folders(self):
        s = DriverStandin(self, apps_config)
        cases = [
            ('com.example.notes', 'VendDocuments', '/Documents/NewFolder', ['vended'],
             ('notes', 'Documents', 'NewFolder')),
            ('com.example.private', 'VendContainer', '/Library/Made', ['vended'], ('private', 'Library', 'Made')),
            ('com.example.private', 'VendDocuments', '/Documents/x', ['refused'], None),
        ]
        for bundle, command, folder, wanted, made in cases:
            with self.subTest(bundle=bundle, command=command):
                self.assertEqual(s.driver('vend', UDID, bundle, command, folder), wanted)
                if made:
                    self.assertTrue(os.path.isdir(s.path('apps', *made)))
        self.assertEqual({e['area'] for e in s.requests('afc', operation='MAKE_DIR')},
                         {'documents:com.example.notes', 'container:com.example.private'})
        self.assertEqual([(e['command'], e['identifier']) for e in s.requests('house_arrest')],
                         [(command, bundle) for bundle, command, *_ in cases])

    def test_lookup_lists_the_user_apps(self):
        s = DriverStandin(self, apps_config)
        self.assertEqual(s.driver('lookup', UDID), [
            'app com.example.notes name=Notes sharing=yes',
            'app com.example.private name=Private sharing=no',
            'by id Settings'])
        lookups = s.requests('installation_proxy', command='Lookup')
        self.assertEqual(len(lookups), 2)
        self.assertEqual(lookups[0]['return_attributes'][:3],
                         ['CFBundleIdentifier', 'ApplicationDSID', 'ApplicationType'])
        self.assertEqual(len(lookups[0]['return_attributes']), 12)


class FaultsTest(unittest.TestCase):
    def test_a_download_cut_short_answers_no_and_leaves_no_file(self):
        cases = [
            ('whole', None, ['download YES']),
            ('connection closed inside a reply',
             {'type': 'close_during_read', 'path': '/big.bin', 'after_bytes': 300 * 1024},
             ['download NO: AFCFileRefRead failed: 30']),
            ('status 32 in the middle of the file',
             {'type': 'afc_status', 'operation': 'FILE_READ', 'path': '/big.bin', 'after_bytes': 300 * 1024,
              'status': 32},
             ['download NO: AFCFileRefRead failed: 32']),
        ]
        for name, fault, wanted in cases:
            with self.subTest(name):
                s = DriverStandin(self, with_big_file(
                    lambda tmp: media_config(tmp, faults=[fault] if fault else [])))
                target_dir = s.path('downloads')
                os.makedirs(target_dir)
                target = os.path.join(target_dir, 'big.bin')
                self.assertEqual(s.driver('download', UDID, '/big.bin', target), wanted)
                if fault is None:
                    with open(target, 'rb') as f:
                        self.assertEqual(f.read(), pattern(BIG))
                else:
                    self.assertEqual(os.listdir(target_dir), [], 'no partial file, under any name')
                s.stop()

    def test_replies_announcing_0xffffffff_are_refused_without_allocating(self):
        refused = 'Reply announcing 4294967255 bytes refused: the FILE_READ request allows at most 262144'
        cases = [
            ('file read, entire length', {'type': 'huge_length', 'service': 'afc', 'operation': 'FILE_READ'},
             ('read', UDID, '/big.bin'),
             [f'read status=13 length=0 error={refused}', 'close file status=11']),
            ('file read, both lengths',
             {'type': 'huge_length', 'service': 'afc', 'operation': 'FILE_READ', 'field': 'both'},
             ('read', UDID, '/big.bin'),
             [f'read status=13 length=0 error={refused}', 'close file status=11']),
            ('vend reply', {'type': 'huge_length', 'service': 'house_arrest'},
             ('vend', UDID, 'com.example.notes', 'VendDocuments', '/Documents/x'), ['refused']),
            ('app lookup reply', {'type': 'huge_length', 'service': 'installation_proxy'},
             ('lookup', UDID), ['lookup failed']),
        ]
        for name, fault, args, wanted in cases:
            with self.subTest(name):
                def config(tmp, fault=fault):
                    c = with_big_file(media_config)(tmp)
                    c['devices'][0]['apps'] = apps_config(tmp)['devices'][0]['apps']
                    c['devices'][0]['faults'] = [fault]
                    return c
                s = DriverStandin(self, config)
                self.assertEqual(s.driver(*args, address_space=ADDRESS_SPACE), wanted)
                self.assertLess(s.elapsed, 20)
                self.assertEqual(len(s.requests(fault['service'], fault='huge_length')), 1)
                s.stop()


if __name__ == '__main__':
    unittest.main()
