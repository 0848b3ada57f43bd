/* The least a whole run's mandated work takes, in plain C and none of the suite's code:
 * both cases at once, each on a thread of its own, each doing only what its checks
 * need:
 *  - a run directory of its own, 0700, under SCRATCH_VOLUME/kestrel-scratch/ridgecast-test,
 *    and dat_dir in it;
 *  - the case's three archives (the layout of src/support/fixtures/archive.cpp, built
 *    here again by hand) written, fsynced and closed;
 *  - the acceptance case: their SHA-256 digests, read back from the files;
 *  - out/, then the baker started (posix_spawn: the cheapest start glibc has) with
 *    standard input on /dev/null and both output pipes read to their end, and reaped;
 *  - the outputs looked at: the rejection case's exit status, the term and the id in its
 *    output, no sidecar; the acceptance case's exit status 0, the JSONL and the sidecar
 *    present, the sidecar read and each expected line found in it;
 *  - the run directory deleted, walked as a tree (the baker may have left anything).
 * Prints one line a case and exits 0 when both passed, 1 otherwise.
 *
 *   mandated_floor BAKER SCRATCH_VOLUME */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum {
  BLOCK = 1024,
  BLOCK_DATA = 1020,
  DATA_START = 3072,
  NODE_AT = 1028,      /* the directory node's first 1020 bytes follow next_block at 1024 */
  SLOTS_AT = 62 * 4,   /* entry_count, after 62 zero words; then the slots */
  MAX_IMAGE = 8 * 1024,
  MAX_OUTPUT = 64 * 1024,  /* what is kept of each stream; the rest is read and dropped */
  MAX_SIDECAR = 64 * 1024,
};

static const char* const NAMES[3] = {"client_portal.dat", "client_cell_1.dat",
                                     "client_local_English.dat"};

struct record {
  uint32_t id;
  const unsigned char* payload;
  size_t size; /* 0 and no payload: an archive with no record */
  int present;
};

static void put32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

/* The archive image of src/support/fixtures/archive.cpp for at most one record. */
static size_t dat_image(const struct record* r, unsigned char* image) {
  const size_t blocks = !r->present ? 0 : r->size == 0 ? 1 : (r->size + BLOCK_DATA - 1) / BLOCK_DATA;
  const size_t length = DATA_START + BLOCK * blocks;
  memset(image, 0, length);
  put32(image + 320, 0x00005442);
  put32(image + 324, BLOCK);
  put32(image + 328, (uint32_t)length);
  put32(image + 332, 1);
  put32(image + 352, 1024);
  put32(image + 1024, 2048);
  if (r->present) {
    put32(image + NODE_AT + SLOTS_AT, 1);
    put32(image + NODE_AT + SLOTS_AT + 4 + 4, r->id);
    put32(image + NODE_AT + SLOTS_AT + 4 + 8, DATA_START);
    put32(image + NODE_AT + SLOTS_AT + 4 + 12, (uint32_t)r->size);
  }
  for (size_t b = 0; b < blocks; ++b) {
    unsigned char* block = image + DATA_START + BLOCK * b;
    if (b + 1 < blocks) put32(block, (uint32_t)(DATA_START + BLOCK * (b + 1)));
    const size_t from = b * BLOCK_DATA;
    const size_t n = r->size - from < BLOCK_DATA ? r->size - from : BLOCK_DATA;
    memcpy(block + 4, r->payload + from, n);
  }
  return length;
}

static unsigned char region[1140];
static unsigned char landblock[252];
static const unsigned char modder[] = "unused-payload-bytes";

static void make_payloads(void) {
  put32(region, 0x13000000);
  put32(region + 4, 1);
  region[12] = 1;
  region[14] = 'X';
  put32(landblock, 0xA9B4FFFF);
}

struct job {
  int accept;
  const char* baker;
  const char* base;
  char failure[1400];
};

static int failed(struct job* job, const char* what, const char* path) {
  snprintf(job->failure, sizeof job->failure, "%s %s: %s", what, path, strerror(errno));
  return 1;
}

static int write_synced(struct job* job, const char* path, const unsigned char* bytes, size_t size) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(job, "open", path);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return failed(job, "write", path);
    }
    done += (size_t)n;
  }
  if (fsync(fd) != 0) {
    close(fd);
    return failed(job, "fsync", path);
  }
  return close(fd) == 0 ? 0 : failed(job, "close", path);
}

