/* A stand-in GPU runtime for tests: exports the CUDA (or, with -DFAKE_HIP, the HIP) entry names
 * the loader resolves, with host memory playing the device. Other build variants:
 *   -DFAKE_NO_MEMCPY_ASYNC  leaves out the asynchronous copy (an otherwise complete runtime)
 *   -DFAKE_NO_STREAMS       leaves out the stream and event entries
 *   -DFAKE_ZERO_DEVICES     reports no device
 * Streams behave as a real runtime's do: each created stream is a thread running its queued
 * copies and event records in order, an asynchronous copy on it returns at once, and the
 * injected delay of that copy is spent on the stream's thread. The default stream (0) stays
 * synchronous: its copies and records first wait for every blocking stream (one created without
 * the non-blocking flag) to drain, then run in the calling thread; a device synchronise waits for
 * every stream. Control entries (fake_*) let a test count calls, make an entry fail, report a
 * chosen driver version or attribute value, slow an entry down and count the live streams and
 * events. Nothing here comes from a vendor header: the signatures are the call shapes the module
 * uses. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef FAKE_HIP
#define ENTRY(cuda_name, hip_name) hip_name
#define ENTRY_NAME(cuda_name, hip_name) #hip_name
#else
#define ENTRY(cuda_name, hip_name) cuda_name
#define ENTRY_NAME(cuda_name, hip_name) #cuda_name
#endif

enum entry_index {
    E_GET_DEVICE_COUNT,
    E_MEMCPY,
    E_MEMCPY_ASYNC,
    E_DEVICE_SYNCHRONIZE,
    E_HOST_ALLOC,
    E_FREE_HOST,
    E_PCI_BUS_ID,
    E_MALLOC,
    E_FREE,
    E_DRIVER_GET_VERSION,
    E_DEVICE_GET_ATTRIBUTE,
    E_SET_DEVICE,
    E_STREAM_CREATE,
    E_STREAM_CREATE_WITH_FLAGS,
    E_STREAM_DESTROY,
    E_STREAM_SYNCHRONIZE,
    E_EVENT_CREATE,
    E_EVENT_CREATE_WITH_FLAGS,
    E_EVENT_RECORD,
    E_EVENT_SYNCHRONIZE,
    E_EVENT_DESTROY,
    ENTRY_COUNT
};

static const char* const entry_names[ENTRY_COUNT] = {
    ENTRY_NAME(cudaGetDeviceCount, hipGetDeviceCount),
    ENTRY_NAME(cudaMemcpy, hipMemcpy),
    ENTRY_NAME(cudaMemcpyAsync, hipMemcpyAsync),
    ENTRY_NAME(cudaDeviceSynchronize, hipDeviceSynchronize),
    ENTRY_NAME(cudaHostAlloc, hipHostMalloc),
    ENTRY_NAME(cudaFreeHost, hipHostFree),
    ENTRY_NAME(cudaDeviceGetPCIBusId, hipDeviceGetPCIBusId),
    ENTRY_NAME(cudaMalloc, hipMalloc),
    ENTRY_NAME(cudaFree, hipFree),
    ENTRY_NAME(cudaDriverGetVersion, hipDriverGetVersion),
    ENTRY_NAME(cudaDeviceGetAttribute, hipDeviceGetAttribute),
    ENTRY_NAME(cudaSetDevice, hipSetDevice),
    ENTRY_NAME(cudaStreamCreate, hipStreamCreate),
    ENTRY_NAME(cudaStreamCreateWithFlags, hipStreamCreateWithFlags),
    ENTRY_NAME(cudaStreamDestroy, hipStreamDestroy),
    ENTRY_NAME(cudaStreamSynchronize, hipStreamSynchronize),
    ENTRY_NAME(cudaEventCreate, hipEventCreate),
    ENTRY_NAME(cudaEventCreateWithFlags, hipEventCreateWithFlags),
    ENTRY_NAME(cudaEventRecord, hipEventRecord),
    ENTRY_NAME(cudaEventSynchronize, hipEventSynchronize),
    ENTRY_NAME(cudaEventDestroy, hipEventDestroy),
};

static atomic_long call_counts[ENTRY_COUNT];
static atomic_int fail_codes[ENTRY_COUNT];
static atomic_long successes_before_failing[ENTRY_COUNT];
static atomic_long delay_us[ENTRY_COUNT];
static atomic_int driver_version = 12000;
static atomic_int attribute_value = 1;
static atomic_int last_device = -1;
static atomic_int last_memcpy_kind = -1;
static atomic_int last_attribute = -1;

static int entry_of(const char* name) {
    for (int i = 0; i < ENTRY_COUNT; ++i)
        if (strcmp(entry_names[i], name) == 0) return i;
    return -1;
}

/* Sleeps the delay set for the entry, if any. */
static void pause_for(enum entry_index e) {
    long us = atomic_load(&delay_us[e]);
    if (us > 0) {
        struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
        nanosleep(&ts, NULL);
    }
}

