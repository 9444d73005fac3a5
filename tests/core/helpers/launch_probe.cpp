// A program for the launch tests: reports how it was started (process id, identity, working
// directory, a few environment variables, every argument and every open descriptor) on standard
// output, or into the file named by TARNWELL_PROBE_REPORT when that is set.
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Builds the report as name=value lines; the closing "end" line marks a complete report.
std::string Describe(int argc, char** argv) {
  std::string report = "pid=" + std::to_string(getpid()) + "\n";
  report += "uid=" + std::to_string(getuid()) + " euid=" + std::to_string(geteuid()) +
            " gid=" + std::to_string(getgid()) + " egid=" + std::to_string(getegid()) + "\n";
  // getgroups with size 0 returns only the count, which sizes the vector for the second call that
  // fills it.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  int groupCount = getgroups(static_cast<int>(groups.size()), groups.data());
  report += "groups=";
  for (int index = 0; index < groupCount; ++index) report += (index > 0 ? "," : "") + std::to_string(groups[index]);
  report += "\n";
  char directory[PATH_MAX];
  report += std::string("cwd=") + (getcwd(directory, sizeof(directory)) != nullptr ? directory : "?") + "\n";
  for (const char* name : {"HOME", "USER", "LOGNAME", "XDG_RUNTIME_DIR"}) {
    const char* value = getenv(name);
    report += std::string("env ") + name + "=" + (value != nullptr ? value : "(unset)") + "\n";
  }
  report += "argc=" + std::to_string(argc) + "\n";
  for (int index = 0; index < argc; ++index) report += "argv[" + std::to_string(index) + "]=" + argv[index] + "\n";
  DIR* listing = opendir("/proc/self/fd");
  if (listing != nullptr) {
    // Opening /proc/self/fd uses a descriptor of its own; dirfd finds it so it is left out of the
    // list.
    int own = dirfd(listing);
    while (dirent* entry = readdir(listing)) {
      // Skips the "." and ".." entries.
      if (entry->d_name[0] == '.') continue;
      int descriptor = atoi(entry->d_name);
      if (descriptor == own) continue;
      char target[PATH_MAX] = "";
      std::string link = std::string("/proc/self/fd/") + entry->d_name;
      // readlink does not add a terminator, so one byte is kept free for it; on failure target
      // stays empty.
      ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
      if (length >= 0) target[length] = 0;
      report += "fd " + std::to_string(descriptor) + " " + target + "\n";
    }
    closedir(listing);
  }
  report += "end\n";
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report = Describe(argc, argv);
  const char* copy = getenv("TARNWELL_PROBE_REPORT");
  if (copy == nullptr) {
    fputs(report.c_str(), stdout);
    // Exit status 2 when the report could not be written out in full.
    return fflush(stdout) == 0 ? 0 : 2;
  }
  FILE* file = fopen(copy, "w");
  // A report file that cannot be opened also exits with 2, writing nothing to standard output.
  if (file == nullptr) return 2;
  fputs(report.c_str(), file);
  return fclose(file) == 0 ? 0 : 2;
}
