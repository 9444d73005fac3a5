// Every global allocation and release operator of the program goes straight to mimalloc,
// bypassing the memory layer. Sanitizer builds keep the system's operators so they see every block.
#ifndef TARNWELL_SYSTEM_ALLOCATOR

#include <mimalloc.h>

#include <cstddef>
#include <new>

// The throwing forms go to mi_new, which reports an exhausted heap the way the standard operator
// does, with std::bad_alloc; the nothrow forms below answer null instead.
void* operator new(std::size_t size) { return mi_new(size); }
void* operator new[](std::size_t size) { return mi_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return mi_new_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return mi_new_nothrow(size); }
// The aligned forms pass the requested alignment on as a plain size_t; a block they return is
// released through the aligned delete overloads further down, which forward the same alignment
// value.
void* operator new(std::size_t size, std::align_val_t alignment) {
  return mi_new_aligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return mi_new_aligned(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return mi_new_aligned_nothrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return mi_new_aligned_nothrow(size, static_cast<std::size_t>(alignment));
}

// Every unsized, unaligned release, array or not and nothrow or not, is a plain mi_free; the
// nothrow forms are the ones a nothrow new-expression calls when a constructor throws.
void operator delete(void* pointer) noexcept { mi_free(pointer); }
void operator delete[](void* pointer) noexcept { mi_free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { mi_free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { mi_free(pointer); }
// The sized forms hand the block's size on to mi_free_size as well, so the size given must be the
// one the block was requested with.
void operator delete(void* pointer, std::size_t size) noexcept { mi_free_size(pointer, size); }
void operator delete[](void* pointer, std::size_t size) noexcept { mi_free_size(pointer, size); }
void operator delete(void* pointer, std::align_val_t alignment) noexcept {
  mi_free_aligned(pointer, static_cast<std::size_t>(alignment));
}
void operator delete[](void* pointer, std::align_val_t alignment) noexcept {
  mi_free_aligned(pointer, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  mi_free_aligned(pointer, static_cast<std::size_t>(alignment));
}
void operator delete[](void* pointer, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  mi_free_aligned(pointer, static_cast<std::size_t>(alignment));
}
// Sized and aligned at once: both values reach mimalloc unchanged.
void operator delete(void* pointer, std::size_t size, std::align_val_t alignment) noexcept {
  mi_free_size_aligned(pointer, size, static_cast<std::size_t>(alignment));
}
void operator delete[](void* pointer, std::size_t size, std::align_val_t alignment) noexcept {
  mi_free_size_aligned(pointer, size, static_cast<std::size_t>(alignment));
}

#endif  // TARNWELL_SYSTEM_ALLOCATOR
