/* The least baker that passes both cases, in plain C: the yardstick baker of the
 * mandated-work floor (mandated_floor.c) and of the suite copy timed against it, so
 * that neither's figure hides behind a baker's own start-up.
 *
 *   min_baker --dat-dir DIR --landblocks 0xXXXX --out DIR
 *
 * Reads the three archives whole. An archive whose directory lists a modder-allocated
 * record id (bits 16 to 23 all set) is refused on standard error, naming the term and
 * the id, with exit status 3 and nothing written. Otherwise writes LANDBLOCK.scenery.jsonl
 * (the 9x9 grid of the landblock record in client_cell_1.dat) and the sidecar
 * bake-source.sha256: each archive's name and SHA-256, then the provenance lines. */
#include <errno.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum {
  MAX_ARCHIVE = 64 * 1024, /* the cases' archives are 3 to 5 KiB */
  ENTRY_COUNT_AT = 1028 + 248, /* the directory node's entry_count, in its first block */
  FIRST_ID_AT = 1028 + 252 + 4, /* slot 0's id */
  FIRST_SIZE_AT = 1028 + 252 + 12, /* slot 0's data_size */
  DATA_AT = 3072 + 4, /* the first payload byte, after the chain's next_block word */
  GRID = 9,
  TERRAIN_AT = 8, /* in the landblock payload: id, flags, then 81 terrain words */
  HEIGHTS_AT = TERRAIN_AT + GRID * GRID * 2,
  LANDBLOCK_PAYLOAD = HEIGHTS_AT + GRID * GRID + 1,
};

static const char* const NAMES[3] = {"client_portal.dat", "client_cell_1.dat",
                                     "client_local_English.dat"};

struct archive {
  unsigned char bytes[MAX_ARCHIVE];
  size_t size;
};

static uint32_t le32(const unsigned char* at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static int fail(const char* what, const char* path) {
  fprintf(stderr, "min_baker: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

static int read_archive(const char* dir, const char* name, struct archive* into) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", path);
  into->size = 0;
  for (;;) {
    const ssize_t n = read(fd, into->bytes + into->size, sizeof into->bytes - into->size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return fail("read", path);
    }
    if (n == 0) break;
    into->size += (size_t)n;
    if (into->size == sizeof into->bytes) {
      close(fd);
      fprintf(stderr, "min_baker: %s: larger than %d bytes\n", path, MAX_ARCHIVE);
      return 1;
    }
  }
  close(fd);
  return 0;
}

static int has_record(const struct archive* a) {
  return a->size >= FIRST_SIZE_AT + 4 && le32(a->bytes + ENTRY_COUNT_AT) > 0;
}

static int write_file(const char* dir, const char* name, const char* text, size_t size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open", path);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return fail("write", path);
    }
    done += (size_t)n;
  }
  return close(fd) == 0 ? 0 : fail("close", path);
}

int main(int argc, char** argv) {
  const char* dat_dir = NULL;
  const char* landblock = NULL;
  const char* out = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--dat-dir") == 0) dat_dir = argv[i + 1];
    if (strcmp(argv[i], "--landblocks") == 0) landblock = argv[i + 1];
    if (strcmp(argv[i], "--out") == 0) out = argv[i + 1];
  }
  if (dat_dir == NULL || landblock == NULL || out == NULL || strlen(landblock) > 6) {
    fputs("usage: min_baker --dat-dir DIR --landblocks 0xXXXX --out DIR\n", stderr);
    return 2;
  }
  static struct archive archives[3];
  for (int i = 0; i < 3; ++i) {
    if (read_archive(dat_dir, NAMES[i], &archives[i]) != 0) return 1;
  }
  for (int i = 0; i < 3; ++i) {
    if (!has_record(&archives[i])) continue;
    const uint32_t id = le32(archives[i].bytes + FIRST_ID_AT);
    if (((id >> 16) & 0xFF) == 0xFF) {
      fprintf(stderr, "min_baker: %s: record 0x%08X is modder-allocated\n", NAMES[i], (unsigned)id);
      return 3;
    }
  }

  /* The grid of the landblock record, zeros where the cell archive has none. */
  const struct archive* cell = &archives[1];
  const int grid = has_record(cell) && le32(cell->bytes + FIRST_SIZE_AT) >= LANDBLOCK_PAYLOAD &&
                   cell->size >= DATA_AT + LANDBLOCK_PAYLOAD;
  static char jsonl[GRID * GRID * 96];
  size_t jsonl_size = 0;
  for (int x = 0; x < GRID; ++x) {
    for (int y = 0; y < GRID; ++y) {
      const int k = x * GRID + y;
      const unsigned terrain =
          grid ? (unsigned)(cell->bytes[DATA_AT + TERRAIN_AT + 2 * k] |
                            cell->bytes[DATA_AT + TERRAIN_AT + 2 * k + 1] << 8)
               : 0;
      const unsigned height = grid ? cell->bytes[DATA_AT + HEIGHTS_AT + k] : 0;
      jsonl_size += (size_t)snprintf(jsonl + jsonl_size, sizeof jsonl - jsonl_size,
                                     "{\"landblock\":\"%s\",\"x\":%d,\"y\":%d,\"terrain\":%u,"
                                     "\"height\":%u}\n",
                                     landblock, x, y, terrain, height);
    }
  }

  char sidecar[1024];
  size_t sidecar_size = 0;
  for (int i = 0; i < 3; ++i) {
    struct sha256_ctx ctx;
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, archives[i].size, archives[i].bytes);
    sha256_digest(&ctx, sizeof digest, digest);
    sidecar_size += (size_t)snprintf(sidecar + sidecar_size, sizeof sidecar - sidecar_size, "%s\t",
                                     NAMES[i]);
    for (size_t b = 0; b < sizeof digest; ++b) {
      sidecar_size += (size_t)snprintf(sidecar + sidecar_size, sizeof sidecar - sidecar_size,
                                       "%02x", digest[b]);
    }
    sidecar[sidecar_size++] = '\n';
  }
  sidecar_size += (size_t)snprintf(sidecar + sidecar_size, sizeof sidecar - sidecar_size,
                                   "region-did\t0x13000000\nbake-mode\tzel-compat\n"
                                   "producer\tridgecast-cli/0.1.0\n");

  char jsonl_name[64];
  snprintf(jsonl_name, sizeof jsonl_name, "%s.scenery.jsonl", landblock);
  if (write_file(out, jsonl_name, jsonl, jsonl_size) != 0) return 1;
  return write_file(out, "bake-source.sha256", sidecar, sidecar_size) != 0 ? 1 : 0;
}