/* The failure code set for the entry, once its successes are used up (0: go on). */
static int failure_code(enum entry_index e) {
    int code = atomic_load(&fail_codes[e]);
    if (code != 0 && atomic_fetch_sub(&successes_before_failing[e], 1) > 0) return 0;
    return code;
}

/* Counts the call, sleeps if asked, and returns its failure code. */
static int enter(enum entry_index e) {
    atomic_fetch_add(&call_counts[e], 1);
    pause_for(e);
    return failure_code(e);
}

/* ---- streams and events ---- */

/* The runtimes' "memory allocation failed" and "invalid resource handle" codes. */
enum { ERROR_ALLOCATION = 2, ERROR_INVALID_HANDLE = 400 };

/* An event is reached once the stream work it was last recorded behind has run. */
struct fake_event {
    long recorded; /* records so far */
    long reached;  /* the last record the stream work has passed */
};

/* A copy (event null) or an event record (event set, `mark` its record number). */
struct stream_op {
    void* dst;
    const void* src;
    size_t count;
    struct fake_event* event;
    long mark;
    struct stream_op* next;
};

/* A stream's queue; the operation at its head is the one running, so the stream is idle exactly
 * when the queue is empty. */
struct fake_stream {
    pthread_t thread;
    struct stream_op* head;
    struct stream_op* tail;
    int non_blocking; /* the default stream does not wait for it */
    int stopping;
    struct fake_stream* next;
};

/* Every stream and event field is guarded by streams_lock; streams_changed is signalled whenever
 * an operation finishes or a queue or event changes. */
static pthread_mutex_t streams_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t streams_changed = PTHREAD_COND_INITIALIZER;
static struct fake_stream* live_streams;
static int live_event_count;

/* With streams_lock held: adds `op` to the stream's queue. */
static void enqueue(struct fake_stream* stream, struct stream_op* op) {
    op->next = NULL;
    if (stream->tail) {
        stream->tail->next = op;
    } else {
        stream->head = op;
    }
    stream->tail = op;
    pthread_cond_broadcast(&streams_changed);
}

static int streams_idle(int non_blocking_too) {
    for (struct fake_stream* s = live_streams; s; s = s->next)
        if (s->head && (non_blocking_too || !s->non_blocking)) return 0;
    return 1;
}

/* Waits for the blocking streams to drain (what the default stream does before each of its
 * operations), or with `non_blocking_too` for every stream. */
static void wait_streams(int non_blocking_too) {
    pthread_mutex_lock(&streams_lock);
    while (!streams_idle(non_blocking_too)) pthread_cond_wait(&streams_changed, &streams_lock);
    pthread_mutex_unlock(&streams_lock);
}

/* ---- control entries ---- */

long fake_calls(const char* name) {
    int e = entry_of(name);
    return e < 0 ? -1 : atomic_load(&call_counts[e]);
}