static int sha256_file(struct job* job, const char* path, char hex[2 * SHA256_DIGEST_SIZE + 1]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(job, "open", path);
  struct sha256_ctx ctx;
  sha256_init(&ctx);
  unsigned char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return failed(job, "read", path);
    }
    if (n == 0) break;
    sha256_update(&ctx, (size_t)n, buffer);
  }
  close(fd);
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  for (size_t i = 0; i < sizeof digest; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return 0;
}

struct stream {
  int fd;
  char kept[MAX_OUTPUT];
  size_t size;
};

/* Starts the baker on DAT_DIR and OUT, reads both pipes to their end and reaps it. */
static int bake(struct job* job, const char* dat_dir, const char* out, struct stream streams[2],
                int* status) {
  int pipes[2][2];
  if (pipe2(pipes[0], O_CLOEXEC) != 0 || pipe2(pipes[1], O_CLOEXEC) != 0) {
    return failed(job, "pipe2", "");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 2);
  char* const argv[] = {(char*)job->baker, "--dat-dir", (char*)dat_dir, "--landblocks", "0xA9B4",
                        "--out", (char*)out, NULL};
  pid_t pid;
  const int err = posix_spawn(&pid, job->baker, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipes[0][1]);
  close(pipes[1][1]);
  if (err != 0) {
    errno = err;
    close(pipes[0][0]);
    close(pipes[1][0]);
    return failed(job, "posix_spawn", job->baker);
  }
  streams[0].fd = pipes[0][0];
  streams[1].fd = pipes[1][0];
  streams[0].size = streams[1].size = 0;
  char scratch[MAX_OUTPUT];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    struct pollfd fds[2] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return failed(job, "poll", "");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      struct stream* s = &streams[i];
      char* into = s->size < MAX_OUTPUT ? s->kept + s->size : scratch;
      const size_t room = s->size < MAX_OUTPUT ? MAX_OUTPUT - s->size : sizeof scratch;
      const ssize_t n = read(s->fd, into, room);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(s->fd);
        s->fd = -1;
        continue;
      }
      if (into != scratch) s->size += (size_t)n;
    }
  }
  while (waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return failed(job, "waitpid", job->baker);
  }
  return 0;
}

static int printed(const struct stream streams[2], const char* term) {
  for (int i = 0; i < 2; ++i) {
    if (memmem(streams[i].kept, streams[i].size, term, strlen(term)) != NULL) return 1;
  }
  return 0;
}

static int exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

static int read_sidecar(struct job* job, const char* path, char* into, size_t* size) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(job, "open", path);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return failed(job, "not a regular file:", path);
  }
  *size = 0;
  for (;;) {
    const ssize_t n = read(fd, into + *size, MAX_SIDECAR - *size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return failed(job, "read", path);
    }
    if (n == 0 || (*size += (size_t)n) == MAX_SIDECAR) break;
  }
  close(fd);
  return 0;
}

/* Deletes NAME in DIR and everything under it, links as links. */
static void remove_at(int dir, const char* name) {
  if (unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* entries = fdopendir(fd);
  if (entries == NULL) {
    close(fd);
    return;
  }
  for (const struct dirent* e; (e = readdir(entries)) != NULL;) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) remove_at(fd, e->d_name);
  }
  closedir(entries);
  unlinkat(dir, name, AT_REMOVEDIR);
}

