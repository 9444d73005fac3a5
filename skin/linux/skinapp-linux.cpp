// Which processes run this program's file: the kernel's link to each process's executable is
// compared by device and inode, which no path spelling can imitate.
#include "skin/linux/skinapp-linux.h"

#include <sys/stat.h>

#include <string>

bool SkinAppLinux_RunsThisProgramFile(int32_t processId) {
  if (processId <= 0) return false;
  struct stat own {};
  struct stat other {};
  if (stat("/proc/self/exe", &own) != 0) return false;
  std::string link = "/proc/" + std::to_string(processId) + "/exe";
  if (stat(link.c_str(), &other) != 0) return false;
  return own.st_dev == other.st_dev && own.st_ino == other.st_ino;
}
