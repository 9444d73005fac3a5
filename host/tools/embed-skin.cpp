// Build step that puts a skin folder into a copy of a program as its skin store: the folder is
// zipped, enciphered as a skin store and added as the program's ".skinstore" section.
//
//   tarnwell-embed-skin [--append] <skin folder> <program> <output program>
//
// objcopy adds the section to an ELF program; where it cannot run (or with "--append") the store is
// appended behind the program instead, where the reader's search of the whole file finds it. Any
// other program has its store appended too: the reader looks behind a PE program's image, never in
// a section (and objcopy would cut a PE section's name to eight characters). The reader takes the
// last store in the file, so appending to a program that carries an appended store already gives
// it the new skin. A ".skinstore" section is read before anything appended, so the written program
// is read back as the reader reads it and refused unless it gives the new skin.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/elffile.h"
#include "core/minizip-ng/mz.h"
#include "core/minizip-ng/mz_zip_rw_core.h"
#include "crypto/executable.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

bool ReadBytes(const fs::path& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *bytes = content.str();
  return true;
}

bool WriteBytes(const fs::path& path, std::string_view bytes, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(path, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

bool ZipFolder(const fs::path& folder, const fs::path& archive) {
  void* writer = mz_zip_writer_create();
  int32_t result = mz_zip_writer_open_file(writer, archive.c_str(), 0, 0);
  if (result == MZ_OK) result = mz_zip_writer_add_path(writer, folder.c_str(), folder.c_str(), 1);
  int32_t closed = mz_zip_writer_close(writer);
  mz_zip_writer_delete(&writer);
  return result == MZ_OK && closed == MZ_OK;
}

// Runs the tool with its arguments as given, without a shell: its exit status, or -1 when it could
// not be started.
int Run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool AddSection(const fs::path& program, const fs::path& storeFile, const fs::path& output) {
  const std::string section = kELFSkinStoreSectionName;
  // A program that carries a store already has it replaced, not doubled.
  int status = Run({"objcopy", "--remove-section", section, "--add-section", section + "=" + storeFile.string(),
                    "--set-section-flags", section + "=noload,readonly", program.string(), output.string()});
  if (status == 0) return true;
  fprintf(stderr, "objcopy %s (status %d); appending the store instead\n",
          status < 0 ? "could not run" : "failed", status);
  return false;
}

bool AppendStore(const fs::path& program, std::string_view store, const fs::path& output) {
  std::error_code error;
  fs::copy_file(program, output, fs::copy_options::overwrite_existing, error);
  return !error && WriteBytes(output, store, std::ios::app);
}

// True when the reader finds exactly this archive in the program.
bool ServesSkin(const fs::path& program, std::string_view archive) {
  char* buffer = nullptr;
  int32_t length = 0;
  bool same = Executable_GetSkinStore(program.c_str(), &buffer, &length) &&
              std::string_view(buffer, static_cast<size_t>(length)) == archive;
  Executable_ReleaseSkinStore(program.c_str(), &buffer, &length);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool append = !arguments.empty() && arguments[0] == "--append";
  if (append) arguments.erase(arguments.begin());
  if (arguments.size() != 3) {
    fprintf(stderr, "usage: %s [--append] <skin folder> <program> <output program>\n", argv[0]);
    return 2;
  }
  const fs::path folder = arguments[0];
  const fs::path program = arguments[1];
  const fs::path output = arguments[2];
  if (!fs::is_directory(folder)) {
    fprintf(stderr, "not a skin folder: %s\n", folder.c_str());
    return 1;
  }
  const fs::path archive = output.string() + ".skin.zip";
  const fs::path storeFile = output.string() + ".skinstore";
  std::string zipBytes;
  if (!ZipFolder(folder, archive) || !ReadBytes(archive, &zipBytes)) {
    fprintf(stderr, "cannot zip the skin folder %s\n", folder.c_str());
    return 1;
  }
  char* store = nullptr;
  int32_t storeLength = 0;
  if (!Executable_EncodeSkinStore(zipBytes.data(), static_cast<int32_t>(zipBytes.size()), &store, &storeLength)) {
    fprintf(stderr, "cannot encipher the skin archive\n");
    return 1;
  }
  std::string_view storeBytes(store, static_cast<size_t>(storeLength));
  const fs::path partial = output.string() + ".partial";
  const bool section = !append && ELFFile_IsValid(program.c_str());
  bool written = WriteBytes(storeFile, storeBytes) &&
                 ((section && AddSection(program, storeFile, partial)) || AppendStore(program, storeBytes, partial));
  Executable_ReleaseSkinStore(nullptr, &store, &storeLength);
  std::error_code error;
  fs::remove(archive, error);
  fs::remove(storeFile, error);
  if (!written) {
    fs::remove(partial, error);
    fprintf(stderr, "cannot write %s\n", output.c_str());
    return 1;
  }
  if (!ServesSkin(partial, zipBytes)) {
    fs::remove(partial, error);
    fprintf(stderr, "%s would not give the new skin: its \"%s\" section is read before an appended store,\n"
            "and only objcopy can replace the section\n", output.c_str(), kELFSkinStoreSectionName);
    return 1;
  }
  fs::permissions(partial, fs::status(program).permissions(), error);
  fs::rename(partial, output, error);
  if (error) {
    fprintf(stderr, "cannot write %s: %s\n", output.c_str(), error.message().c_str());
    return 1;
  }
  return 0;
}
