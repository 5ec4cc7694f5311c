// Moving the installer off its disk-image volume, and detaching that volume
// later from the copy.
//
// A start from the mounted installer volume ("/Volumes/Corlumo Installer...")
// copies the bundle to "<temporary folder>/corlumo/<bundle name>", starts the
// copy with
//     open -n <copy> --env DETACH_VOLUME=<volume root>
// and ends with exit status 0 once `open` has succeeded. The copy, started
// from the temporary folder, reads DETACH_VOLUME and detaches the volume 2
// seconds later with `hdiutil detach <mount point>`. Every failure along the
// way lets the installer run from where it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corlumo::startup {

inline constexpr std::string_view kBrand = "Corlumo";

// "/Volumes/" + brand + " Installer".
std::string volume_prefix();

// The lexical parent of `path` ("/a/b" -> "/a", "/a" -> "/"); none for "/",
// for a path of one relative component or for an empty path. Trailing
// slashes and "." components are not counted as components.
std::optional<std::string> lexical_parent(std::string_view path);

// The third ancestor of the executable's path: the bundle folder.
std::optional<std::string> bundle_path_of(std::string_view executable);

// The first three components of the bundle path joined again:
// "/Volumes/<volume folder>".
std::string volume_root_of(std::string_view bundle);

// The temporary folder (dirs::temp_dir) joined
// with the brand in lower case, blanks as "-".
std::string copy_folder();

// Whether `folder` may hold the copy: an existing real folder (not a
// symbolic link) owned by the user running the program. Anything else could
// let another local user redirect the copy or the removal of an old copy.
bool usable_copy_folder(const std::string& folder);

// Copies the folder `source` with everything below it into `destination`,
// where it arrives under its own name. Files keep their content and
// permission bits; existing files are overwritten. On failure, the
// diagnostic debug form of the error.
std::optional<std::string> copy_folder_into(const std::string& source,
                                            const std::string& destination);

// The relaunch. Returns only when it did not happen; on success the process
// ends here with exit status 0.
void relaunch_from_volume(const std::string& bundle);

// The body of the detach thread: waits 2 seconds, then detaches the volume
// mounted at `mount_point`.
void detach_volume_later(std::string mount_point);

// The first steps of start-up: finds the bundle, relaunches a copy of it when
// it lies on the installer volume, and otherwise starts the detach thread
// when DETACH_VOLUME is set.
void leave_installer_volume();

}  // namespace corlumo::startup
