/* The reference load pipeline the load benchmark measures zelkio against: the same libraries
 * (libdeflate's CRC-32, OpenSSL's SHA-256, libzstd's streaming decoder) put together as plainly as
 * possible, with none of the package's code.
 *
 *   reference_load JOBS FILE THREADS RUNS [verify|mapped]
 *
 * JOBS is a text file, one payload per line: offset stored_nbytes logical_nbytes zstd(0/1)
 * checksum_type(0 none, 1 CRC-32, 2 SHA-256) checksum_hex shuffle_element_size(0 not shuffled).
 * A shuffled frame is decoded into a scratch buffer of the thread's (kept from payload to payload)
 * and its planes put back together into the destination, element by element: the plain way to end
 * with the tensor's bytes. Each run allocates one fresh destination
 * for all payloads (anonymous memory advised to huge pages; with "verify", a 1 MiB window per
 * thread instead), sorts the payloads largest first and lets THREADS threads take them in turn:
 * stored bytes are read in 1 MiB blocks (raw payloads straight into the destination), each block
 * hashed right after its read, zstd frames decoded as a stream straight into the destination.
 * Raw payloads without SHA-256 over 16 MiB are cut into 16 MiB pieces, as zelkio cuts them, so one
 * large tensor keeps every thread busy; the CRC-32s of a payload's pieces are joined once all ran.
 * Every checksum and frame is checked. With "mapped", each run maps the file privately and raw
 * payloads stay there: each is hashed in place on the mapped pages, or, without checksum, read once
 * (a load of every 64-byte line): the least any in-place verification of freshly mapped pages
 * costs. Before each run's timer starts, as much fresh huge-page
 * memory as the run fills is touched and freed and the peak RSS count restarted, as the benchmark
 * does in its Python children (see bench_load.py). Prints one line per run: "wall_s cpu_s". */
#define _GNU_SOURCE
#define ZSTD_STATIC_LINKING_ONLY
#include <fcntl.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#define BLOCK (1u << 20)
#define HUGE_PAGE (2u << 20)
#define PIECE (16u * BLOCK)

struct job {
    uint64_t offset, stored, logical, destination;
    int zstd, checksum_type;
    unsigned char checksum[32];
    uint32_t shuffle;   /* element size of a shuffled payload, else 0 */
    size_t split, part; /* a piece: 1 + index of its payload in splits, its index there; else 0 */
};

/* A raw payload cut into pieces: the CRC-32 of each piece, joined in order after the run. */
struct split {
    uint32_t* crcs;
    uint64_t* lengths;
    size_t parts;
    int checksum_type;
    unsigned char checksum[32];
};

static struct job* jobs;
static size_t job_count;
static struct split* splits;
static size_t split_count;
static int fd;
static int verify_only;
static const unsigned char* mapping; /* the file, in "mapped" runs */
static unsigned char* destination;
static atomic_size_t next_job;
static atomic_int failures;

static void die(const char* what) {
    fprintf(stderr, "reference_load: %s\n", what);
    exit(1);
}

static void read_exact(void* into, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, (char*)into + done, length - done, (off_t)(offset + done));
        if (got <= 0) die("short read");
        done += (size_t)got;
    }
}

struct hasher {
    int type;
    uint32_t crc;
    EVP_MD_CTX* sha;
};

static void hash_begin(struct hasher* h, int type) {
    h->type = type;
    h->crc = 0;
    if (type == 2) EVP_DigestInit_ex(h->sha, EVP_sha256(), NULL);
}

static void hash_update(struct hasher* h, const void* bytes, size_t length) {
    if (h->type == 1) h->crc = libdeflate_crc32(h->crc, bytes, length);
    if (h->type == 2) EVP_DigestUpdate(h->sha, bytes, length);
}

