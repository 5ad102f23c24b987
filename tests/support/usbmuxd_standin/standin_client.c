/*
 * A client of the usbmuxd stand-in through the real libimobiledevice 1.3, libusbmuxd 2.0 and
 * libplist 2.2. Each scenario runs in its own process (libusbmuxd keeps per-process state), checks
 * the library's answers, prints what the test driver compares with the stand-in's side (its log and
 * its folders) and exits non-zero with a "FAIL:" line on the first unexpected answer.
 *
 *   standin_client events UDID_PRESENT UDID_LATER
 *   standin_client lockdown UDID
 *   standin_client nopair UDID
 *   standin_client afc UDID
 *   standin_client afc-meta UDID
 *   standin_client vend UDID BUNDLE_ID VendDocuments|VendContainer FOLDER
 *   standin_client instproxy UDID
 *   standin_client read UDID PATH CHUNK
 *   standin_client raw UDID SERVICE
 */
#include <libimobiledevice/afc.h>
#include <libimobiledevice/house_arrest.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/service.h>
#include <plist/plist.h>
#include <usbmuxd.h>

#include <endian.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Exported by libimobiledevice 1.3 but declared only in its private header. */
afc_error_t afc_client_new_with_service_client(service_client_t service_client, afc_client_t *client);

/* Writes to stdout, the same stream as say(), so the failure appears in order after the lines
   already printed. It does not return: code after a failed check never runs, and callers leave
   their handles and memory to the end of the process. */
static void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("FAIL: ", stdout);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    va_end(args);
    fflush(stdout);
    exit(1);
}

/* The do/while makes the macro one statement, so it can stand in an unbraced if. The message
   arguments are evaluated after the condition has failed, so a message can print what the call
   inside the condition has just written, such as got or position. */
#define EXPECT(cond, ...)                                                                                              \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            fail(__VA_ARGS__);                                                                                         \
    } while (0)

/* Flushes after each line because stdout is fully buffered when it goes to a pipe, and a reader
   would otherwise see nothing until exit. An empty format ends a line that was begun with printf. */
static void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    fputc('\n', stdout);
    va_end(args);
    fflush(stdout);
}

/* ---- Lockdown ---------------------------------------------------------------------------------- */

static char *host_id_of(const char *udid)
{
    char *data = NULL;
    uint32_t size = 0;
    /* A missing record is returned as NULL rather than failed here; open_session turns it into a
       failure that names the device. */
    if (usbmuxd_read_pair_record(udid, &data, &size) < 0 || !data)
        return NULL;
    plist_t record = NULL;
    plist_from_memory(data, size, &record);
    free(data);
    EXPECT(record && plist_get_node_type(record) == PLIST_DICT, "the pair record is not a dictionary");
    char *host_id = NULL;
    plist_t node = plist_dict_get_item(record, "HostID");
    /* A HostID that is absent or of another type leaves host_id NULL, which the caller sees just
       like a missing record. */
    if (node && plist_get_node_type(node) == PLIST_STRING)
        plist_get_string_val(node, &host_id);
    /* node belongs to record and goes with it. host_id is a separate copy, so it stays valid and
       the caller frees it. */
    plist_free(record);
    return host_id;
}

/* The handles of one scenario. open_session fills all three; start_service gives back lockdown and
   session_id and sets them to NULL, so after it the caller has just the device to free. */
struct session {
    idevice_t device;
    lockdownd_client_t lockdown;
    char *session_id;
};

/* Connects to the device, opens a lockdown client and starts a session under the HostID of the
   stored pair record. Any step that fails ends the process, so on return all fields of s are set.
   The device must therefore have a pair record. */
static void open_session(const char *udid, struct session *s)
{
    memset(s, 0, sizeof *s);
    EXPECT(idevice_new(&s->device, udid) == IDEVICE_E_SUCCESS, "idevice_new(%s)", udid);
    lockdownd_error_t err = lockdownd_client_new(s->device, &s->lockdown, "standin-client");
    EXPECT(err == LOCKDOWN_E_SUCCESS, "lockdownd_client_new: %d", err);
    char *host_id = host_id_of(udid);
    EXPECT(host_id, "no HostID in the pair record of %s", udid);
    /* Starts at a value that is neither true nor false, so the check for 0 below also fails if the
       call leaves it unset. */
    int ssl = -1;
    err = lockdownd_start_session(s->lockdown, host_id, &s->session_id, &ssl);
    free(host_id);
    EXPECT(err == LOCKDOWN_E_SUCCESS, "lockdownd_start_session: %d", err);
    EXPECT(s->session_id && *s->session_id, "no session id");
    EXPECT(ssl == 0, "the session asks for TLS");
}

/* Starts a service in the session, then ends the session and the lockdown client: the service
 * connection outlives both. */
