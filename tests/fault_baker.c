// A baker for the fault check's tests, written in C and linked statically: the check
// must reach a program that loads no library, and every process it forks.
//   fault_baker MODE OUT SIDECAR
// OUT is the case's out directory, SIDECAR the sidecar's text (the script that starts
// it has refused the rejection case already and computed the digests). MODE:
//   staged               the landblock file, then the sidecar: each written under a
//                        temporary name, synced and renamed into place; then out synced
//   sidecar-first        the same with the sidecar renamed into place first
//   child                as staged, the sidecar's part done by a forked child
//   child-sidecar-first  as sidecar-first, the sidecar's part done by a forked child
//   many                 as staged, the landblock file written in 3,000 small writes
// Every call is checked: a failure ends it with exit 1 and the call named.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* out_dir;

static void die(const char* call, const char* path) {
  perror(call);
  fprintf(stderr, "fault_baker: %s %s failed\n", call, path);
  exit(1);
}

// Writes `text` to OUT/.NAME.part in `pieces` writes, syncs it and renames it to OUT/NAME.
static void place(const char* name, const char* text, int pieces) {
  char part[4096], final[4096];
  snprintf(part, sizeof part, "%s/.%s.part", out_dir, name);
  snprintf(final, sizeof final, "%s/%s", out_dir, name);
  const int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open", part);
  const size_t size = strlen(text);
  for (int i = 0; i < pieces; ++i) {
    const size_t from = size * (size_t)i / (size_t)pieces, to = size * (size_t)(i + 1) / (size_t)pieces;
    if (to > from && write(fd, text + from, to - from) != (ssize_t)(to - from)) die("write", part);
  }
  if (fsync(fd) != 0) die("fsync", part);
  if (close(fd) != 0) die("close", part);
  if (rename(part, final) != 0) die("rename", part);
}

// Runs place() in a forked child and waits for it; its failure is this process's.
static void place_in_child(const char* name, const char* text) {
  const pid_t child = fork();
  if (child < 0) die("fork", name);
  if (child == 0) {
    place(name, text, 1);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child", name);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* mode = argv[1];
  out_dir = argv[2];
  const char* sidecar = argv[3];
  // 3,000 records of 8 bytes, so that the "many" mode has a write for each.
  static const char record[] = "{\"t\":1}\n";
  static char landblock[3000 * (sizeof record - 1) + 1];
  for (size_t i = 0; i + 1 < sizeof landblock; ++i) landblock[i] = record[i % (sizeof record - 1)];
  const char* jsonl = "0xA9B4.scenery.jsonl";
  const char* side = "bake-source.sha256";
  const int many = strcmp(mode, "many") == 0;
  if (strcmp(mode, "sidecar-first") == 0) {
    place(side, sidecar, 1);
    place(jsonl, landblock, 1);
  } else if (strcmp(mode, "child-sidecar-first") == 0) {
    place_in_child(side, sidecar);
    place(jsonl, landblock, 1);
  } else if (strcmp(mode, "staged") == 0 || strcmp(mode, "child") == 0 || many) {
    place(jsonl, landblock, many ? 3000 : 1);
    if (strcmp(mode, "child") == 0) {
      place_in_child(side, sidecar);
    } else {
      place(side, sidecar, 1);
    }
  } else {
    return 2;
  }
  const int dir = open(out_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) die("fsync", out_dir);
  return 0;
}