static int hash_matches(struct hasher* h, const unsigned char* field) {
    if (h->type == 1) {
        uint32_t stored =
            (uint32_t)field[0] | (uint32_t)field[1] << 8 | (uint32_t)field[2] << 16 | (uint32_t)field[3] << 24;
        return h->crc == stored;
    }
    if (h->type == 2) {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(h->sha, digest, &length);
        return memcmp(digest, field, 32) == 0;
    }
    return 1;
}

/* Reads every 64-byte line of `length` bytes once: what any pass over them costs at least. */
static uint64_t read_lines(const unsigned char* bytes, size_t length) {
    uint64_t sum = 0;
    for (size_t at = 0; at < length; at += 64) sum += *(const volatile uint64_t*)(bytes + at);
    return sum;
}

/* Element by element, so the tensor is written once, in order (the compiler vectorises the
 * common element sizes). */
static void put_planes_together(unsigned char* tensor, const unsigned char* planes, uint64_t length, uint32_t size) {
    const uint64_t n = length / size;
    if (size == 2) {
        for (uint64_t e = 0; e < n; ++e) tensor[2 * e] = planes[e], tensor[2 * e + 1] = planes[n + e];
    } else if (size == 4) {
        for (uint64_t e = 0; e < n; ++e)
            for (int b = 0; b < 4; ++b) tensor[4 * e + b] = planes[b * n + e];
    } else {
        for (uint64_t e = 0; e < n; ++e)
            for (uint32_t b = 0; b < size; ++b) tensor[e * size + b] = planes[b * n + e];
    }
}

static void* worker(void* unused) {
    (void)unused;
    struct hasher h = {0, 0, EVP_MD_CTX_new()};
    ZSTD_DCtx* zstd = ZSTD_createDCtx();
    unsigned char* input = malloc(BLOCK);
    unsigned char* window = malloc(BLOCK);
    unsigned char* planes = NULL; /* a shuffled frame's decoded bytes */
    size_t planes_capacity = 0;
    for (;;) {
        size_t index = atomic_fetch_add(&next_job, 1);
        if (index >= job_count) break;
        const struct job* j = &jobs[index];
        unsigned char* out = verify_only ? window : destination + j->destination;
        const int unshuffle = j->shuffle > 1 && !verify_only;
        if (j->shuffle > 1 && !j->zstd) die("a shuffled payload that is not compressed");
        if (unshuffle) {
            if (planes_capacity < j->logical) {
                free(planes);
                planes = malloc(planes_capacity = j->logical);
                if (!planes) die("out of memory");
            }
            out = planes;
        }
        hash_begin(&h, j->checksum_type);
        if (!j->zstd && mapping) {
            const unsigned char* bytes = mapping + j->offset;
            for (uint64_t done = 0; done < j->stored; done += BLOCK) {
                size_t length = j->stored - done < BLOCK ? (size_t)(j->stored - done) : BLOCK;
                if (j->checksum_type == 0) read_lines(bytes + done, length);
                hash_update(&h, bytes + done, length);
            }
        } else if (!j->zstd) {
            for (uint64_t done = 0; done < j->stored; done += BLOCK) {
                size_t length = j->stored - done < BLOCK ? (size_t)(j->stored - done) : BLOCK;
                unsigned char* into = verify_only ? window : out + done;
                read_exact(into, length, j->offset + done);
                hash_update(&h, into, length);
            }
        } else {
            ZSTD_DCtx_reset(zstd, ZSTD_reset_session_and_parameters);
            ZSTD_DCtx_setParameter(zstd, ZSTD_d_stableOutBuffer, !verify_only);
            ZSTD_outBuffer o = {out, verify_only ? BLOCK : j->logical, 0};
            uint64_t produced = 0;
            size_t last = 1;
            for (uint64_t done = 0; done < j->stored; done += BLOCK) {
                size_t length = j->stored - done < BLOCK ? (size_t)(j->stored - done) : BLOCK;
                read_exact(input, length, j->offset + done);
                hash_update(&h, input, length);
                ZSTD_inBuffer in = {input, length, 0};
                while (in.pos < in.size) {
                    last = ZSTD_decompressStream(zstd, &o, &in);
                    if (ZSTD_isError(last)) die(ZSTD_getErrorName(last));
                    if (verify_only && o.pos == o.size) {
                        produced += o.pos;
                        o.pos = 0;
                    }
                }
            }
            while (verify_only && last != 0) {
                last = ZSTD_decompressStream(zstd, &o, &(ZSTD_inBuffer){NULL, 0, 0});
                if (ZSTD_isError(last)) die(ZSTD_getErrorName(last));
                produced += o.pos;
                o.pos = 0;
            }
            if (!verify_only)
                produced = o.pos;
            else
                produced += o.pos;
            if (last != 0 || produced != j->logical) die("frame does not decode to its logical size");
            if (unshuffle) put_planes_together(destination + j->destination, planes, j->logical, j->shuffle);
        }
        if (j->split) {
            splits[j->split - 1].crcs[j->part] = h.crc;
        } else if (!hash_matches(&h, j->checksum)) {
            atomic_fetch_add(&failures, 1);
        }
    }
    free(planes);
    free(window);
    free(input);
    ZSTD_freeDCtx(zstd);
    EVP_MD_CTX_free(h.sha);
    return NULL;
}