static service_client_t start_service(struct session *s, const char *name,
                                      lockdownd_service_descriptor_t *descriptor_out)
{
    lockdownd_service_descriptor_t descriptor = NULL;
    lockdownd_error_t err = lockdownd_start_service(s->lockdown, name, &descriptor);
    EXPECT(err == LOCKDOWN_E_SUCCESS && descriptor, "lockdownd_start_service(%s): %d", name, err);
    /* A usable descriptor has a port to connect to and asks for no TLS, in line with the session
       check in open_session. */
    EXPECT(descriptor->port != 0 && descriptor->ssl_enabled == 0, "service port %u, TLS %d", descriptor->port,
           descriptor->ssl_enabled);
    service_client_t service = NULL;
    /* Without descriptor_out the connection is made here, while the session is still open. With
       it, the function returns NULL and the caller connects through house_arrest_client_new or
       instproxy_client_new after the session has ended, so the service port has to outlive the
       session. */
    if (!descriptor_out) {
        service_error_t serr = service_client_new(s->device, descriptor, &service);
        EXPECT(serr == SERVICE_E_SUCCESS, "service_client_new(%s): %d", name, serr);
    }
    EXPECT(lockdownd_stop_session(s->lockdown, s->session_id) == LOCKDOWN_E_SUCCESS, "stop session");
    free(s->session_id);
    s->session_id = NULL;
    lockdownd_client_free(s->lockdown);
    s->lockdown = NULL;
    /* The descriptor has one owner: the caller when it asked for it, otherwise this function,
       which is done with it once connected. */
    if (descriptor_out)
        *descriptor_out = descriptor;
    else
        lockdownd_service_descriptor_free(descriptor);
    return service;
}

/* Returns a copy that the caller frees, or NULL when the node is missing or not a string. Because
   NULL is accepted, the result of plist_dict_get_item can be passed straight in. */
static char *string_value(plist_t node)
{
    char *value = NULL;
    if (node && plist_get_node_type(node) == PLIST_STRING)
        plist_get_string_val(node, &value);
    return value;
}

static int scenario_lockdown(const char *udid)
{
    struct session s;
    open_session(udid, &s);

    plist_t value = NULL;
    /* A NULL domain asks for a value of the global domain. */
    lockdownd_error_t err = lockdownd_get_value(s.lockdown, NULL, "DeviceName", &value);
    EXPECT(err == LOCKDOWN_E_SUCCESS, "GetValue DeviceName: %d", err);
    char *name = string_value(value);
    EXPECT(name, "DeviceName is not a string");
    say("DeviceName=%s", name);
    free(name);
    plist_free(value);

    value = NULL;
    /* The other way round: a domain with a NULL key returns all of its values as one dictionary. */
    err = lockdownd_get_value(s.lockdown, "com.apple.disk_usage", NULL, &value);
    EXPECT(err == LOCKDOWN_E_SUCCESS && value && plist_get_node_type(value) == PLIST_DICT,
           "GetValue of a whole domain: %d", err);
    uint64_t capacity = 0;
    plist_t node = plist_dict_get_item(value, "TotalDiskCapacity");
    EXPECT(node && plist_get_node_type(node) == PLIST_UINT, "no TotalDiskCapacity");
    plist_get_uint_val(node, &capacity);
    /* uint64_t is not unsigned long long on every platform, so the cast is what makes %llu
       correct. */
    say("disk_usage keys=%u TotalDiskCapacity=%llu", plist_dict_get_size(value), (unsigned long long)capacity);
    plist_free(value);

    /* Reset because the old pointer was just freed; the check below can then show that a missing
       key leaves value at NULL. */
    value = NULL;
    err = lockdownd_get_value(s.lockdown, NULL, "NoSuchKey", &value);
    EXPECT(err == LOCKDOWN_E_MISSING_VALUE && value == NULL, "a missing key gives %d", err);

    lockdownd_service_descriptor_t descriptor = NULL;
    err = lockdownd_start_service(s.lockdown, "com.example.no-such-service", &descriptor);
    EXPECT(err == LOCKDOWN_E_INVALID_SERVICE, "an unknown service gives %d", err);
    say("unknown service %d", err);
    lockdownd_service_descriptor_free(descriptor);

    /* Ended by hand, as this scenario does not go through start_service for its session. The
       device is kept for the second client below. */
    EXPECT(lockdownd_stop_session(s.lockdown, s.session_id) == LOCKDOWN_E_SUCCESS, "stop session");
    free(s.session_id);
    lockdownd_client_free(s.lockdown);

    /* Without a session, and with a HostID the device does not know. */
    lockdownd_client_t lockdown = NULL;
    EXPECT(lockdownd_client_new(s.device, &lockdown, "standin-client") == LOCKDOWN_E_SUCCESS,
           "second lockdownd_client_new");
    /* This client has not started a session, so even a service that exists must be refused, and
       with a different error than the unknown service above. */
    descriptor = NULL;
    err = lockdownd_start_service(lockdown, "com.apple.afc", &descriptor);
    EXPECT(err == LOCKDOWN_E_SESSION_INACTIVE, "a service without a session gives %d", err);
    lockdownd_service_descriptor_free(descriptor);
    char *sid = NULL;
    err = lockdownd_start_session(lockdown, "00000000-0000-0000-0000-000000000000", &sid, NULL);
    EXPECT(err == LOCKDOWN_E_INVALID_HOST_ID && sid == NULL, "an unknown HostID gives %d", err);
    lockdownd_client_free(lockdown);
    idevice_free(s.device);
    say("ok");
    return 0;
}

