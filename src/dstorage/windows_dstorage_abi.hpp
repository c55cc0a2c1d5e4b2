// The DirectStorage declarations the Windows backend uses, written from the public API
// documentation (the toolchains we build with ship no DirectStorage header). D3D12 and DXGI come
// from the toolchain's own headers. Only what the backend calls is declared; a COM interface
// lists its methods in their documented order up to the last one called.
#pragma once

#ifdef _WIN32

#include <d3d12.h>
#include <unknwn.h>
#include <windows.h>

#include <cstdint>

namespace zelkio::dstorage::abi {

enum DSTORAGE_PRIORITY : INT8 { DSTORAGE_PRIORITY_HIGH = 1 };
enum DSTORAGE_REQUEST_SOURCE_TYPE : UINT64 { DSTORAGE_REQUEST_SOURCE_FILE = 0 };
enum DSTORAGE_REQUEST_DESTINATION_TYPE : UINT64 { DSTORAGE_REQUEST_DESTINATION_BUFFER = 1 };
enum DSTORAGE_COMPRESSION_FORMAT : UINT8 { DSTORAGE_COMPRESSION_FORMAT_NONE = 0 };

struct DSTORAGE_QUEUE_DESC {
    DSTORAGE_REQUEST_SOURCE_TYPE SourceType;
    UINT16 Capacity;
    DSTORAGE_PRIORITY Priority;
    const CHAR* Name;
    ID3D12Device* Device;
};

struct DSTORAGE_CONFIGURATION1 {
    UINT32 NumSubmitThreads;
    INT32 NumBuiltInCpuDecompressionThreads;
    BOOL ForceMappingLayer;
    BOOL DisableBypassIO;
    BOOL DisableTelemetry;
    BOOL DisableGpuDecompressionMetacommand;
    BOOL DisableGpuDecompression;
    BOOL ForceFileBuffering;
};

struct IDStorageFile;

struct DSTORAGE_REQUEST_OPTIONS {
    UINT64 CompressionFormat : 8;
    UINT64 SourceType : 1;
    UINT64 DestinationType : 7;
    UINT64 Reserved : 48;
};

struct DSTORAGE_SOURCE_FILE {
    IDStorageFile* Source;
    UINT64 Offset;
    UINT32 Size;
};

struct DSTORAGE_DESTINATION_BUFFER {
    ID3D12Resource* Resource;
    UINT64 Offset;
    UINT32 Size;
};

// The source and destination unions; their other members (memory, texture regions,
// subresources, tiles) are not used here and are covered by the size of the padding.
union DSTORAGE_SOURCE {
    DSTORAGE_SOURCE_FILE File;
    unsigned char Padding[24];
};

union DSTORAGE_DESTINATION {
    DSTORAGE_DESTINATION_BUFFER Buffer;
    unsigned char Padding[40];
};

struct DSTORAGE_REQUEST {
    DSTORAGE_REQUEST_OPTIONS Options;
    DSTORAGE_SOURCE Source;
    DSTORAGE_DESTINATION Destination;
    UINT32 UncompressedSize;
    UINT64 CancellationTag;
    const CHAR* Name;
};

// The record RetrieveErrorRecord fills: the count, then the first failure (its code, its command
// type, and the parameters of the failed command, kept as room of ample size).
struct DSTORAGE_ERROR_RECORD {
    UINT32 FailureCount;
    HRESULT FirstFailureHResult;
    UINT32 FirstFailureCommandType;
    unsigned char FirstFailureParameters[4096];
};

inline constexpr GUID IID_IDStorageFile = {
    0x5de95e7b, 0x955a, 0x4868, {0xa7, 0x3c, 0x24, 0x3b, 0x29, 0xf4, 0xb8, 0xda}};
inline constexpr GUID IID_IDStorageQueue = {
    0xcfdbd83f, 0x9e06, 0x4fda, {0x8e, 0xa5, 0x69, 0x04, 0x21, 0x37, 0xf4, 0x9b}};
inline constexpr GUID IID_IDStorageFactory = {
    0x6924ea0c, 0xc3cd, 0x4826, {0xb1, 0x0a, 0xf6, 0x4f, 0x4e, 0xd9, 0x27, 0xc1}};

struct IDStorageFile : public IUnknown {
    virtual void STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFileInformation(BY_HANDLE_FILE_INFORMATION* info) = 0;
};

struct IDStorageQueue : public IUnknown {
    virtual void STDMETHODCALLTYPE EnqueueRequest(const DSTORAGE_REQUEST* request) = 0;
    virtual void STDMETHODCALLTYPE EnqueueStatus(IUnknown* status_array, UINT32 index) = 0;
    virtual void STDMETHODCALLTYPE EnqueueSignal(ID3D12Fence* fence, UINT64 value) = 0;
    virtual void STDMETHODCALLTYPE Submit() = 0;
    virtual void STDMETHODCALLTYPE CancelRequestsWithTag(UINT64 mask, UINT64 value) = 0;
    virtual void STDMETHODCALLTYPE Close() = 0;
    virtual HANDLE STDMETHODCALLTYPE GetErrorEvent() = 0;
    virtual void STDMETHODCALLTYPE RetrieveErrorRecord(DSTORAGE_ERROR_RECORD* record) = 0;
};

struct IDStorageFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateQueue(const DSTORAGE_QUEUE_DESC* desc, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenFile(const WCHAR* path, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateStatusArray(UINT32 capacity, const CHAR* name, REFIID riid, void** ppv) = 0;
    virtual void STDMETHODCALLTYPE SetDebugFlags(UINT32 flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStagingBufferSize(UINT32 size) = 0;
};

// Layouts as documented for 64-bit Windows.
static_assert(sizeof(DSTORAGE_QUEUE_DESC) == 32);
static_assert(sizeof(DSTORAGE_CONFIGURATION1) == 32);
static_assert(sizeof(DSTORAGE_REQUEST_OPTIONS) == 8);
static_assert(sizeof(DSTORAGE_REQUEST) == 96);

using DStorageGetFactoryFn = HRESULT(WINAPI*)(REFIID riid, void** ppv);
using DStorageSetConfiguration1Fn = HRESULT(WINAPI*)(const DSTORAGE_CONFIGURATION1* configuration);

// The CUDA runtime's interop descriptors, as cudaImportExternalMemory and
// cudaExternalMemoryGetMappedBuffer read them.
inline constexpr int cuda_external_memory_handle_type_d3d12_resource = 5;
inline constexpr unsigned cuda_external_memory_dedicated = 1;

struct cuda_external_memory_handle_desc {
    int type;
    union {
        int fd;
        struct {
            void* handle;
            const void* name;
        } win32;
        const void* nv_sci_buf_object;
    } handle;
    unsigned long long size;
    unsigned int flags;
    unsigned int reserved[16];
};

struct cuda_external_memory_buffer_desc {
    unsigned long long offset;
    unsigned long long size;
    unsigned int flags;
    unsigned int reserved[16];
};

}  // namespace zelkio::dstorage::abi

#endif  // _WIN32