/* After `successes` more successful calls, `name` returns `code` without doing its work. */
int fake_fail(const char* name, int code, long successes) {
    int e = entry_of(name);
    if (e < 0) return -1;
    atomic_store(&successes_before_failing[e], successes);
    atomic_store(&fail_codes[e], code);
    return 0;
}

int fake_delay_us(const char* name, long us) {
    int e = entry_of(name);
    if (e < 0) return -1;
    atomic_store(&delay_us[e], us);
    return 0;
}

void fake_set_driver_version(int version) { atomic_store(&driver_version, version); }
void fake_set_attribute_value(int value) { atomic_store(&attribute_value, value); }
int fake_last_device(void) { return atomic_load(&last_device); }
int fake_last_memcpy_kind(void) { return atomic_load(&last_memcpy_kind); }
int fake_last_attribute(void) { return atomic_load(&last_attribute); }

int fake_live_streams(void) {
    pthread_mutex_lock(&streams_lock);
    int count = 0;
    for (struct fake_stream* s = live_streams; s; s = s->next) ++count;
    pthread_mutex_unlock(&streams_lock);
    return count;
}

int fake_live_events(void) {
    pthread_mutex_lock(&streams_lock);
    int count = live_event_count;
    pthread_mutex_unlock(&streams_lock);
    return count;
}

void fake_reset(void) {
    for (int i = 0; i < ENTRY_COUNT; ++i) {
        atomic_store(&call_counts[i], 0);
        atomic_store(&fail_codes[i], 0);
        atomic_store(&successes_before_failing[i], 0);
        atomic_store(&delay_us[i], 0);
    }
    atomic_store(&driver_version, 12000);
    atomic_store(&attribute_value, 1);
    atomic_store(&last_device, -1);
    atomic_store(&last_memcpy_kind, -1);
    atomic_store(&last_attribute, -1);
}

/* ---- runtime entries ---- */

int ENTRY(cudaGetDeviceCount, hipGetDeviceCount)(int* count) {
    int rc = enter(E_GET_DEVICE_COUNT);
    if (rc) return rc;
#ifdef FAKE_ZERO_DEVICES
    *count = 0;
#else
    *count = 1;
#endif
    return 0;
}

int ENTRY(cudaMemcpy, hipMemcpy)(void* dst, const void* src, size_t count, int kind) {
    int rc = enter(E_MEMCPY);
    if (rc) return rc;
    atomic_store(&last_memcpy_kind, kind);
    wait_streams(0);
    memmove(dst, src, count);
    return 0;
}

#ifndef FAKE_NO_MEMCPY_ASYNC
int ENTRY(cudaMemcpyAsync, hipMemcpyAsync)(void* dst, const void* src, size_t count, int kind, void* stream) {
    atomic_fetch_add(&call_counts[E_MEMCPY_ASYNC], 1); /* its delay is spent where the copy runs */
    int rc = failure_code(E_MEMCPY_ASYNC);
    if (rc) return rc;
    atomic_store(&last_memcpy_kind, kind);
    if (stream == NULL) {
        wait_streams(0);
        pause_for(E_MEMCPY_ASYNC);
        memmove(dst, src, count);
        return 0;
    }
    struct stream_op* op = malloc(sizeof *op);
    if (op == NULL) return ERROR_ALLOCATION;
    *op = (struct stream_op){.dst = dst, .src = src, .count = count};
    pthread_mutex_lock(&streams_lock);
    enqueue(stream, op);
    pthread_mutex_unlock(&streams_lock);
    return 0;
}
#endif

int ENTRY(cudaDeviceSynchronize, hipDeviceSynchronize)(void) {
    int rc = enter(E_DEVICE_SYNCHRONIZE);
    if (rc) return rc;
    wait_streams(1);
    return 0;
}

