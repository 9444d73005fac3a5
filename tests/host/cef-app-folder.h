// An application folder for a host program under test: the program copied into the folder (its
// application directory is the folder it runs from) beside a link to the build's stand-in CEF
// framework, where the host looks for the engine.
#pragma once

#include <filesystem>
#include <string>

#include "browser/cefwebbrowser.h"

namespace hosttest {

// The copied program's path; empty when the folder could not be made.
inline std::string MakeCefAppFolder(const std::string& folder, const std::string& program,
                                    const std::string& frameworkDirectory) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path frameworks = fs::path(folder) / "Contents" / "Frameworks";
  fs::create_directories(frameworks, error);
  if (error) return "";
  fs::create_directory_symlink(frameworkDirectory, frameworks / fs::path(kCEFFrameworkFolder).filename(), error);
  if (error) return "";
  fs::path copy = fs::path(folder) / fs::path(program).filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, error);
  if (error) return "";
  return copy.string();
}

}  // namespace hosttest
