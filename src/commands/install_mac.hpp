// Installation from the downloaded archive: the old bundles are removed, then
// the extractor `7z` beside the executable unpacks the archive into the
// system's Applications folder, or, when that fails, into the one in the
// user's home.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"

namespace corlumo {

struct InstallPlaces {
  std::filesystem::path home;                     // the user's home folder
  std::string system_folder = "/Applications";    // the first target
  // The extractor's path; the default takes "7z" in the running executable's
  // folder. An error is the command's answer.
  std::function<Result<std::filesystem::path>()> extractor;
};

// Runs the installation; the installed bundle's path, or the error text.
Result<std::string> install_from_archive(const std::string& zip_path, const InstallPlaces& places);

// "7z" in the folder of the running executable.
Result<std::filesystem::path> extractor_beside_executable();

}  // namespace corlumo