static int scenario_nopair(const char *udid)
{
    char *data = NULL;
    uint32_t size = 0;
    int res = usbmuxd_read_pair_record(udid, &data, &size);
    /* Both signs of a missing record are needed, a negative result and no data; host_id_of treats
       either one as missing. */
    EXPECT(res < 0 && data == NULL, "a device without a pair record gives %d", res);
    say("no pair record %d", res);
    /* Without a HostID nothing more is asked: the session start fails before anything is sent. */
    return 0;
}

/* ---- Device events ----------------------------------------------------------------------------- */

#define MAX_EVENTS 64
/* A copy of the fields the scenario needs. The library's event and its udid pointer are only lent
   to the callback, so nothing of them may be kept by address. */
struct seen_event {
    int kind;
    int conn_type;
    char udid[64];
};
/* Filled by the monitor thread and read by the main thread, both under event_mutex. Entries are
   appended and not removed; the reader keeps its own index into the array, so event_count only
   grows. */
static struct seen_event events[MAX_EVENTS];
static int event_count;
static pthread_mutex_t event_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t event_cond = PTHREAD_COND_INITIALIZER;

/* Runs on libusbmuxd's monitor thread, holding its listener mutex: record and return. */
static void on_event(const idevice_event_t *event, void *user)
{
    (void)user;
    pthread_mutex_lock(&event_mutex);
    /* Events past the 64th are dropped rather than written beyond the array. */
    if (event_count < MAX_EVENTS) {
        struct seen_event *e = &events[event_count++];
        e->kind = event->event;
        e->conn_type = event->conn_type;
        /* snprintf cuts the id to 63 characters and always terminates it, so strcmp in wait_event
           is sound; a missing udid becomes an empty string. */
        snprintf(e->udid, sizeof e->udid, "%s", event->udid ? event->udid : "");
    }
    pthread_cond_broadcast(&event_cond);
    pthread_mutex_unlock(&event_mutex);
}

/* Waits for an event of that kind for a USB device, printing network events as they pass. */
static void wait_event(int kind, const char *udid, int *next)
{
    /* pthread_cond_timedwait takes an absolute time, and a condition variable with default
       attributes measures it by CLOCK_REALTIME. The deadline is set once, so wake-ups and passing
       network events do not extend the 10 seconds. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&event_mutex);
    for (;;) {
        /* Recorded events are used up before any wait, so one that arrived before this call is not
           missed. *next stays behind the last event looked at, and the following call goes on from
           there. */
        while (*next < event_count) {
            struct seen_event e = events[(*next)++];
            /* Network events may come at any point among the USB ones, so they are reported and do
               not count as out of order. */
            if (e.conn_type == CONNECTION_NETWORK) {
                say("network %s %s", e.kind == IDEVICE_DEVICE_ADD ? "add" : "remove", e.udid);
                continue;
            }
            EXPECT(e.conn_type == CONNECTION_USBMUXD, "event of connection type %d", e.conn_type);
            /* The mutex has to be released on this path too, or on_event would block the monitor
               thread for good. */
            if (e.kind == kind && strcmp(e.udid, udid) == 0) {
                pthread_mutex_unlock(&event_mutex);
                return;
            }
            /* The order of USB events is strict. While the removal of one device is awaited, an
               add of that device or any event of another one fails at once instead of being
               skipped. */
            fail("unexpected event %d for %s while waiting for %d of %s", e.kind, e.udid, kind, udid);
        }
        /* Gives up the mutex while it sleeps, which lets on_event append, and holds it again on
           return. A wake-up without a new event goes round the loop and waits again. */
        if (pthread_cond_timedwait(&event_cond, &event_mutex, &deadline) == ETIMEDOUT)
            fail("no event %d for %s within 10 s", kind, udid);
    }
}

/* Shows that a device just announced can also be reached. The name is asked without starting a
   session, so no pair record is read here. */
static void say_name(const char *udid)
{
    idevice_t device = NULL;
    EXPECT(idevice_new(&device, udid) == IDEVICE_E_SUCCESS, "idevice_new(%s)", udid);
    lockdownd_client_t lockdown = NULL;
    EXPECT(lockdownd_client_new(device, &lockdown, "standin-client") == LOCKDOWN_E_SUCCESS, "lockdownd_client_new(%s)",
           udid);
    char *name = NULL;
    EXPECT(lockdownd_get_device_name(lockdown, &name) == LOCKDOWN_E_SUCCESS && name, "device name");
    say("added %s name=%s", udid, name);
    free(name);
    lockdownd_client_free(lockdown);
    idevice_free(device);
}

static int scenario_events(const char *present, const char *later)
{
    /* Shared by the three waits below so that each starts after the event the last one matched. It
       belongs to this thread alone and needs no lock. */
    int next = 0;
    EXPECT(idevice_event_subscribe(on_event, NULL) == IDEVICE_E_SUCCESS, "idevice_event_subscribe");
    /* A device attached before the subscription is still reported as an add, so the present one
       has to come first. */
    wait_event(IDEVICE_DEVICE_ADD, present, &next);
    say_name(present);
    wait_event(IDEVICE_DEVICE_ADD, later, &next); /* the driver attaches it now */
    say_name(later);
    wait_event(IDEVICE_DEVICE_REMOVE, later, &next); /* and then detaches it */
    say("removed %s", later);
    idevice_event_unsubscribe();
    return 0;
}

