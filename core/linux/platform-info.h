// What the machine, the operating system and the user are: read-only queries for the macro keys,
// the analytics records, localisation and the start-up log line. Texts go into caller buffers.
#pragma once

#include <cstdint>

// Operating system. The version is VERSION_ID of os-release, read once and cached; the name is
// the marketing name of a macOS-style version, else PRETTY_NAME (or NAME) of os-release.
bool Platform_GetShortName(char* buffer, int32_t size);
bool Platform_GetVersion(char* buffer, int32_t size);
bool Platform_GetName(char* buffer, int32_t size);
// The machine name of uname (x86_64, aarch64); empty when uname fails. Valid for the process.
const char* Platform_GetArchitecture();
bool Platform_GetSystemBitness(int32_t* bits);

// Hardware. Null outputs abort.
bool Platform_GetSystemMemory(int64_t* bytes);
bool Platform_GetPageSize(int32_t* bytes);
bool Platform_GetCPUCount(int32_t* count);
// "cpu MHz" of /proc/cpuinfo, whole megahertz; 0 (and true) when the system does not say.
bool Platform_GetCPUSpeed(int32_t* mhz);
// "model name" of /proc/cpuinfo; true when it fit the buffer.
bool Platform_GetCPUDescription(char* buffer, int32_t size);
// The model name up to its first ' ' or '(' ("Intel", "AMD"); false when it has neither.
bool Platform_GetCPUVendor(char* buffer, int32_t size);
// The index-th (from 0) DRM card: "driver (vendor:device)", for example "amdgpu (1002:73bf)".
// Cards are counted by number (card0, card1, ...), connectors and render nodes left out.
bool Platform_GetVideoCardType(int32_t index, char* buffer, int32_t size);
// The same card's "mem_info_vram_total", else its largest PCI memory range (the frame-buffer
// aperture, which a card may exceed); 0 when the card exposes neither.
bool Platform_GetVideoCardMemory(int32_t index, int64_t* bytes);
// "major.minor" of the system's EGL library, the OpenGL platform interface, asked without a
// display; false with an empty buffer when no such library is installed.
bool Platform_GetOpenGLVersion(char* buffer, int32_t size);
// False with an empty buffer: there is no such component here.
bool Platform_GetDirectXVersion(char* buffer, int32_t size);

// Security products: entries of the products directory (default "/opt") whose names match the
// known product patterns, in directory order.
bool Platform_GetAntiVirus(int32_t index, char* buffer, int32_t size);
bool Platform_GetAntiVirusCount(int32_t* count);

// Volumes. Both follow the path's block device up to its whole disk (through partitions and
// single-device mappings). The serial query is true once a disk was reached, even when it has
// no serial; the image query gives the backing file of a loop device.
bool Platform_GetDiskSerialFromPath(const char* path, char* buffer, int32_t size);
bool Platform_GetDiskImageFromPath(const char* path, char* buffer, int32_t size);

// User. The locale comes from LC_ALL, LC_MESSAGES, LANG (the first that is set), without its
// codeset and modifier: "en_US.UTF-8" gives "en_US"; language and country fall back to the
// process's current message locale.
bool Platform_GetUserName(char* buffer, int32_t size);
bool Platform_GetUserLocale(char* buffer, int32_t size);
bool Platform_GetUserLang(char* buffer, int32_t size);
bool Platform_GetUserCountry(char* buffer, int32_t size);
// "dark" when GTK_THEME names the dark variant ("Adwaita:dark"), or names no variant and the
// user's GTK 3 settings say gtk-application-prefer-dark-theme; else "light".
bool Platform_GetSystemTheme(char* buffer, int32_t size);
// True; *elevated tells whether the real or effective user is root (or what the override says).
bool Platform_IsElevated(bool* elevated);
// Answers in place of the user ids while installed (tests choose a launch route this way); null
// restores the system's. Returns the previous one.
typedef bool (*PlatformIsElevatedFunction)(bool* elevated);
PlatformIsElevatedFunction Platform_SetIsElevatedOverride(PlatformIsElevatedFunction function);

// Test hooks: a null or empty path restores the real one.
bool Platform_SetAntiVirusDirectory(const char* path);
// Prefix for every read of /etc, /usr/lib, /proc and /sys; a new root forgets the cached version.
bool Platform_SetSystemInfoRoot(const char* path);
// The EGL library asked for the OpenGL version (default "libEGL.so.1").
bool Platform_SetOpenGLLibrary(const char* path);