/* Touches and frees `bytes` of fresh huge-page memory, then restarts the peak RSS count. */
static void settle(size_t bytes) {
    unsigned char* memory = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) die("mmap failed");
    madvise(memory, bytes, MADV_HUGEPAGE);
    memset(memory, 1, bytes);
    munmap(memory, bytes);
    FILE* refs = fopen("/proc/self/clear_refs", "w");
    if (refs) {
        fputs("5", refs);
        fclose(refs);
    }
}

/* Product of two polynomials over GF(2) modulo the CRC-32 polynomial, bit-reflected (x^0 is the
 * top bit), as the CRC-32 registers hold them. */
static uint32_t multiply_mod_polynomial(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t bit = 1u << 31; bit; bit >>= 1) {
        if (a & bit) product ^= b;
        b = b & 1 ? (b >> 1) ^ 0xEDB88320u : b >> 1; /* b times x */
    }
    return product;
}

/* The CRC-32 of A followed by B from the CRC-32s of A and of B and the length of B: A's register
 * carried over B's length of zero bits (times x^(8 length)), plus B's. */
static uint32_t crc32_join(uint32_t first, uint32_t second, uint64_t second_length) {
    uint32_t shift = 1u << 31, power = 1u << 23; /* x^0, x^8 */
    for (; second_length; second_length >>= 1, power = multiply_mod_polynomial(power, power)) {
        if (second_length & 1) shift = multiply_mod_polynomial(power, shift);
    }
    return multiply_mod_polynomial(shift, first) ^ second;
}

static int largest_first(const void* a, const void* b) {
    uint64_t x = ((const struct job*)a)->logical, y = ((const struct job*)b)->logical;
    return x < y ? 1 : x > y ? -1 : 0;
}