/* ---- AFC --------------------------------------------------------------------------------------- */

static afc_client_t open_afc(const char *udid, struct session *s, service_client_t *service)
{
    /* Starts the session that start_service then uses and ends. On return s holds just the device,
       and the AFC client runs on *service, which the caller must keep until the client is freed;
       close_afc does both in the right order. */
    open_session(udid, s);
    *service = start_service(s, "com.apple.afc", NULL);
    afc_client_t afc = NULL;
    EXPECT(afc_client_new_with_service_client(*service, &afc) == AFC_E_SUCCESS, "afc client");
    return afc;
}

/* Frees from the user down to what it uses: the AFC client talks over the service connection, and
   that was made through the device. The lockdown client and session id are already gone since
   start_service. */
static void close_afc(struct session *s, service_client_t service, afc_client_t afc)
{
    afc_client_free(afc);
    service_client_free(service);
    idevice_free(s->device);
}

/* The list alternates keys and values and ends with NULL: in {"st_size", "5", "st_nlink", "1",
   NULL} the key st_size gives "5". A last key without a value is passed over. The result points
   into info and is valid until that is freed. */
static char *info_value(char **info, const char *key)
{
    for (int i = 0; info && info[i] && info[i + 1]; i += 2)
        if (strcmp(info[i], key) == 0)
            return info[i + 1];
    return NULL;
}

static char **file_info(afc_client_t afc, const char *path)
{
    char **info = NULL;
    afc_error_t err = afc_get_file_info(afc, path, &info);
    EXPECT(err == AFC_E_SUCCESS && info, "afc_get_file_info(%s): %d", path, err);
    return info;
}

/* Values are compared as text, as AFC sends them, so sizes and times are given as decimal strings.
   The list is freed after the check because the failure message still prints value. */
static void expect_info(afc_client_t afc, const char *path, const char *key, const char *wanted)
{
    char **info = file_info(afc, path);
    const char *value = info_value(info, key);
    EXPECT(value && strcmp(value, wanted) == 0, "%s of %s is %s, not %s", key, path, value ? value : "(none)", wanted);
    afc_dictionary_free(info);
}

/* Zero is not a valid handle here: starting from 0 means a call that reports success without
   setting the handle fails as well. */
static uint64_t open_file(afc_client_t afc, const char *path, afc_file_mode_t mode)
{
    uint64_t handle = 0;
    afc_error_t err = afc_file_open(afc, path, mode, &handle);
    EXPECT(err == AFC_E_SUCCESS && handle != 0, "afc_file_open(%s, %d): %d", path, mode, err);
    return handle;
}

/* One call has to take all the bytes; a short write counts as a failure and is not continued. */
static void write_all(afc_client_t afc, uint64_t handle, const char *data, uint32_t length)
{
    uint32_t written = 0;
    afc_error_t err = afc_file_write(afc, handle, data, length, &written);
    EXPECT(err == AFC_E_SUCCESS && written == length, "afc_file_write of %u: %d, %u written", length, err, written);
}

static void close_file(afc_client_t afc, uint64_t handle)
{
    EXPECT(afc_file_close(afc, handle) == AFC_E_SUCCESS, "afc_file_close");
}

/* The bytes of the 600 KiB file; the driver makes the same ones. */
static unsigned char pattern(uint32_t i) { return (unsigned char)(((i * 2654435761u) >> 13) & 0xFF); }

/* 600 KiB is not a multiple of 256 KiB on purpose of the loops below: it splits into 256, 256 and
   88 KiB, so a short last chunk is covered too. */
#define CHUNK (256 * 1024)
#define BIG (600 * 1024)

