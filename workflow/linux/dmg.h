// Disk-image task types: DMGMount attaches an image at a mount point named by its target (and,
// with "mounted", runs that sub-action and ejects the image again); DMGUnmount ejects one. The
// disk-image tool is run through /bin/sh with hdiutil's command shapes.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "engine/tasktypelist.h"

constexpr ClassTag kDMGTag = 0x3d6a91e7;

// The settings of the application configuration that name the tool and the mount folder.
// "diskImage.tool": a program taking hdiutil's "attach" and "eject" command shapes; empty (the
// default) runs the built-in adapter over udisksctl loop devices and mount(8).
constexpr const char* kDMGToolSetting = "diskImage.tool";
// "diskImage.volumesDirectory": the folder that holds mount points (default "/media/").
constexpr const char* kDMGVolumesSetting = "diskImage.volumesDirectory";
constexpr const char* kDMGDefaultVolumesDirectory = "/media/";

bool DMGMount_Create(void** out, void* task);
void* DMGMount_AddRef(void* handle);
int32_t DMGMount_Release(void** handle);
bool DMGUnmount_Create(void** out, void* task);
void* DMGUnmount_AddRef(void* handle);
int32_t DMGUnmount_Release(void** handle);

inline constexpr TaskInterface DMGMount_INTERFACE = {
    .TypeName = "DMGMount", .Create = DMGMount_Create, .AddRef = DMGMount_AddRef, .Release = DMGMount_Release};
inline constexpr TaskInterface DMGUnmount_INTERFACE = {
    .TypeName = "DMGUnmount", .Create = DMGUnmount_Create, .AddRef = DMGUnmount_AddRef, .Release = DMGUnmount_Release};
