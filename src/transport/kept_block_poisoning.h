#pragma once
// Blocks kept on a free list stay poisoned under the address sanitizer, so a use after
// release is still reported; elsewhere the marks do nothing.
#if defined(__SANITIZE_ADDRESS__)
#define STROVA_KEEP_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STROVA_KEEP_POISONED 1
#endif
#endif
#if defined(STROVA_KEEP_POISONED)
#include <sanitizer/asan_interface.h>
#define STROVA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define STROVA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define STROVA_POISON(p, n) ((void)(p), (void)(n))
#define STROVA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