static int scenario_afc(const char *udid)
{
    struct session s;
    service_client_t service;
    afc_client_t afc = open_afc(udid, &s, &service);

    char **list = NULL;
    afc_error_t err = afc_read_directory(afc, "/", &list);
    EXPECT(err == AFC_E_SUCCESS && list, "afc_read_directory(/): %d", err);
    /* The line is built in pieces with the names in the order they were served; say("") ends and
       flushes it. */
    printf("dir /");
    for (int i = 0; list[i]; i++)
        printf(" %s", list[i]);
    say("");
    afc_dictionary_free(list);

    list = NULL;
    /* A file that exists but is no folder has to give another error than a missing path. */
    err = afc_read_directory(afc, "/hello.txt", &list);
    EXPECT(err == AFC_E_READ_ERROR && !list, "listing a file gives %d", err);
    err = afc_read_directory(afc, "/no-such-folder", &list);
    EXPECT(err == AFC_E_OBJECT_NOT_FOUND && !list, "listing a missing folder gives %d", err);

    /* 600 KiB in 256 KiB chunks, read back in 256 KiB chunks. */
    unsigned char *data = malloc(BIG);
    /* Each read asks for a whole CHUNK at back + total. The last one starts at 600 KiB, so the
       buffer needs 256 KiB beyond the data for a reply of any allowed size to fit. */
    unsigned char *back = malloc(BIG + CHUNK);
    EXPECT(data && back, "out of memory");
    for (uint32_t i = 0; i < BIG; i++)
        data[i] = pattern(i);
    uint64_t handle = open_file(afc, "/big.bin", AFC_FOPEN_WRONLY);
    /* done takes the values 0, 262144 and 524288; the last write is 614400 - 524288 = 90112 bytes. */
    for (uint32_t done = 0; done < BIG; done += CHUNK)
        write_all(afc, handle, (const char *)data + done, BIG - done < CHUNK ? BIG - done : CHUNK);
    close_file(afc, handle);
    handle = open_file(afc, "/big.bin", AFC_FOPEN_RDONLY);
    uint32_t total = 0;
    for (;;) {
        uint32_t got = 0;
        err = afc_file_read(afc, handle, (char *)back + total, CHUNK, &got);
        EXPECT(err == AFC_E_SUCCESS, "afc_file_read at %u: %d", total, err);
        /* Success with no bytes is how the end of the file shows, so one more read follows the
           last data. */
        if (got == 0)
            break;
        /* Checked before total moves on, so total stays within BIG and the next read stays within
           back. */
        EXPECT(got <= CHUNK && total + got <= BIG, "read of %u bytes at %u", got, total);
        total += got;
    }
    close_file(afc, handle);
    EXPECT(total == BIG && memcmp(data, back, BIG) == 0, "read back %u bytes, not the %u written", total, BIG);
    say("big %u identical", total);
    free(data);
    free(back);

    /* Open for writing over an 11-byte file: it is truncated, then holds the 5 bytes written. */
    handle = open_file(afc, "/hello.txt", AFC_FOPEN_WRONLY);
    write_all(afc, handle, "abcde", 5);
    close_file(afc, handle);
    expect_info(afc, "/hello.txt", "st_size", "5");
    say("hello 5");

    err = afc_remove_path(afc, "/Music");
    EXPECT(err == AFC_E_DIR_NOT_EMPTY, "removing a folder with files gives %d", err);
    /* Set to a non-zero value first, so the check shows that a failed open clears the handle. */
    handle = 1;
    err = afc_file_open(afc, "/no-such-file", AFC_FOPEN_RDONLY, &handle);
    EXPECT(err == AFC_E_OBJECT_NOT_FOUND && handle == 0, "opening a missing file gives %d", err);
    err = afc_get_file_info(afc, "/no-such-file", &list);
    EXPECT(err == AFC_E_OBJECT_NOT_FOUND, "information on a missing file gives %d", err);

    close_afc(&s, service, afc);
    say("ok");
    return 0;
}

/* Needs /hello.txt with its 11 bytes "hello world" and a folder /Music. scenario_afc leaves 5
   bytes in that file, so the same folder cannot serve both unless it is filled again. The steps
   build on each other: the file is linked, renamed, read and cut in this order. */