#ifndef FAKE_NO_STREAMS
static void* run_stream(void* arg) {
    struct fake_stream* stream = arg;
    pthread_mutex_lock(&streams_lock);
    for (;;) {
        while (stream->head == NULL && !stream->stopping) pthread_cond_wait(&streams_changed, &streams_lock);
        struct stream_op* op = stream->head;
        if (op == NULL) break;
        if (op->event == NULL) {
            pthread_mutex_unlock(&streams_lock);
            pause_for(E_MEMCPY_ASYNC);
            memmove(op->dst, op->src, op->count);
            pthread_mutex_lock(&streams_lock);
        } else if (op->event->reached < op->mark) {
            op->event->reached = op->mark;
        }
        stream->head = op->next;
        if (stream->head == NULL) stream->tail = NULL;
        free(op);
        pthread_cond_broadcast(&streams_changed);
    }
    pthread_mutex_unlock(&streams_lock);
    return NULL;
}

/* The runtimes' flag of a stream that does not synchronise with the default stream. */
enum { STREAM_NON_BLOCKING = 0x01 };

static int create_stream(void** stream, unsigned int flags) {
    struct fake_stream* created = calloc(1, sizeof *created);
    if (created == NULL) return ERROR_ALLOCATION;
    created->non_blocking = (flags & STREAM_NON_BLOCKING) != 0;
    if (pthread_create(&created->thread, NULL, run_stream, created) != 0) {
        free(created);
        return ERROR_ALLOCATION;
    }
    pthread_mutex_lock(&streams_lock);
    created->next = live_streams;
    live_streams = created;
    pthread_mutex_unlock(&streams_lock);
    *stream = created;
    return 0;
}

int ENTRY(cudaStreamCreate, hipStreamCreate)(void** stream) {
    *stream = NULL;
    int rc = enter(E_STREAM_CREATE);
    return rc ? rc : create_stream(stream, 0);
}

int ENTRY(cudaStreamCreateWithFlags, hipStreamCreateWithFlags)(void** stream, unsigned int flags) {
    *stream = NULL;
    int rc = enter(E_STREAM_CREATE_WITH_FLAGS);
    return rc ? rc : create_stream(stream, flags);
}

/* Lets the stream finish what it was given, then releases it. */
int ENTRY(cudaStreamDestroy, hipStreamDestroy)(void* handle) {
    int rc = enter(E_STREAM_DESTROY);
    if (rc) return rc;
    struct fake_stream* stream = handle;
    if (stream == NULL) return ERROR_INVALID_HANDLE;
    pthread_mutex_lock(&streams_lock);
    stream->stopping = 1;
    pthread_cond_broadcast(&streams_changed);
    pthread_mutex_unlock(&streams_lock);
    pthread_join(stream->thread, NULL);
    pthread_mutex_lock(&streams_lock);
    for (struct fake_stream** link = &live_streams; *link; link = &(*link)->next) {
        if (*link == stream) {
            *link = stream->next;
            break;
        }
    }
    pthread_cond_broadcast(&streams_changed);
    pthread_mutex_unlock(&streams_lock);
    free(stream);
    return 0;
}

int ENTRY(cudaStreamSynchronize, hipStreamSynchronize)(void* handle) {
    int rc = enter(E_STREAM_SYNCHRONIZE);
    if (rc) return rc;
    struct fake_stream* stream = handle;
    if (stream == NULL) {
        wait_streams(0);
        return 0;
    }
    pthread_mutex_lock(&streams_lock);
    while (stream->head) pthread_cond_wait(&streams_changed, &streams_lock);
    pthread_mutex_unlock(&streams_lock);
    return 0;
}

static int create_event(void** event) {
    struct fake_event* created = calloc(1, sizeof *created);
    *event = created;
    if (created == NULL) return ERROR_ALLOCATION;
    pthread_mutex_lock(&streams_lock);
    ++live_event_count;
    pthread_mutex_unlock(&streams_lock);
    return 0;
}

int ENTRY(cudaEventCreate, hipEventCreate)(void** event) {
    *event = NULL;
    int rc = enter(E_EVENT_CREATE);
    return rc ? rc : create_event(event);
}

int ENTRY(cudaEventCreateWithFlags, hipEventCreateWithFlags)(void** event, unsigned int flags) {
    *event = NULL;
    int rc = enter(E_EVENT_CREATE_WITH_FLAGS);
    return rc ? rc : create_event(event);
}

