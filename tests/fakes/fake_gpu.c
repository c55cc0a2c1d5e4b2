/* A stand-in GPU runtime for tests: exports the CUDA (or, with -DFAKE_HIP, the HIP) entry names
 * the loader resolves, with host memory playing the device. Other build variants:
 *   -DFAKE_NO_MEMCPY_ASYNC  leaves out the asynchronous copy (an otherwise complete runtime)
 *   -DFAKE_ZERO_DEVICES     reports no device
 * Control entries (fake_*) let a test count calls, make an entry fail, report a chosen driver
 * version or attribute value, and slow an entry down. Nothing here comes from a vendor header:
 * the signatures are the call shapes the module uses. */
#define _GNU_SOURCE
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

/* Counts the call, sleeps if asked, and returns the failure code set for the entry (0: go on). */
static int enter(enum entry_index e) {
    atomic_fetch_add(&call_counts[e], 1);
    long us = atomic_load(&delay_us[e]);
    if (us > 0) {
        struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
        nanosleep(&ts, NULL);
    }
    int code = atomic_load(&fail_codes[e]);
    if (code != 0 && atomic_fetch_sub(&successes_before_failing[e], 1) > 0) return 0;
    return code;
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
    memmove(dst, src, count);
    return 0;
}

#ifndef FAKE_NO_MEMCPY_ASYNC
int ENTRY(cudaMemcpyAsync, hipMemcpyAsync)(void* dst, const void* src, size_t count, int kind, void* stream) {
    int rc = enter(E_MEMCPY_ASYNC);
    if (rc) return rc;
    atomic_store(&last_memcpy_kind, kind);
    memmove(dst, src, count);
    return 0;
}
#endif

int ENTRY(cudaDeviceSynchronize, hipDeviceSynchronize)(void) { return enter(E_DEVICE_SYNCHRONIZE); }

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
