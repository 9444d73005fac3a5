// repository_child: runs one repository refresh and then a sync or an erase in a process of its
// own, for the tests that kill a sync anywhere. It can kill itself with SIGKILL at one chosen
// file-system call (the nth write, rename, unlink, sync or truncation of a file under the work
// folder, just before or just after the call), so a test can stop the sync at a known kind of
// moment: a piece being written, a partial file renamed, a cleanup erasing, the metafile saved.
//
//   repository_child <work folder> <application configuration JSON file> <configuration JSON file>
//                    sync|erase [<kind> <n> before|after]
//   kind: write (write, pwrite), rename (rename, renameat, renameat2), unlink (unlink, unlinkat),
//         sync (fsync, fdatasync), truncate (ftruncate)
//
// Output: "COUNT <kind> <calls>" for every kind, then "DONE <error count> <state flags>". Exit
// code 0 when both phases ended, 1 when they did not within a minute, 2 for bad arguments.
//
// The calls are caught by defining the C library's functions in this program: the libraries under
// test are linked in statically, so their calls bind here, and each one goes on to the C
// library's own function found with dlsym(RTLD_NEXT).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/repository.h"
#include "tests/base/repo-fixture.h"

namespace {

enum Kind { kWrite, kRename, kUnlink, kSync, kTruncate, kKinds };
constexpr const char* kKindNames[kKinds] = {"write", "rename", "unlink", "sync", "truncate"};

std::atomic<int> gCalls[kKinds];
char gWork[4096];  // "<work folder>/", set before any thread starts
std::atomic<bool> gWatching{false};
int gKillKind = -1;
int gKillAt = 0;
bool gKillAfter = false;

bool UnderWork(const char* path) {
  return path != nullptr && gWatching.load() && strncmp(path, gWork, strlen(gWork)) == 0;
}

bool FdUnderWork(int fd) {
  if (!gWatching.load() || fd < 0) return false;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = 0;
  return UnderWork(target);
}

// A path relative to a directory descriptor lies under the work folder when the directory does
// (absolute paths and AT_FDCWD are judged by the path itself).
bool AtUnderWork(int directoryFd, const char* path) {
  if (path != nullptr && path[0] == '/') return UnderWork(path);
  return directoryFd != AT_FDCWD && FdUnderWork(directoryFd);
}

// Counts a call of that kind; kills the process when it is the chosen one and the moment is
// before the call. Returns whether the kill comes after the call.
bool Before(Kind kind, bool watched) {
  if (!watched) return false;
  int call = gCalls[kind].fetch_add(1) + 1;
  if (kind != gKillKind || call != gKillAt) return false;
  if (!gKillAfter) raise(SIGKILL);
  return true;
}

void After(bool kill) {
  if (kill) raise(SIGKILL);
}

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t)>("write");
  bool kill = Before(kWrite, FdUnderWork(fd));
  ssize_t result = real(fd, buffer, count);
  After(kill);
  return result;
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  static auto real = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  bool kill = Before(kWrite, FdUnderWork(fd));
  ssize_t result = real(fd, buffer, count, offset);
  After(kill);
  return result;
}

int rename(const char* from, const char* to) {
  static auto real = Real<int (*)(const char*, const char*)>("rename");
  bool kill = Before(kRename, UnderWork(to));
  int result = real(from, to);
  After(kill);
  return result;
}

int renameat(int fromFd, const char* from, int toFd, const char* to) {
  static auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  bool kill = Before(kRename, AtUnderWork(toFd, to));
  int result = real(fromFd, from, toFd, to);
  After(kill);
  return result;
}

int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned int flags) {
  static auto real = Real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  bool kill = Before(kRename, AtUnderWork(toFd, to));
  int result = real(fromFd, from, toFd, to, flags);
  After(kill);
  return result;
}

int unlink(const char* path) {
  static auto real = Real<int (*)(const char*)>("unlink");
  bool kill = Before(kUnlink, UnderWork(path));
  int result = real(path);
  After(kill);
  return result;
}

int unlinkat(int directoryFd, const char* path, int flags) {
  static auto real = Real<int (*)(int, const char*, int)>("unlinkat");
  bool kill = Before(kUnlink, AtUnderWork(directoryFd, path));
  int result = real(directoryFd, path, flags);
  After(kill);
  return result;
}

int fsync(int fd) {
  static auto real = Real<int (*)(int)>("fsync");
  bool kill = Before(kSync, FdUnderWork(fd));
  int result = real(fd);
  After(kill);
  return result;
}

int fdatasync(int fd) {
  static auto real = Real<int (*)(int)>("fdatasync");
  bool kill = Before(kSync, FdUnderWork(fd));
  int result = real(fd);
  After(kill);
  return result;
}

int ftruncate(int fd, off_t length) {
  static auto real = Real<int (*)(int, off_t)>("ftruncate");
  bool kill = Before(kTruncate, FdUnderWork(fd));
  int result = real(fd, length);
  After(kill);
  return result;
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 8) {
    fprintf(stderr, "usage: %s <work> <app.json> <config.json> sync|erase [<kind> <n> before|after]\n", argv[0]);
    return 2;
  }
  std::string phase = argv[4];
  if (phase != "sync" && phase != "erase") return 2;
  if (argc == 8) {
    for (int kind = 0; kind < kKinds; kind++) {
      if (strcmp(argv[5], kKindNames[kind]) == 0) gKillKind = kind;
    }
    gKillAt = atoi(argv[6]);
    gKillAfter = strcmp(argv[7], "after") == 0;
    if (gKillKind < 0 || gKillAt <= 0) return 2;
  }
  snprintf(gWork, sizeof gWork, "%s/", argv[1]);
  std::string appJson = TestReadFile(argv[2]);
  std::string configJson = TestReadFile(argv[3]);
  bool ended = false;
  std::string done;
  {
    repotest::RepoFloor floor;
    enginetest::Json appConfig(appJson.c_str());
    repotest::RepoUnderTest repo(appConfig.get(), configJson);
    // Only what the repository does is watched, not the set-up of the floors.
    gWatching.store(true);
    uint32_t action = phase == "sync" ? kRepositoryActionSync : kRepositoryActionErase;
    ended = repo.Run(kRepositoryActionRefresh) && repo.Run(action);
    gWatching.store(false);
    done = "DONE " + std::to_string(Repository_GetErrorCount(repo.get())) + " " +
           std::to_string(Repository_GetStateFlags(repo.get()));
    if (!ended) fprintf(stderr, "%s", repo.Describe().c_str());
  }
  for (int kind = 0; kind < kKinds; kind++) printf("COUNT %s %d\n", kKindNames[kind], gCalls[kind].load());
  printf("%s\n", done.c_str());
  fflush(stdout);
  return ended ? 0 : 1;
}