static int scenario_afc_meta(const char *udid)
{
    struct session s;
    service_client_t service;
    afc_client_t afc = open_afc(udid, &s, &service);

    char **info = file_info(afc, "/hello.txt");
    printf("info /hello.txt");
    for (int i = 0; info[i] && info[i + 1]; i += 2)
        printf(" %s=%s", info[i], info[i + 1]);
    say("");
    afc_dictionary_free(info);
    expect_info(afc, "/Music", "st_ifmt", "S_IFDIR");

    EXPECT(afc_make_link(afc, AFC_SYMLINK, "hello.txt", "/link") == AFC_E_SUCCESS, "symbolic link");
    /* Information on a link describes the link itself, not the file it leads to, and LinkTarget
       returns the text as it was given. */
    expect_info(afc, "/link", "st_ifmt", "S_IFLNK");
    expect_info(afc, "/link", "LinkTarget", "hello.txt");
    EXPECT(afc_make_link(afc, AFC_HARDLINK, "/hello.txt", "/hard") == AFC_E_SUCCESS, "hard link");
    /* Both names now refer to one file, so the count read through the old name has gone from 1 to
       2. */
    expect_info(afc, "/hello.txt", "st_nlink", "2");
    /* The name to be created is taken, and that decides the error; the target "x" does not matter. */
    EXPECT(afc_make_link(afc, AFC_SYMLINK, "x", "/hard") == AFC_E_OBJECT_EXISTS, "link over a file");

    char **devinfo = NULL;
    EXPECT(afc_get_device_info(afc, &devinfo) == AFC_E_SUCCESS && devinfo, "afc_get_device_info");
    printf("devinfo");
    for (int i = 0; devinfo[i] && devinfo[i + 1]; i += 2)
        printf(" %s=%s", devinfo[i], devinfo[i + 1]);
    say("");
    afc_dictionary_free(devinfo);

    /* /A does not exist yet, so the parent has to be made along the way. Repeating the call on the
       existing folder must succeed too. */
    EXPECT(afc_make_directory(afc, "/A/B") == AFC_E_SUCCESS, "make /A/B");
    EXPECT(afc_make_directory(afc, "/A/B") == AFC_E_SUCCESS, "make /A/B again");
    EXPECT(afc_make_directory(afc, "/hello.txt") == AFC_E_OBJECT_EXISTS, "make a folder over a file");
    /* The inner folder goes first because a folder with contents is refused; && keeps the two
       calls in that order. */
    EXPECT(afc_remove_path(afc, "/A/B") == AFC_E_SUCCESS && afc_remove_path(afc, "/A") == AFC_E_SUCCESS,
           "remove /A/B and /A");
    EXPECT(afc_remove_path(afc, "/A") == AFC_E_OBJECT_NOT_FOUND, "remove a missing folder");

    EXPECT(afc_rename_path(afc, "/hello.txt", "/Music/moved.txt") == AFC_E_SUCCESS, "rename");
    EXPECT(afc_rename_path(afc, "/hello.txt", "/x") == AFC_E_OBJECT_NOT_FOUND, "rename a missing file");
    /* The time is in nanoseconds since 1970. The last nine digits are not zero, so the check below
       fails if the fraction of a second is lost on the way. */
    EXPECT(afc_set_file_time(afc, "/Music/moved.txt", 1500000000123456789ULL) == AFC_E_SUCCESS, "afc_set_file_time");
    expect_info(afc, "/Music/moved.txt", "st_mtime", "1500000000123456789");
    EXPECT(afc_set_file_time(afc, "/no-such-file", 1) == AFC_E_OBJECT_NOT_FOUND, "time of a missing file");

    /* Read-write without truncation: seek, tell, read, set size. The file says "hello world". */
    uint64_t handle = open_file(afc, "/Music/moved.txt", AFC_FOPEN_RW);
    uint64_t position = 0;
    EXPECT(afc_file_seek(afc, handle, 0, SEEK_END) == AFC_E_SUCCESS, "seek to the end");
    EXPECT(afc_file_tell(afc, handle, &position) == AFC_E_SUCCESS && position == 11, "tell: %llu",
           (unsigned long long)position);
    EXPECT(afc_file_seek(afc, handle, 6, SEEK_SET) == AFC_E_SUCCESS, "seek to 6");
    char word[16] = {0};
    uint32_t got = 0;
    /* Up to 15 bytes are asked for, but 5 remain after position 6 of the 11. The buffer is 16
       bytes and zeroed, so the word stays terminated. */
    EXPECT(afc_file_read(afc, handle, word, 15, &got) == AFC_E_SUCCESS && got == 5 && memcmp(word, "world", 5) == 0,
           "read after the seek: %u bytes", got);
    /* The read left the position at 11, so 20 back would be -9. */
    EXPECT(afc_file_seek(afc, handle, -20, SEEK_CUR) == AFC_E_INVALID_ARG, "seek before the start");
    EXPECT(afc_file_truncate(afc, handle, 4) == AFC_E_SUCCESS, "afc_file_truncate");
    close_file(afc, handle);
    /* Read by path after the handle is closed, so the new size must have reached the file itself. */
    expect_info(afc, "/Music/moved.txt", "st_size", "4");

    /* Nothing outside the served folder: ".." stops at the top, links resolve inside it. */
    expect_info(afc, "/../../..", "st_ifmt", "S_IFDIR");
    /* With ".." stopping at the top, this makes /outside within the served folder. */
    EXPECT(afc_make_directory(afc, "/../outside") == AFC_E_SUCCESS, "make /../outside");
    /* Making such a link is allowed; the limit applies when it is followed. The target then
       resolves to /etc under the served folder, which is not there, hence the missing object
       below. */
    EXPECT(afc_make_link(afc, AFC_SYMLINK, "../../../../etc", "/escape") == AFC_E_SUCCESS, "link out");
    char **list = NULL;
    afc_error_t err = afc_read_directory(afc, "/escape", &list);
    EXPECT(err == AFC_E_OBJECT_NOT_FOUND, "listing through a link out of the folder gives %d", err);
    EXPECT(afc_remove_path(afc, "/") == AFC_E_PERM_DENIED, "removing the top");

    close_afc(&s, service, afc);
    say("ok");
    return 0;
}

/* Reads a file to its end in chunks, printing how far it got and how it ended. */
static int scenario_read(const char *udid, const char *path, const char *chunk_text)
{
    uint32_t chunk = (uint32_t)strtoul(chunk_text, NULL, 10);
    /* strtoul gives 0 for text that is no number, so "abc" is refused here along with a real 0.
       The upper bound keeps the buffer to 16 MiB. */
    EXPECT(chunk > 0 && chunk <= 16 * 1024 * 1024, "chunk size %s", chunk_text);
    struct session s;
    service_client_t service;
    afc_client_t afc = open_afc(udid, &s, &service);
    uint64_t handle = open_file(afc, path, AFC_FOPEN_RDONLY);
    char *buffer = malloc(chunk);
    EXPECT(buffer, "out of memory");
    uint64_t total = 0;
    afc_error_t err;
    for (;;) {
        uint32_t got = 0;
        err = afc_file_read(afc, handle, buffer, chunk, &got);
        /* An error ends the loop like the end of the file does and is not a failure of the
           scenario: total and status are printed, and the driver judges whether a read that
           stopped early was expected. */
        if (err != AFC_E_SUCCESS || got == 0)
            break;
        total += got;
    }
    say("read total=%llu status=%d", (unsigned long long)total, err);
    free(buffer);
    /* The result is left unchecked because after a failed read the connection may no longer
       answer. */
    afc_file_close(afc, handle);
    close_afc(&s, service, afc);
    return 0;
}

/* ---- house_arrest and installation_proxy ------------------------------------------------------- */