static double seconds(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc < 5) die("usage: reference_load JOBS FILE THREADS RUNS [verify|mapped]");
    FILE* list = fopen(argv[1], "r");
    if (!list) die("cannot open the job list");
    size_t capacity = 1024;
    jobs = malloc(capacity * sizeof *jobs);
    uint64_t total = 0;
    char hex[65];
    struct job j;
    while (fscanf(list, "%lu %lu %lu %d %d %64s %u", &j.offset, &j.stored, &j.logical, &j.zstd, &j.checksum_type, hex,
                  &j.shuffle) == 7) {
        for (int i = 0; i < 32; ++i) sscanf(hex + 2 * i, "%2hhx", &j.checksum[i]);
        j.split = j.part = 0;
        struct split* split = NULL;
        if (!j.zstd && j.checksum_type != 2 && j.stored > PIECE) {
            splits = realloc(splits, (split_count + 1) * sizeof *splits);
            split = &splits[split_count++];
            split->parts = (size_t)((j.stored + PIECE - 1) / PIECE);
            split->crcs = calloc(split->parts, sizeof *split->crcs);
            split->lengths = calloc(split->parts, sizeof *split->lengths);
            split->checksum_type = j.checksum_type;
            memcpy(split->checksum, j.checksum, sizeof j.checksum);
        }
        const uint64_t start = j.offset, length = j.stored;
        for (uint64_t done = 0; done < length || done == 0; done += PIECE) {
            if (split) {
                j.offset = start + done;
                j.stored = j.logical = length - done < PIECE ? length - done : PIECE;
                j.split = split_count;
                j.part = (size_t)(done / PIECE);
                split->lengths[j.part] = j.stored;
            }
            if (job_count == capacity) jobs = realloc(jobs, (capacity *= 2) * sizeof *jobs);
            jobs[job_count++] = j;
            if (!split) break;
        }
    }
    fclose(list);
    qsort(jobs, job_count, sizeof *jobs, largest_first);
    for (size_t i = 0; i < job_count; ++i) {
        jobs[i].destination = total;
        total += (jobs[i].logical + 63) & ~(uint64_t)63;
    }
    fd = open(argv[2], O_RDONLY);
    if (fd < 0) die("cannot open the file");
    int threads = atoi(argv[3]), runs = atoi(argv[4]);
    const int mapped_runs = argc > 5 && strcmp(argv[5], "mapped") == 0;
    verify_only = mapped_runs || (argc > 5 && strcmp(argv[5], "verify") == 0);
    off_t file_size = lseek(fd, 0, SEEK_END);
    for (int run = 0; run < runs; ++run) {
        if (!verify_only) settle(total + HUGE_PAGE);
        double wall = seconds(CLOCK_MONOTONIC), cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
        size_t mapped = total + HUGE_PAGE;
        if (!verify_only) {
            destination = mmap(NULL, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (destination == MAP_FAILED) die("mmap failed");
            madvise(destination, mapped, MADV_HUGEPAGE);
        }
        if (mapped_runs) {
            mapping = mmap(NULL, (size_t)file_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
            if (mapping == MAP_FAILED) die("mmap of the file failed");
        }
        atomic_store(&next_job, 0);
        pthread_t pool[64];
        for (int t = 1; t < threads && t < 64; ++t) pthread_create(&pool[t], NULL, worker, NULL);
        worker(NULL);
        for (int t = 1; t < threads && t < 64; ++t) pthread_join(pool[t], NULL);
        for (size_t s = 0; s < split_count; ++s) {
            uint32_t crc = 0;
            for (size_t part = 0; part < splits[s].parts; ++part) {
                crc = crc32_join(crc, splits[s].crcs[part], splits[s].lengths[part]);
            }
            const unsigned char* field = splits[s].checksum;
            uint32_t stored =
                (uint32_t)field[0] | (uint32_t)field[1] << 8 | (uint32_t)field[2] << 16 | (uint32_t)field[3] << 24;
            if (splits[s].checksum_type == 1 && crc != stored) atomic_fetch_add(&failures, 1);
        }
        if (atomic_load(&failures)) die("checksum mismatch");
        printf("%.6f %.6f\n", seconds(CLOCK_MONOTONIC) - wall, seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu);
        fflush(stdout);
        if (!verify_only) munmap(destination, mapped);
        if (mapped_runs) munmap((void*)mapping, (size_t)file_size);
    }
    /* VmHWM, not ru_maxrss: a child's ru_maxrss starts from its parent's. */
    char line[256];
    FILE* status = fopen("/proc/self/status", "r");
    while (status && fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0) printf("maxrss_kib %ld\n", strtol(line + 6, NULL, 10));
    }
    if (status) fclose(status);
    return 0;
}