int ENTRY(cudaEventRecord, hipEventRecord)(void* handle, void* stream) {
    int rc = enter(E_EVENT_RECORD);
    if (rc) return rc;
    struct fake_event* event = handle;
    if (event == NULL) return ERROR_INVALID_HANDLE;
    struct stream_op* op = NULL;
    if (stream != NULL) {
        op = malloc(sizeof *op);
        if (op == NULL) return ERROR_ALLOCATION;
    } else {
        wait_streams(0);
    }
    pthread_mutex_lock(&streams_lock);
    ++event->recorded;
    if (op) {
        *op = (struct stream_op){.event = event, .mark = event->recorded};
        enqueue(stream, op);
    } else {
        event->reached = event->recorded;
    }
    pthread_mutex_unlock(&streams_lock);
    return 0;
}

int ENTRY(cudaEventSynchronize, hipEventSynchronize)(void* handle) {
    int rc = enter(E_EVENT_SYNCHRONIZE);
    if (rc) return rc;
    struct fake_event* event = handle;
    if (event == NULL) return ERROR_INVALID_HANDLE;
    pthread_mutex_lock(&streams_lock);
    while (event->reached < event->recorded) pthread_cond_wait(&streams_changed, &streams_lock);
    pthread_mutex_unlock(&streams_lock);
    return 0;
}

/* Released once the stream work it was recorded behind has run, as a real runtime does. */
int ENTRY(cudaEventDestroy, hipEventDestroy)(void* handle) {
    int rc = enter(E_EVENT_DESTROY);
    if (rc) return rc;
    struct fake_event* event = handle;
    if (event == NULL) return ERROR_INVALID_HANDLE;
    pthread_mutex_lock(&streams_lock);
    while (event->reached < event->recorded) pthread_cond_wait(&streams_changed, &streams_lock);
    --live_event_count;
    pthread_mutex_unlock(&streams_lock);
    free(event);
    return 0;
}
#endif

int ENTRY(cudaHostAlloc, hipHostMalloc)(void** address, size_t size, unsigned int flags) {
    *address = NULL;
    int rc = enter(E_HOST_ALLOC);
    if (rc) return rc;
    return posix_memalign(address, 4096, size ? size : 1) == 0 ? 0 : 2;
}

int ENTRY(cudaFreeHost, hipHostFree)(void* address) {
    int rc = enter(E_FREE_HOST);
    free(address);
    return rc;
}

int ENTRY(cudaDeviceGetPCIBusId, hipDeviceGetPCIBusId)(char* text, int length, int device) {
    int rc = enter(E_PCI_BUS_ID);
    if (rc) return rc;
    snprintf(text, (size_t)length, "0000:%02x:00.0", device);
    return 0;
}

int ENTRY(cudaMalloc, hipMalloc)(void** address, size_t size) {
    *address = NULL;
    int rc = enter(E_MALLOC);
    if (rc) return rc;
    return posix_memalign(address, 256, size ? size : 1) == 0 ? 0 : 2;
}

int ENTRY(cudaFree, hipFree)(void* address) {
    int rc = enter(E_FREE);
    free(address);
    return rc;
}

int ENTRY(cudaDriverGetVersion, hipDriverGetVersion)(int* version) {
    int rc = enter(E_DRIVER_GET_VERSION);
    if (rc) return rc;
    *version = atomic_load(&driver_version);
    return 0;
}

int ENTRY(cudaDeviceGetAttribute, hipDeviceGetAttribute)(int* value, int attribute, int device) {
    int rc = enter(E_DEVICE_GET_ATTRIBUTE);
    if (rc) return rc;
    atomic_store(&last_attribute, attribute);
    *value = atomic_load(&attribute_value);
    return 0;
}

int ENTRY(cudaSetDevice, hipSetDevice)(int device) {
    int rc = enter(E_SET_DEVICE);
    atomic_store(&last_device, device);
    return rc;
}