static int scenario_vend(const char *udid, const char *bundle, const char *command, const char *folder)
{
    struct session s;
    open_session(udid, &s);
    lockdownd_service_descriptor_t descriptor = NULL;
    /* Returns NULL in this mode; the house_arrest client makes its own connection from the
       descriptor. */
    start_service(&s, "com.apple.mobile.house_arrest", &descriptor);
    house_arrest_client_t ha = NULL;
    EXPECT(house_arrest_client_new(s.device, descriptor, &ha) == HOUSE_ARREST_E_SUCCESS, "house_arrest_client_new");
    lockdownd_service_descriptor_free(descriptor);
    EXPECT(house_arrest_send_command(ha, command, bundle) == HOUSE_ARREST_E_SUCCESS, "send the vend");
    plist_t reply = NULL;
    EXPECT(house_arrest_get_result(ha, &reply) == HOUSE_ARREST_E_SUCCESS && reply, "vend reply");
    char *error = string_value(plist_dict_get_item(reply, "Error"));
    /* A refusal is an expected outcome: its text is printed and the scenario ends with 0. It has
       to return here, since without a vend there is no AFC to speak on this connection. */
    if (error) {
        say("refused %s", error);
        free(error);
        plist_free(reply);
        house_arrest_client_free(ha);
        idevice_free(s.device);
        return 0;
    }
    char *status = string_value(plist_dict_get_item(reply, "Status"));
    EXPECT(status && strcmp(status, "Complete") == 0, "vend status %s", status ? status : "(none)");
    free(status);
    plist_free(reply);

    afc_client_t afc = NULL;
    /* From here on the connection speaks AFC, so the reply to the vend must have been read before
       this and no further house_arrest command can follow. */
    EXPECT(afc_client_new_from_house_arrest_client(ha, &afc) == AFC_E_SUCCESS, "AFC on the vend");
    afc_error_t err = afc_make_directory(afc, folder);
    EXPECT(err == AFC_E_SUCCESS, "afc_make_directory(%s): %d", folder, err);
    expect_info(afc, folder, "st_ifmt", "S_IFDIR");
    /* The AFC client first: it runs on the house_arrest connection. */
    afc_client_free(afc);
    house_arrest_client_free(ha);
    idevice_free(s.device);
    say("vended");
    return 0;
}

/* Prints one line per app of a dictionary that maps bundle ids to attributes. The keys count lets
   the driver see whether the answer was cut down to the attributes asked for. */
static void say_apps(plist_t apps)
{
    plist_dict_iter iter = NULL;
    plist_dict_new_iter(apps, &iter);
    for (;;) {
        char *bundle = NULL;
        plist_t attrs = NULL;
        plist_dict_next_item(apps, iter, &bundle, &attrs);
        /* The iterator signals its end by leaving the key NULL. The key is a copy to be freed in
           each round, while attrs still belongs to apps. */
        if (!bundle)
            break;
        char *type = string_value(plist_dict_get_item(attrs, "ApplicationType"));
        char *name = string_value(plist_dict_get_item(attrs, "CFBundleDisplayName"));
        say("app %s type=%s name=%s keys=%u", bundle, type ? type : "-", name ? name : "-", plist_dict_get_size(attrs));
        free(type);
        free(name);
        free(bundle);
    }
    free(iter);
}

static int scenario_instproxy(const char *udid)
{
    struct session s;
    open_session(udid, &s);
    lockdownd_service_descriptor_t descriptor = NULL;
    start_service(&s, "com.apple.mobile.installation_proxy", &descriptor);
    instproxy_client_t ip = NULL;
    EXPECT(instproxy_client_new(s.device, descriptor, &ip) == INSTPROXY_E_SUCCESS, "instproxy client");
    lockdownd_service_descriptor_free(descriptor);

    plist_t options = instproxy_client_options_new();
    /* The attribute names are a variable argument list that ends at the NULL; without it the call
       would read on past the arguments. */
    instproxy_client_options_set_return_attributes(options, "CFBundleIdentifier", "ApplicationType",
                                                   "CFBundleDisplayName", NULL);
    plist_t apps = NULL;
    /* No bundle ids means all apps, each with the three attributes named above. */
    instproxy_error_t err = instproxy_lookup(ip, NULL, options, &apps);
    EXPECT(err == INSTPROXY_E_SUCCESS && apps && plist_get_node_type(apps) == PLIST_DICT, "instproxy_lookup: %d", err);
    say_apps(apps);
    plist_free(apps);

    const char *one[] = {"com.example.system", NULL};
    apps = NULL;
    /* Passing no options asks for the app without an attribute filter; the one id must give
       exactly one entry. */
    err = instproxy_lookup(ip, one, NULL, &apps);
    EXPECT(err == INSTPROXY_E_SUCCESS && apps && plist_dict_get_size(apps) == 1, "lookup of one bundle id: %d", err);
    plist_free(apps);

    /* Added to the options already used for the lookup, so the browse carries both the attribute
       list and the filter on user apps. Doing this earlier would have filtered the first lookup as
       well. */
    instproxy_client_options_add(options, "ApplicationType", "User", NULL);
    plist_t list = NULL;
    err = instproxy_browse(ip, options, &list);
    EXPECT(err == INSTPROXY_E_SUCCESS && list && plist_get_node_type(list) == PLIST_ARRAY, "instproxy_browse: %d", err);
    say("browse User %u", plist_array_get_size(list));
    plist_free(list);
    instproxy_client_options_free(options);
    instproxy_client_free(ip);
    idevice_free(s.device);
    say("ok");
    return 0;
}