static int run_case(struct job* job) {
  char run_dir[1024];
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  snprintf(run_dir, sizeof run_dir, "%s/run-%d-%lld%09ld-%d", job->base, (int)getpid(),
           (long long)now.tv_sec, now.tv_nsec, job->accept);
  if (mkdir(run_dir, 0700) != 0) return failed(job, "mkdir", run_dir);
  char dat_dir[1100];
  char out[1100];
  char path[1200];
  snprintf(dat_dir, sizeof dat_dir, "%s/dat_dir", run_dir);
  snprintf(out, sizeof out, "%s/out", run_dir);
  int bad = mkdir(dat_dir, 0755) != 0 ? failed(job, "mkdir", dat_dir) : 0;

  struct record records[3] = {{0}};
  if (job->accept) {
    records[0] = (struct record){0x13000000, region, sizeof region, 1};
    records[1] = (struct record){0xA9B4FFFF, landblock, sizeof landblock, 1};
  } else {
    records[0] = (struct record){0x01FF0001, modder, sizeof modder - 1, 1};
  }
  char digests[3][2 * SHA256_DIGEST_SIZE + 1];
  for (int i = 0; i < 3 && !bad; ++i) {
    unsigned char image[MAX_IMAGE];
    const size_t length = dat_image(&records[i], image);
    snprintf(path, sizeof path, "%s/%s", dat_dir, NAMES[i]);
    bad = write_synced(job, path, image, length);
  }
  for (int i = 0; i < 3 && !bad && job->accept; ++i) {
    snprintf(path, sizeof path, "%s/%s", dat_dir, NAMES[i]);
    bad = sha256_file(job, path, digests[i]);
  }
  if (!bad && mkdir(out, 0755) != 0) bad = failed(job, "mkdir", out);

  struct stream streams[2];
  int status = 0;
  if (!bad) bad = bake(job, dat_dir, out, streams, &status);
  char sidecar_path[1200];
  snprintf(sidecar_path, sizeof sidecar_path, "%s/bake-source.sha256", out);
  if (!bad && !job->accept) {
    if (status == 0) {
      bad = 1, snprintf(job->failure, sizeof job->failure, "expected a non-zero exit");
    } else if (!printed(streams, "modder-allocated") || !printed(streams, "0x01FF0001")) {
      bad = 1, snprintf(job->failure, sizeof job->failure, "the term or the id not printed");
    } else if (exists(sidecar_path)) {
      bad = 1, snprintf(job->failure, sizeof job->failure, "a sidecar despite the refusal");
    }
  }
  if (!bad && job->accept) {
    snprintf(path, sizeof path, "%s/0xA9B4.scenery.jsonl", out);
    if (status != 0) {
      bad = 1, snprintf(job->failure, sizeof job->failure, "expected exit 0, got %d", status);
    } else if (!exists(path) || !exists(sidecar_path)) {
      bad = 1, snprintf(job->failure, sizeof job->failure, "no JSONL or no sidecar");
    } else {
      char sidecar[MAX_SIDECAR];
      size_t size = 0;
      bad = read_sidecar(job, sidecar_path, sidecar, &size);
      static const char* const PROVENANCE[3] = {"region-did\t0x13000000", "bake-mode\tzel-compat",
                                                "ridgecast-cli/0.1.0"};
      char line[256];
      for (int i = 0; i < 6 && !bad; ++i) {
        if (i < 3) {
          snprintf(line, sizeof line, "%s\t%s", NAMES[i], digests[i]);
        } else {
          snprintf(line, sizeof line, "%s", PROVENANCE[i - 3]);
        }
        if (memmem(sidecar, size, line, strlen(line)) == NULL) {
          bad = 1, snprintf(job->failure, sizeof job->failure, "sidecar missing `%s`", line);
        }
      }
    }
  }
  const int base = open(job->base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base >= 0) {
    remove_at(base, strrchr(run_dir, '/') + 1);
    close(base);
  }
  return bad;
}

static void* case_thread(void* arg) {
  struct job* job = arg;
  if (run_case(job) == 0) job->failure[0] = '\0';
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: mandated_floor BAKER SCRATCH_VOLUME\n", stderr);
    return 2;
  }
  make_payloads();
  if (strlen(argv[2]) > 800) {
    fputs("mandated_floor: SCRATCH_VOLUME is too long\n", stderr);
    return 2;
  }
  char base[1024];
  snprintf(base, sizeof base, "%s/kestrel-scratch", argv[2]);
  mkdir(base, 0755);
  snprintf(base, sizeof base, "%s/kestrel-scratch/ridgecast-test", argv[2]);
  mkdir(base, 0755);
  struct job jobs[2] = {{1, argv[1], base, "not run"}, {0, argv[1], base, "not run"}};
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) {
    const int err = pthread_create(&threads[i], NULL, case_thread, &jobs[i]);
    if (err != 0) {
      fprintf(stderr, "mandated_floor: pthread_create: %s\n", strerror(err));
      return 1;
    }
  }
  int status = 0;
  for (int i = 0; i < 2; ++i) {
    pthread_join(threads[i], NULL);
    printf("%s: %s\n", jobs[i].accept ? "accepts" : "rejects",
           jobs[i].failure[0] == '\0' ? "ok" : jobs[i].failure);
    if (jobs[i].failure[0] != '\0') status = 1;
  }
  return status;
}