/* ---- Raw frames, as a client reading the service with its own framing sees them ---------------- */

static int scenario_raw(const char *udid, const char *name)
{
    struct session s;
    open_session(udid, &s);
    service_client_t service = start_service(&s, name, NULL);
    uint32_t sent = 0;
    if (strcmp(name, "com.apple.afc") == 0) {
        /* The AFC header is 40 bytes: 8 of magic and four 64-bit fields. The path "/" with its
           terminating zero brings the packet to 42, and the initializer zeroes what the text does
           not fill. */
        unsigned char packet[42] = "CFA6LPAA";
        uint64_t fields[4] = {42, 42, 1, 3};       /* entire, this, packet number, READ_DIR */
        memcpy(packet + 8, fields, sizeof fields); /* little-endian host */
        /* Two bytes, so the terminator goes along as part of the path. */
        memcpy(packet + 40, "/", 2);
        EXPECT(service_send(service, (const char *)packet, 42, &sent) == SERVICE_E_SUCCESS && sent == 42,
               "send an AFC packet");
        unsigned char header[40];
        uint32_t got = 0;
        /* Just the header is taken from the connection; what the reply carries after it stays
           unread for the last receive below. */
        EXPECT(service_receive(service, (char *)header, 40, &got) == SERVICE_E_SUCCESS && got == 40,
               "receive an AFC header (%u bytes)", got);
        /* Copied out instead of cast, because header is a byte array without the alignment of a
           64-bit integer. The fields come in the order of the request, so reply[3] is the
           operation. */
        uint64_t reply[4];
        memcpy(reply, header + 8, sizeof reply);
        say("afc entire=%llx this=%llx op=%llu", (unsigned long long)reply[0], (unsigned long long)reply[1],
            (unsigned long long)reply[3]);
    } else {
        plist_t request = plist_new_dict();
        plist_dict_set_item(request, "Command", plist_new_string("Lookup"));
        char *xml = NULL;
        uint32_t length = 0;
        plist_to_xml(request, &xml, &length);
        plist_free(request);
        /* A framed plist is a 4-byte big-endian length followed by the XML: a length of 300 goes
           out as 00 00 01 2c. */
        uint32_t be = htobe32(length);
        EXPECT(service_send(service, (const char *)&be, 4, &sent) == SERVICE_E_SUCCESS &&
                   service_send(service, xml, length, &sent) == SERVICE_E_SUCCESS,
               "send a framed plist");
        free(xml);
        unsigned char frame[4];
        uint32_t got = 0;
        EXPECT(service_receive(service, (char *)frame, 4, &got) == SERVICE_E_SUCCESS && got == 4,
               "receive a frame length (%u bytes)", got);
        /* The bytes are printed in the order they arrived, not as a number, so the driver can
           check the byte order too. */
        say("frame length=%02x%02x%02x%02x", frame[0], frame[1], frame[2], frame[3]);
    }
    char rest[16];
    uint32_t got = 0;
    service_error_t err = service_receive_with_timeout(service, rest, sizeof rest, &got, 5000);
    /* "closed" needs an error other than a timeout and no bytes received. Bytes that arrive, and a
       connection that is still open but silent after 5 seconds, both print "data". */
    say("then %s", err != SERVICE_E_SUCCESS && err != SERVICE_E_TIMEOUT && got == 0 ? "closed" : "data");
    service_client_free(service);
    idevice_free(s.device);
    return 0;
}

int main(int argc, char **argv)
{
    idevice_set_debug_level(0);
    const char *scenario = argc > 1 ? argv[1] : "";
    /* Each scenario requires its exact number of arguments, counting the program and the scenario
       name: events takes two device ids, so 4. A known name with a wrong count falls through to
       the usage line. */
    if (strcmp(scenario, "events") == 0 && argc == 4)
        return scenario_events(argv[2], argv[3]);
    if (strcmp(scenario, "lockdown") == 0 && argc == 3)
        return scenario_lockdown(argv[2]);
    if (strcmp(scenario, "nopair") == 0 && argc == 3)
        return scenario_nopair(argv[2]);
    if (strcmp(scenario, "afc") == 0 && argc == 3)
        return scenario_afc(argv[2]);
    if (strcmp(scenario, "afc-meta") == 0 && argc == 3)
        return scenario_afc_meta(argv[2]);
    if (strcmp(scenario, "read") == 0 && argc == 5)
        return scenario_read(argv[2], argv[3], argv[4]);
    if (strcmp(scenario, "vend") == 0 && argc == 6)
        return scenario_vend(argv[2], argv[3], argv[4], argv[5]);
    if (strcmp(scenario, "instproxy") == 0 && argc == 3)
        return scenario_instproxy(argv[2]);
    if (strcmp(scenario, "raw") == 0 && argc == 4)
        return scenario_raw(argv[2], argv[3]);
    fprintf(stderr, "usage: see the comment at the top of standin_client.c\n");
    /* Differs from the 1 of fail(), so a wrong call can be told from an unexpected answer. */
    return 2;
}
